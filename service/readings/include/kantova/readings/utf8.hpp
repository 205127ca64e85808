#pragma once
// Minimal UTF-8 walking for text already checked to be valid.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kantova::readings {

// Decodes the code point at i and moves i past it. Bad bytes come out as U+FFFD, one each.
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);
// Byte offset of each code point, plus one past the end.
std::vector<std::size_t> code_point_offsets(std::string_view s);
std::size_t count_code_points(std::string_view s);

}  // namespace kantova::readings
