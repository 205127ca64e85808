#pragma once
// The speech and update protocol between the desktop program and its service, in one place.
// Plain C++ so the program, the service, the tests and the benchmarks all read the same facts.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kantova/language.hpp"
#include "kantova/release.hpp"

namespace kantova::protocol {

// Paths on the service's host.
inline constexpr std::string_view speech_path = "/tool/tts_player.php";
inline constexpr std::string_view tool_prefix = "/tool/";  // a speech reply is relative to this
inline constexpr std::string_view audio_folder = "audio/";
// Where a speech reply's audio, subtitles and timings are fetched.
inline constexpr std::string_view audio_path = "/tool/audio/";
inline constexpr std::string_view version_path = "/duvazode/pelto/jc.txt";
// The readings the service would speak, as JSON; same form body as a speech request.
inline constexpr std::string_view readings_path = "/tool/readings";

// The release this build is; the version file's whole content when nothing newer exists.
inline constexpr std::string_view release = generated::release;
// The same release as the program reports its own version.
inline constexpr std::string_view release_number = generated::release_number;

inline constexpr std::string_view form_content_type = "application/x-www-form-urlencoded";

// The text is sent with its ASCII unescaped, so the body is no well-formed form: the text is
// everything from the first "text=" field to the last "&char=", and the fields around it keep
// this order.
inline constexpr std::string_view text_field = "text=";
inline constexpr std::string_view char_field = "&char=";
inline constexpr std::string_view language_field = "language=";

// Optional fields after "&char=…" that shape the voice; see parse rules in the service.
inline constexpr std::string_view rate_field = "rate=";      // multiplier, 0.5..3, up to 2 places
inline constexpr std::string_view pitch_field = "pitch=";    // semitones, -12..12
inline constexpr std::string_view volume_field = "volume=";  // percent, 0..200
inline constexpr int min_rate_percent = 50;
inline constexpr int max_rate_percent = 300;
inline constexpr int max_pitch_semitones = 12;
inline constexpr int max_volume_percent = 200;

// Where the subtitles of an audio file are: its name with ".srt" in place of ".mp3".
inline constexpr std::string_view audio_extension = ".mp3";
inline constexpr std::string_view subtitles_extension = ".srt";
// Its sentence timings (JSON, see docs/protocol.md), also while the audio is still being made.
inline constexpr std::string_view timings_extension = ".json";

// The file kept beside an audio file, by its path or address ("…/audio/<key>.mp3" with ".srt"
// gives "…/audio/<key>.srt"); empty when `audio` names no audio file.
inline std::string beside_audio(std::string_view audio, std::string_view extension) {
  if (!audio.ends_with(audio_extension)) return {};
  std::string out(audio.substr(0, audio.size() - audio_extension.size()));
  out += extension;
  return out;
}

namespace detail {
// Small whole numbers only (at most four digits), so no overflow.
inline std::optional<int> small_number(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}
}  // namespace detail

// One value of the optional fields, as a client sends it or a person types it; nothing when
// malformed or out of range.
// rate: a decimal with up to two places, 0.5..3 ("1", "1.5", "0.75"), as hundredths;
inline std::optional<int> parse_rate_percent(std::string_view value) {
  const auto dot = value.find('.');
  const auto whole = detail::small_number(value.substr(0, dot));
  if (!whole) return std::nullopt;
  int hundredths = 0;
  if (dot != std::string_view::npos) {
    const auto frac = value.substr(dot + 1);
    const auto digits = detail::small_number(frac);
    if (!digits || frac.size() > 2) return std::nullopt;
    hundredths = frac.size() == 1 ? *digits * 10 : *digits;
  }
  const int percent = *whole * 100 + hundredths;
  if (percent < min_rate_percent || percent > max_rate_percent) return std::nullopt;
  return percent;
}

// pitch: whole semitones, -12..12, with an optional sign;
inline std::optional<int> parse_pitch_semitones(std::string_view value) {
  int sign = 1;
  // "+" may arrive escaped, since a form decoder would take a bare one for a space.
  if (value.starts_with("%2B") || value.starts_with("%2b")) {
    value.remove_prefix(3);
  } else if (value.starts_with('+')) {
    value.remove_prefix(1);
  } else if (value.starts_with('-')) {
    sign = -1;
    value.remove_prefix(1);
  }
  const auto v = detail::small_number(value);
  if (!v || *v > max_pitch_semitones) return std::nullopt;
  return sign * *v;
}

// volume: whole percent, 0..200.
inline std::optional<int> parse_volume_percent(std::string_view value) {
  const auto v = detail::small_number(value);
  if (!v || *v > max_volume_percent) return std::nullopt;
  return *v;
}

// The optional fields as a client appends them after the body; empty for the defaults, so a
// request that changes nothing stays exactly as it always was.
inline std::string prosody_fields(int rate_percent, int pitch_semitones, int volume_percent) {
  std::string out;
  if (rate_percent != 100) {
    out += '&';
    out += rate_field;
    out += std::to_string(rate_percent / 100);
    if (rate_percent % 100 != 0) {
      out += '.';
      out += char('0' + rate_percent % 100 / 10);
      if (rate_percent % 10 != 0) out += char('0' + rate_percent % 10);
    }
  }
  if (pitch_semitones != 0) {
    out += '&';
    out += pitch_field;
    out += std::to_string(pitch_semitones);
  }
  if (volume_percent != 100) {
    out += '&';
    out += volume_field;
    out += std::to_string(volume_percent);
  }
  return out;
}

// `encoded_text` as kantova::text::percent_encode gives it.
inline std::string speech_form_body(Language language, std::string_view encoded_text) {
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

// A reply naming the audio is a short path; anything longer is not an answer.
inline constexpr std::size_t max_reply_bytes = 8 * 1024;

// The reply header of a speech request saying how the audio was had: "cached", "synthesized" or
// "shared" (joined another request's audio).
inline constexpr std::string_view cache_header = "X-Cache";

// The local service as the window and kantova-say start it when nothing answers on this machine.
inline constexpr std::string_view speechd_program = "kantova-speechd";
// A service started that way ends after this long without requests.
inline constexpr std::chrono::seconds speechd_idle_exit{30 * 60};

// Its command line after the program's name.
inline std::vector<std::string> speechd_arguments(std::string_view bind, int port,
                                                  std::chrono::seconds idle_exit = speechd_idle_exit) {
  return {"--bind",      std::string(bind),
          "--port",      std::to_string(port),
          "--idle-exit", std::to_string(idle_exit.count())};
}

}  // namespace kantova::protocol
