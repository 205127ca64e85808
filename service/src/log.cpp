/*
 * Wraps a log callback so lines from concurrent threads never interleave; an empty callback stays
 * empty.
 */
#include "kantova/service/log.hpp"

#include <memory>
#include <mutex>

namespace kantova::service {

Log serialized(Log log) {
  if (!log) return {};
  return [log = std::move(log), mutex = std::make_shared<std::mutex>()](const std::string& line) {
    std::lock_guard lock(*mutex);
    log(line);
  };
}

}  // namespace kantova::service
