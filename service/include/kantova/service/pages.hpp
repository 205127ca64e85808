#pragma once

#include <optional>
#include <string_view>

#include "kantova/protocol.hpp"

namespace kantova::service {

// The small offline pages behind the desktop program's links, by request path.
std::optional<std::string_view> page_for(std::string_view path);

inline constexpr std::string_view version_file_path = protocol::version_path;
inline constexpr std::string_view current_version = protocol::release;

}  // namespace kantova::service
