#pragma once
// SubRip subtitles for synthesized speech: one cue per sentence, timed by where the synthesizer
// itself began each sentence, holding the text as it was typed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kantova/service/synthesizer.hpp"

namespace kantova::service {

// `starts` as the synthesizer reported them for `text`; `total_samples` is the whole audio.
// Sentences with nothing but blanks get no cue; blank text gives an empty file.
std::string make_srt(std::string_view text, std::span<const Synthesizer::SentenceStart> starts,
                     std::uint64_t total_samples, int sample_rate);

// "HH:MM:SS,mmm"
std::string srt_time(std::uint64_t milliseconds);

}  // namespace kantova::service
