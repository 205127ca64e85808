#pragma once
// The service only sees the text after it was mapped to Traditional characters, so its subtitles
// hold that text. A client that knows what the person typed puts it back, character for
// character, when the mapping kept the count of characters (it almost always does).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kantova/utf8.hpp"

namespace kantova::protocol {

namespace detail {

inline bool is_ascii_space(std::string_view cp) {
  return cp.size() == 1 && (cp[0] == ' ' || (cp[0] >= '\t' && cp[0] <= '\r'));
}

}  // namespace detail

// `srt` as the service made it from `sent`; returns it with each character of its cues replaced
// by the one typed at the same place. Unchanged when `typed` and `sent` differ in length.
inline std::string subtitles_as_typed(std::string_view srt, std::string_view typed, std::string_view sent) {
  const auto t = utf8::offsets(typed);
  const auto s = utf8::offsets(sent);
  if (t.size() != s.size() || typed == sent) return std::string(srt);
  auto at = [](std::string_view text, const std::vector<std::size_t>& offsets, std::size_t i) {
    return text.substr(offsets[i], offsets[i + 1] - offsets[i]);
  };

  std::string out;
  out.reserve(srt.size());
  std::size_t cursor = 0;  // in code points of `sent`; cues follow the text in order
  int line_in_cue = 0;     // 0 number, 1 times, 2+ text
  for (std::size_t pos = 0; pos < srt.size();) {
    auto end = srt.find('\n', pos);
    if (end == std::string_view::npos) end = srt.size();
    const auto line = srt.substr(pos, end - pos);
    if (line.empty()) {
      line_in_cue = 0;
    } else if (line_in_cue++ >= 2) {
      const auto cps = utf8::offsets(line);
      for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
        const auto cp = line.substr(cps[i], cps[i + 1] - cps[i]);
        std::size_t j = cursor;
        if (!detail::is_ascii_space(cp)) {
          while (j + 1 < s.size() && at(sent, s, j) != cp) ++j;
        }
        if (detail::is_ascii_space(cp) || j + 1 >= s.size()) {
          out += cp;
          continue;
        }
        out += at(typed, t, j);
        cursor = j + 1;
      }
      out += end < srt.size() ? "\n" : "";
      pos = end + 1;
      continue;
    }
    out += line;
    if (end < srt.size()) out += '\n';
    pos = end + 1;
  }
  return out;
}

}  // namespace kantova::protocol
