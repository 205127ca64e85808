#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kantova/service/form.hpp"

namespace kantova::service {

inline constexpr std::size_t id3_title_max_chars = 200;

// Mono MP3 at the input rate, with an ID3v2 tag whose title is the spoken text (cut at
// 200 characters) and which names the language. Throws std::runtime_error on encoder failure.
std::string encode_mp3(std::span<const std::int16_t> samples, int sample_rate,
                       std::string_view utf8_text, Language language);

}  // namespace kantova::service
