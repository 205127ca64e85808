#pragma once
// What espeak-ng is handed for a list of segments: SSML with romanized readings only (pinyin for
// Mandarin, Jyutping for Cantonese), Latin words in an English voice element, pauses for
// punctuation. Nothing from the person's text reaches espeak-ng unescaped.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kantova/readings/front_end.hpp"
#include "kantova/service/form.hpp"
#include "kantova/service/sentence_split.hpp"
#include "kantova/service/text_marks.hpp"

namespace kantova::service {

readings::Language readings_language(Language language);

// SSML to place right before a segment (segments.size(): at the end), ahead of any sentence mark
// there; `voice`, when set, is the voice Latin words take from there on.
struct SpokenInsert {
  std::size_t segment = 0;
  std::string ssml;
  std::optional<std::size_t> voice;
};

// With `marks`, `<mark name="i"/>` goes right before segment marks[i] (ascending), so espeak-ng
// tells where in the audio it is reached. `voice` (index into protocol::voice_choices) is the voice
// the text starts in, which Latin words take too: the SSML names it, so synthesize_markup is
// handed the prosody's voice only through here.
std::string spoken_text(Language language, const std::vector<readings::Segment>& segments,
                        const std::vector<std::size_t>* marks = nullptr,
                        const std::vector<SpokenInsert>* inserts = nullptr, std::size_t voice = 0);

// The segments of a text with marks: each stretch between marks read on its own (so no word runs
// across a mark), each mark a blank segment, and what espeak-ng is told at each mark.
struct MarkedSegments {
  std::vector<readings::Segment> segments;
  std::vector<SpokenInsert> inserts;
  std::vector<std::size_t> mark_segments;  // the blank segment of each mark, in order
};
MarkedSegments segments_with_marks(
    const MarkedText& marked,
    const std::function<std::vector<readings::Segment>(std::string_view)>& segments_of);

// Whether the segment is heard at all.
bool speaks(const readings::Segment& segment);

// The sentences of the text the segments hold, in code points. Each begins where its first
// heard segment begins (first_segment), or at the quotes and brackets that open it, so what is
// not heard (blanks, lone punctuation, emoji) belongs to the sentence before it, or to the first. A text with
// nothing heard is one sentence (a blank one is for the caller to leave out).
struct SentencePlan {
  std::vector<TextSpan> sentences;
  std::vector<std::size_t> first_segment;  // one per sentence when anything is heard
};
SentencePlan plan_sentences(const std::vector<readings::Segment>& segments);

// True when the SSML says nothing (only pauses).
bool says_nothing(const std::string& spoken);

}  // namespace kantova::service
