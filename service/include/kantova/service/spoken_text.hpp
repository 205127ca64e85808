#pragma once
// What espeak-ng is handed for a list of segments: SSML with romanized readings only (pinyin for
// Mandarin, Jyutping for Cantonese), Latin words in an English voice element, pauses for
// punctuation. Nothing from the person's text reaches espeak-ng unescaped.

#include <string>
#include <vector>

#include "kantova/readings/front_end.hpp"
#include "kantova/service/form.hpp"
#include "kantova/service/sentence_split.hpp"

namespace kantova::service {

readings::Language readings_language(Language language);

// With `marks`, `<mark name="i"/>` goes right before segment marks[i] (ascending), so espeak-ng
// tells where in the audio it is reached.
std::string spoken_text(Language language, const std::vector<readings::Segment>& segments,
                        const std::vector<std::size_t>* marks = nullptr);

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
