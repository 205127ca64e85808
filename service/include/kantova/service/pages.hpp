#pragma once

#include <optional>
#include <string_view>

namespace kantova::service {

// The small offline pages behind the desktop program's links, by request path.
std::optional<std::string_view> page_for(std::string_view path);

inline constexpr std::string_view version_file_path = "/duvazode/pelto/jc.txt";
inline constexpr std::string_view current_version = "V1.0";

}  // namespace kantova::service
