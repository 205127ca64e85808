#pragma once
// Where each sentence of a text is heard in its audio: filled in as synthesis reaches each one,
// final once the audio's length is known. What the timings JSON and the subtitles are made of.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kantova/service/sentence_split.hpp"

namespace kantova::service {

struct TimedSentence {
  TextSpan span;
  std::uint64_t start_ms = 0;
  std::optional<std::uint64_t> end_ms;  // none for the last one while the audio is being made
  bool operator==(const TimedSentence&) const = default;
};

class SentenceTimings {
 public:
  SentenceTimings() = default;
  // The sentences as planned; contiguous, covering the text.
  explicit SentenceTimings(std::vector<TextSpan> sentences);

  // Synthesis reached the start of sentence `number`.
  void started(std::size_t number, std::uint64_t ms);

  // The sentences whose start is known, in order. A sentence never reached, or reached no later
  // than the one before it, joins that one, so times strictly increase. With the audio's length
  // the list is final: it covers the whole text and audio.
  std::vector<TimedSentence> known(std::optional<std::uint64_t> duration_ms = std::nullopt) const;

  // {"complete":…,"duration_ms":…,"sentences":[{"from","to","start_ms","end_ms"},…]}
  std::string json(std::optional<std::uint64_t> duration_ms = std::nullopt) const;

 private:
  std::vector<TextSpan> sentences_;
  std::vector<std::optional<std::uint64_t>> starts_;
};

}  // namespace kantova::service
