/*
 * Parses a URL-encoded speech request body into a language, decoded text, prosody, voice and a
 * marks flag, or returns a FormError carrying an HTTP status. The text is taken raw between the
 * first "text=" field and the last char marker, so nothing inside it is parsed as a field.
 * Language fields may come before the text or after the marker. Prosody, voice and marks are read
 * only after the marker, and each may appear at most once. The text is percent-decoded leniently
 * and must be valid UTF-8.
 */
#include "kantova/service/form.hpp"

#include <iterator>
#include <vector>

#include "kantova/protocol.hpp"
#include "kantova/utf8.hpp"
#include "kantova/voices.hpp"

namespace kantova::service {

// Cantonese uses the "yue" voice.
std::string_view voice_of(Language language) {
  // Debian's plain "cmn" voice reads Chinese characters as English letters.
  return language == Language::mandarin ? "cmn-latn-pinyin" : "yue";
}

std::string_view display_name_of(Language language) {
  return language == Language::mandarin ? "Mandarin" : "Cantonese";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A match counts only at the start of the body or right after '&'. For example, in
// "xtext=a&text=b" the search for "text=" skips position 1 and returns 8.
std::size_t find_field(std::string_view body, std::string_view name_eq) {
  for (std::size_t pos = body.find(name_eq); pos != std::string_view::npos;
       pos = body.find(name_eq, pos + 1)) {
    if (pos == 0 || body[pos - 1] == '&') return pos;
  }
  return std::string_view::npos;
}

// Collects the values of every "language=" field in an &-separated run of fields.
void collect_language(std::string_view fields, std::vector<std::string_view>& out) {
  while (!fields.empty()) {
    const auto amp = fields.find('&');
    const auto field = fields.substr(0, amp);
    constexpr std::string_view key = protocol::language_field;
    // Values are kept raw, without percent-decoding, and compared later against "1" and "2".
    if (field.substr(0, key.size()) == key) out.push_back(field.substr(key.size()));
    if (amp == std::string_view::npos) break;
    fields.remove_prefix(amp + 1);
  }
}

// The optional fields after the last "&char=". The text never reaches here, so a name seen twice
// is the client's own mistake, not something the person typed.
std::optional<FormError> collect_prosody(std::string_view fields, Prosody& out) {
  // Each name includes a trailing separator, which is dropped to form the bare name used in error
  // messages.
  struct Field {
    std::string_view name;
    std::optional<int> (*parse)(std::string_view);
    int Prosody::*target;
    std::string_view range;
  };
  static constexpr Field known[] = {
      {protocol::rate_field, protocol::parse_rate_percent, &Prosody::rate_percent, "a number from 0.5 to 3"},
      {protocol::pitch_field, protocol::parse_pitch_semitones, &Prosody::pitch_semitones,
       "whole semitones from -12 to 12"},
      {protocol::volume_field, protocol::parse_volume_percent, &Prosody::volume_percent,
       "whole percent from 0 to 200"},
  };
  // One flag per known field records which have been seen, so a repeat is an error rather than a
  // silent override.
  bool seen[std::size(known)] = {};
  while (!fields.empty()) {
    const auto amp = fields.find('&');
    const auto field = fields.substr(0, amp);
    for (std::size_t i = 0; i < std::size(known); ++i) {
      const auto& k = known[i];
      if (field.substr(0, k.name.size()) != k.name) continue;
      const std::string bare(k.name.substr(0, k.name.size() - 1));
      if (seen[i]) return FormError{400, bare + " given more than once"};
      seen[i] = true;
      const auto value = k.parse(field.substr(k.name.size()));
      if (!value) return FormError{400, bare + " must be " + std::string(k.range)};
      // The pointer-to-member writes the parsed value into the matching Prosody field.
      out.*k.target = *value;
    }
    if (amp == std::string_view::npos) break;
    fields.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<FormError> collect_marks(std::string_view fields, bool& out) {
  constexpr std::string_view key = protocol::marks_field;
  bool seen = false;
  while (!fields.empty()) {
    const auto amp = fields.find('&');
    const auto field = fields.substr(0, amp);
    if (field.substr(0, key.size()) == key) {
      if (seen) return FormError{400, "marks given more than once"};
      seen = true;
      const auto value = field.substr(key.size());
      // Only exactly "0" or "1" is accepted. "true" or an empty value is an error.
      if (value != "0" && value != "1") return FormError{400, "marks must be 0 or 1"};
      out = value == "1";
    }
    if (amp == std::string_view::npos) break;
    fields.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<FormError> collect_voice(std::string_view fields, Prosody& out) {
  constexpr std::string_view key = protocol::voice_field;
  bool seen = false;
  while (!fields.empty()) {
    const auto amp = fields.find('&');
    const auto field = fields.substr(0, amp);
    if (field.substr(0, key.size()) == key) {
      if (seen) return FormError{400, "voice given more than once"};
      seen = true;
      const auto value = field.substr(key.size());
      // Values over 64 bytes are rejected before decoding, as are names that do not decode to
      // valid UTF-8.
      const auto name = value.size() <= 64 ? percent_decode_utf8(value) : std::nullopt;
      const auto index = name ? protocol::voice_index(*name) : std::nullopt;
      if (!index) {
        // The error lists every known voice name, separated by commas.
        std::string known;
        for (const auto& v : protocol::voice_choices)
          known += (known.empty() ? "" : ", ") + std::string(v.name);
        return FormError{400, "voice must be one of " + known};
      }
      out.voice = *index;
    }
    if (amp == std::string_view::npos) break;
    fields.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> percent_decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // The desktop program sends ASCII unescaped, so a "%" that starts no escape is the
    // person's own percent sign ("打九折,便宜10%"), not a broken escape.
    const int hi = in.size() - i >= 3 ? hex_value(in[i + 1]) : -1;
    const int lo = in.size() - i >= 3 ? hex_value(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      out.push_back('%');
      continue;
    }
    // The decoded bytes may not form valid UTF-8, so the whole result is checked once at the end.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

FormResult parse_speech_form(std::string_view body) {
  // The size check comes before any scanning, so an oversized body costs nothing more.
  if (body.size() > max_body_bytes)
    return FormError{413, "request body too large (texts up to 100000 characters)"};

  constexpr std::string_view text_key = protocol::text_field;
  constexpr std::string_view char_key = protocol::char_field;
  const auto text_pos = find_field(body, text_key);
  if (text_pos == std::string_view::npos) return FormError{400, "missing text field"};
  const auto text_begin = text_pos + text_key.size();
  // The last occurrence of the char marker is taken, so the text ends just before it. Unlike
  // "text=", this marker is not required to follow '&'.
  const auto char_pos = body.rfind(char_key);
  if (char_pos == std::string_view::npos || char_pos < text_begin) {
    return FormError{400, "missing char field after the text"};
  }

  std::vector<std::string_view> languages;
  // Only the parts outside the text are searched, so "language=" typed within the text is never
  // read.
  collect_language(body.substr(0, text_pos), languages);
  collect_language(body.substr(char_pos + char_key.size()), languages);
  if (languages.empty()) return FormError{400, "missing language field"};
  Language language;
  // "1" means Cantonese and "2" means Mandarin. Any repeats must agree, so "language=1" twice
  // passes while 1 and 2 together are rejected.
  if (languages.front() == "1") {
    language = Language::cantonese;
  } else if (languages.front() == "2") {
    language = Language::mandarin;
  } else {
    return FormError{400, "language must be 1 or 2"};
  }
  for (auto other : languages) {
    if (other != languages.front()) return FormError{400, "conflicting language fields"};
  }

  Prosody prosody;
  if (auto error = collect_prosody(body.substr(char_pos + char_key.size()), prosody)) return *error;
  if (auto error = collect_voice(body.substr(char_pos + char_key.size()), prosody)) return *error;

  bool marks = false;
  if (auto error = collect_marks(body.substr(char_pos + char_key.size()), marks)) return *error;

  auto text = percent_decode_utf8(body.substr(text_begin, char_pos - text_begin));
  if (!text) return FormError{400, "text is not valid percent-encoded UTF-8"};
  // The limit counts UTF-8 characters, not bytes, so 100000 Chinese characters of three bytes each
  // still pass, provided the body fits max_body_bytes.
  if (utf8::length(*text) > max_text_chars) return FormError{413, "text over 100000 characters"};
  return SpeechRequest{language, std::move(*text), prosody, marks};
}

}  // namespace kantova::service
