/*
 * Records when synthesis reached each sentence and turns those times into timed text spans, then
 * into JSON. started() keeps the first time per sentence. known() builds spans from the times so
 * far, or from all of them once a duration marks the audio complete. Each span ends at the next
 * kept start or at the duration.
 */
#include "kantova/service/sentence_timings.hpp"

#include <utility>

namespace kantova::service {

SentenceTimings::SentenceTimings(std::vector<TextSpan> sentences)
    : sentences_(std::move(sentences)), starts_(sentences_.size()) {}

void SentenceTimings::started(std::size_t number, std::uint64_t ms) {
  // A repeated call for a sentence, or a number past the end, changes nothing.
  if (number < starts_.size() && !starts_[number]) starts_[number] = ms;
}

std::vector<TimedSentence> SentenceTimings::known(std::optional<std::uint64_t> duration_ms) const {
  std::vector<TimedSentence> out;
  if (sentences_.empty()) return out;
  const bool complete = duration_ms.has_value();
  // The first begins with the audio; it is known once synthesis got that far.
  bool any_started = complete;
  for (const auto& s : starts_) any_started = any_started || s.has_value();
  if (!any_started) return out;
  out.push_back({sentences_.front(), 0, std::nullopt});
  std::size_t last_started = 0;
  for (std::size_t i = starts_.size(); i-- > 0;) {
    if (starts_[i]) {
      last_started = i;
      break;
    }
  }
  // A start that does not rise, or reaches the duration, folds its sentence into the previous
  // span: starts {-, 500, 400} with duration 1000 give spans 0–500 and 500–1000, the second
  // covering sentences 1 and 2.
  for (std::size_t i = 1; i < sentences_.size(); ++i) {
    // While incomplete, sentences after the last started one are left out.
    if (!complete && i > last_started) break;
    const auto& start = starts_[i];
    if (start && *start > out.back().start_ms && (!complete || *start < *duration_ms)) {
      out.back().end_ms = *start;
      out.push_back({sentences_[i], *start, std::nullopt});
    } else {
      out.back().span.to = sentences_[i].to;
    }
  }
  if (complete) out.back().end_ms = *duration_ms;
  return out;
}

std::string SentenceTimings::json(std::optional<std::uint64_t> duration_ms) const {
  std::string out = duration_ms ? "{\"complete\":true,\"duration_ms\":" + std::to_string(*duration_ms)
                                : std::string("{\"complete\":false");
  out += ",\"sentences\":[";
  bool first = true;
  for (const auto& s : known(duration_ms)) {
    if (!first) out += ',';
    first = false;
    out += "{\"from\":" + std::to_string(s.span.from) + ",\"to\":" + std::to_string(s.span.to) +
           ",\"start_ms\":" + std::to_string(s.start_ms);
    if (s.end_ms) out += ",\"end_ms\":" + std::to_string(*s.end_ms);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace kantova::service
