#pragma once
// What speech-dispatcher hands an output module, taken apart: its SSML, its settings, and the
// words a character, key or punctuation mark is spoken as.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kantova/service/form.hpp"

namespace kantova::module {

using service::Language;
using service::Prosody;

// Longest message taken, in bytes of SSML; the service takes no more text than this either.
inline constexpr std::size_t max_message_bytes = service::max_text_chars * 4 + 65536;

struct Mark {
  std::size_t offset;  // byte of `text` it sits before
  std::string name;
};

struct Message {
  std::string text;  // plain UTF-8, entities decoded, tags gone
  std::vector<Mark> marks;
};

// speech-dispatcher's SSML: <mark name=".."/> kept with its place, other tags dropped, the five
// XML entities and numeric ones decoded. Nothing when the result is not valid UTF-8.
std::optional<Message> parse_ssml(std::string_view ssml);

enum class Punctuation { none, some, most, all };

struct Settings {
  int rate = 0;  // speech-dispatcher's -100..100
  int pitch = 0;
  int volume = 0;
  Punctuation punctuation = Punctuation::none;
  bool spelling = false;
  std::string language;         // as sent, e.g. "zh-CN"; empty for NULL
  std::string synthesis_voice;  // empty for NULL

  Language voice() const;
  // The same scales as the window's speed and pitch dialog.
  Prosody prosody() const;
};

// One "name=value" line of SET. False when the value is out of range or not understood; unknown
// names are taken and ignored, as speech-dispatcher adds settings over time.
bool apply_setting(Settings& settings, std::string_view name, std::string_view value);

struct Voice {
  const char* name;
  const char* language;
  Language voice;
};
inline constexpr Voice voices[] = {
    {"Kantova Mandarin", "zh", Language::mandarin},
    {"Kantova Cantonese", "yue", Language::cantonese},
};

// The text with the marks the level names spoken as their Chinese names.
Message with_punctuation_spoken(const Message& message, Punctuation level);

// What a single character is said as: its name for punctuation and blanks, itself otherwise.
std::string character_words(std::string_view utf8_char);

// speech-dispatcher's key names ("a", "shift_a", "control_x", "enter", "kp-5"...) in words.
std::string key_words(std::string_view key);

// Each character on its own, for spelling mode; blanks are left out, marks keep their places.
Message spelled(const Message& message);

}  // namespace kantova::module
