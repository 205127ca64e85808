#pragma once
// The voices a person can choose, the same names in both languages. Each is an espeak-ng
// variant laid over the language's own voice; the first is that voice as it always sounded.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kantova::protocol {

struct VoiceChoice {
  std::string_view name;     // what people see and type
  std::string_view variant;  // espeak-ng variant, empty for the language's own voice
};

// Chosen by measured pitch so that each is told apart at once (median F0, Mandarin/Cantonese):
// the plain voice ~95/89 Hz, m1 ~87/84 Hz with darker formants and a rough edge, f5 ~195/182 Hz,
// f1 ~168/159 Hz.
inline constexpr std::array<VoiceChoice, 4> voice_choices{{
    {"男声一", ""},
    {"男声二", "m1"},
    {"女声一", "f5"},
    {"女声二", "f1"},
}};

// The optional field after "&char=…" naming one of them (UTF-8, percent-encoded or not).
inline constexpr std::string_view voice_field = "voice=";

// The optional field after "&char=…" asking the service to act on the marks inside the text
// ("[停顿 1秒]", "[声音 女声一]") instead of reading them: "1"; "0" or no field reads them.
inline constexpr std::string_view marks_field = "marks=";
inline constexpr std::string_view marks_on = "&marks=1";

// Index into voice_choices, or nothing for a name that is not there.
inline constexpr std::optional<std::size_t> voice_index(std::string_view name) {
  for (std::size_t i = 0; i < voice_choices.size(); ++i)
    if (voice_choices[i].name == name) return i;
  return std::nullopt;
}

// The field as a client appends it after the body; empty for the first voice, so a request that
// keeps the usual voice stays exactly as it always was.
inline std::string voice_fields(std::size_t index) {
  if (index == 0 || index >= voice_choices.size()) return {};
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "&";
  out += voice_field;
  for (const unsigned char c : voice_choices[index].name) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace kantova::protocol
