#pragma once
// SubRip subtitles for synthesized speech: one cue per sentence of its timings, holding the text
// as it was typed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kantova/service/sentence_timings.hpp"

namespace kantova::service {

// Sentences with nothing but blanks get no cue; blank text gives an empty file.
std::string make_srt(std::string_view text, std::span<const TimedSentence> sentences);

// "HH:MM:SS,mmm"
std::string srt_time(std::uint64_t milliseconds);

}  // namespace kantova::service
