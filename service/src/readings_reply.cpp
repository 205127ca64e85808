/*
 * Answers a readings request: it parses the form body, looks up per-segment readings for the text
 * in the requested language, and renders them as JSON. Each segment carries its text, an optional
 * readings array, "voice":"en" for Latin segments and "fallback":true where no reading exists; a
 * "dictionary" path is added when it is non-empty and valid UTF-8. Strings are escaped byte by
 * byte, so multi-byte characters pass through unchanged.
 */
#include "kantova/service/readings_reply.hpp"

#include <cstdio>
#include <variant>

#include "kantova/service/form.hpp"
#include "kantova/utf8.hpp"

namespace kantova::service {

namespace {

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string readings_json(const std::vector<readings::Segment>& segments,
                          const std::filesystem::path& dictionary) {
  std::string out = "{\"segments\":[";
  bool first = true;
  for (const auto& s : segments) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"text\":";
    append_json_string(out, s.text);
    if (!s.readings.empty()) {
      out += ",\"readings\":[";
      for (std::size_t k = 0; k < s.readings.size(); ++k) {
        if (k) out.push_back(',');
        append_json_string(out, s.readings[k]);
      }
      out.push_back(']');
    }
    if (s.kind == readings::Segment::Kind::latin) out += ",\"voice\":\"en\"";
    // No reading in the data: the voice says the character its own way.
    if (s.kind == readings::Segment::Kind::fallback) out += ",\"fallback\":true";
    out.push_back('}');
  }
  out.push_back(']');
  if (const std::string file = dictionary.string(); !file.empty() && utf8::is_valid(file)) {
    out += ",\"dictionary\":";
    append_json_string(out, file);
  }
  out.push_back('}');
  return out;
}

ReadingsReply readings_reply(SpeechService& speech, std::string_view form_body) {
  const auto parsed = parse_speech_form(form_body);
  if (const auto* error = std::get_if<FormError>(&parsed))
    return {error->status, "text/plain", error->reason};
  const auto& request = std::get<SpeechRequest>(parsed);
  // Whole, so the program finds it whatever folder each side runs in.
  std::filesystem::path dictionary = speech.dictionary_file(request.language);
  std::error_code ec;
  // On failure the error_code overload returns an empty path, which leaves the dictionary out of
  // the reply.
  if (!dictionary.empty()) dictionary = std::filesystem::absolute(dictionary, ec);
  return {200, "application/json",
          readings_json(speech.readings(request.language, request.text), dictionary)};
}

}  // namespace kantova::service
