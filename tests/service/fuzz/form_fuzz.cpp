// libFuzzer target for the speech form parser and the percent-decoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kantova/service/form.hpp"
#include "kantova/utf8.hpp"

namespace {

using namespace kantova::service;
namespace utf8 = kantova::utf8;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// As the desktop program sends text, except that "%" itself is escaped so the round trip holds.
std::string encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && c != '%') {
      out.push_back(c);
    } else {
      out += {'%', hex[b >> 4], hex[b & 0xF]};
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto parsed = parse_speech_form(input);
  if (const auto* request = std::get_if<SpeechRequest>(&parsed)) {
    check(input.size() <= max_body_bytes);
    check(request->language == Language::mandarin || request->language == Language::cantonese);
    check(utf8::is_valid(request->text));
    check(utf8::length(request->text) <= max_text_chars);
  } else {
    const auto& error = std::get<FormError>(parsed);
    check(error.status == 400 || error.status == 413);
    check(!error.reason.empty());
  }

  if (const auto decoded = percent_decode_utf8(input)) {
    check(utf8::is_valid(*decoded));
    // Whatever decodes survives being sent the way the client sends it, "&" and "=" included.
    const auto body = "language=1&is_single=0&charset=big5-hkscs&text=" + encode(*decoded) + "&char=0";
    const auto again = parse_speech_form(body);
    if (body.size() <= max_body_bytes && utf8::length(*decoded) <= max_text_chars) {
      const auto* request = std::get_if<SpeechRequest>(&again);
      check(request != nullptr && request->text == *decoded && request->language == Language::cantonese);
    }
  }
  return 0;
}
