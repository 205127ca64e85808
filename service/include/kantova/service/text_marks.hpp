#pragma once
// Marks a person types inside a text to shape how it is read: "[停顿 1.5秒]" or "[pause 1.5s]"
// for a pause (up to 60 seconds), "[声音 女声一]" or "[voice 女声一]" for another voice from there
// on. Anything that is not exactly a mark stays text and is read as it stands.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kantova::service {

inline constexpr std::uint32_t max_pause_ms = 60000;

struct TextMark {
  enum class Kind { pause, voice };
  std::size_t from = 0;  // code points of the mark in the text, half-open
  std::size_t to = 0;
  Kind kind = Kind::pause;
  std::uint32_t pause_ms = 0;  // Kind::pause
  std::size_t voice = 0;       // Kind::voice: index into protocol::voice_choices
  bool operator==(const TextMark&) const = default;
};

struct MarkedText {
  // The text with each mark's characters turned into blanks, so every position in it is the same
  // as in the text as sent, and the marks are neither read nor shown in subtitles.
  std::string text;
  std::vector<TextMark> marks;
  std::uint64_t pause_ms() const;
};

// Text must be valid UTF-8.
MarkedText find_marks(std::string_view utf8_text);

}  // namespace kantova::service
