#pragma once
// The speech and update protocol between the desktop program and its service, in one place.
// Plain C++ so the program, the service, the tests and the benchmarks all read the same facts.

#include <cstddef>
#include <string>
#include <string_view>

namespace kantova::protocol {

// Paths on the service's host.
inline constexpr std::string_view speech_path = "/tool/tts_player.php";
inline constexpr std::string_view tool_prefix = "/tool/";  // a speech reply is relative to this
inline constexpr std::string_view audio_folder = "audio/";
inline constexpr std::string_view version_path = "/duvazode/pelto/jc.txt";
// The readings the service would speak, as JSON; same form body as a speech request.
inline constexpr std::string_view readings_path = "/tool/readings";

// The release this build is; the version file's whole content when nothing newer exists.
inline constexpr std::string_view release = "V1.0";
// The same release as the program reports its own version.
inline constexpr std::string_view release_number = "1.00";

inline constexpr std::string_view form_content_type = "application/x-www-form-urlencoded";

// Language numbers of the speech request.
enum class language_number : int { cantonese = 1, mandarin = 2 };

// The text is sent with its ASCII unescaped, so the body is no well-formed form: the text is
// everything from the first "text=" field to the last "&char=", and the fields around it keep
// this order.
inline constexpr std::string_view text_field = "text=";
inline constexpr std::string_view char_field = "&char=";
inline constexpr std::string_view language_field = "language=";

inline std::string speech_form_body(language_number language, std::string_view encoded_text) {
  std::string body;
  body.reserve(encoded_text.size() + 64);
  body += language_field;
  body += char('0' + static_cast<int>(language));
  body += "&is_single=0&charset=big5-hkscs&";
  body += text_field;
  body += encoded_text;
  body += char_field;
  body += '0';
  return body;
}

// Percent-encodes every byte outside ASCII of UTF-8 text; ASCII stays as it is.
inline std::string encode_text(std::string_view utf8) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size() * 3);
  for (char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

// A reply naming the audio is a short path; anything longer is not an answer.
inline constexpr std::size_t max_reply_bytes = 8 * 1024;

}  // namespace kantova::protocol
