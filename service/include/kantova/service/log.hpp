#pragma once
// The service's log: one line per call, without its line break.

#include <functional>
#include <string>

namespace kantova::service {

using Log = std::function<void(const std::string&)>;

// The same log, taking one line at a time from any number of threads. Built once and handed to
// every part that logs.
Log serialized(Log log);

}  // namespace kantova::service
