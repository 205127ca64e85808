#pragma once
// The files kantova-say writes: the service's MP3 as it is, or the same audio as WAV (16-bit PCM,
// the synthesis's own rate) or OGG Vorbis, through libsndfile.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kantova::say {

enum class AudioFormat { mp3, wav, ogg };

// "mp3", "wav" or "ogg" (any case); nothing for anything else.
std::optional<AudioFormat> parse_format(std::string_view name);
// By the file name's extension; nothing when it names none of the formats.
std::optional<AudioFormat> format_of(const std::filesystem::path& path);
std::string_view extension_of(AudioFormat format);  // ".mp3", ".wav", ".ogg"

struct ConvertError {
  std::string message;
};

// The MP3 in `format`; MP3 comes back unchanged.
std::variant<std::string, ConvertError> convert_audio(const std::string& mp3, AudioFormat format);

}  // namespace kantova::say
