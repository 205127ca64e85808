#include "kantova/service/subtitles.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "kantova/utf8.hpp"

namespace kantova::service {

namespace {

// Controls show nothing in a cue either.
bool is_blank_cp(char32_t cp) { return utf8::is_blank(cp) || cp < 0x20 || cp == 0x7F; }

// The sentence as typed, trimmed; line breaks stay but never an empty line, which would end the
// cue early in every player.
std::string cue_text(std::string_view piece) {
  std::string out;
  std::string pending;  // blanks held back until something follows them
  bool pending_break = false;
  for (std::size_t i = 0; i < piece.size();) {
    const auto start = i;
    const char32_t cp = utf8::next(piece, i);
    if (cp == '\n') {
      pending_break = true;
      continue;
    }
    if (is_blank_cp(cp)) {
      if (cp != '\r' && cp >= 0x20 && cp != 0x7F)
        pending.append(piece.substr(start, i - start));
      else if (cp == '\t')
        pending.push_back(' ');
      continue;
    }
    if (!out.empty()) {
      if (pending_break)
        out += '\n';
      else
        out += pending;
    }
    pending.clear();
    pending_break = false;
    out.append(piece.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string srt_time(std::uint64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu,%03llu", static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60),
                static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000));
  return buf;
}

std::string make_srt(std::string_view text, std::span<const TimedSentence> sentences) {
  // Byte offset of every code point, and one past the end.
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    utf8::next(text, i);
  }
  offsets.push_back(text.size());
  const std::size_t chars = offsets.size() - 1;

  std::string out;
  int number = 0;
  for (const auto& s : sentences) {
    const auto from = std::min(s.span.from, chars);
    const auto to = std::clamp(s.span.to, from, chars);
    const auto words = cue_text(text.substr(offsets[from], offsets[to] - offsets[from]));
    if (words.empty() || !s.end_ms || *s.end_ms <= s.start_ms) continue;
    out += std::to_string(++number);
    out += '\n';
    out += srt_time(s.start_ms);
    out += " --> ";
    out += srt_time(*s.end_ms);
    out += '\n';
    out += words;
    out += "\n\n";
  }
  return out;
}

}  // namespace kantova::service
