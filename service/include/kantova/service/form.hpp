#pragma once
// Parsing of the speech request body the desktop program posts.
//
// The client does not escape ASCII in the text field, so the body is not a well-formed
// form: the text is everything between the first "text=" field and the last "&char=".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kantova/protocol.hpp"

namespace kantova::service {

using kantova::Language;

// espeak-ng voice for a language; also part of the cache key so the two never share a file.
std::string_view voice_of(Language language);
std::string_view display_name_of(Language language);

inline constexpr std::size_t max_text_chars = 100000;
// Every character percent-encoded (up to 12 bytes), and room for the other fields.
inline constexpr std::size_t max_body_bytes = max_text_chars * 12 + 4096;

// How the voice is shaped. A request that names none of these gets exactly the audio it always
// got; values equal to the defaults are the same as leaving them out.
struct Prosody {
  int rate_percent = 100;    // 50..300: 150 speaks one and a half times as fast
  int pitch_semitones = 0;   // -12..12
  int volume_percent = 100;  // 0..200
  bool is_default() const { return rate_percent == 100 && pitch_semitones == 0 && volume_percent == 100; }
  bool operator==(const Prosody&) const = default;
};

struct SpeechRequest {
  Language language;
  std::string text;  // valid UTF-8
  Prosody prosody;
};

struct FormError {
  int status;  // 400 or 413
  std::string reason;
};

using FormResult = std::variant<SpeechRequest, FormError>;

// Fields after the last "&char=" are &-separated; of them only "language", "rate", "pitch" and
// "volume" mean anything, and the last three are checked strictly (400 with a reason).
FormResult parse_speech_form(std::string_view body);

// Decodes %XX escapes (either case) and keeps every other byte, "+" included.
// A "%" that starts no escape stays a literal "%". Returns nothing when the result is not
// valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view in);

}  // namespace kantova::service
