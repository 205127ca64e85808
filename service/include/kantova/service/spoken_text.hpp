#pragma once
// What espeak-ng is handed for a list of segments: SSML with romanized readings only (pinyin for
// Mandarin, Jyutping for Cantonese), Latin words in an English voice element, pauses for
// punctuation. Nothing from the person's text reaches espeak-ng unescaped.

#include <string>
#include <vector>

#include "kantova/readings/front_end.hpp"
#include "kantova/service/form.hpp"

namespace kantova::service {

readings::Language readings_language(Language language);

// With `source_of`, also for each code point of the SSML the code point of the text (the
// segments' texts in a row) where the segment it speaks begins: what maps the positions espeak-ng
// reports back to the text as sent.
std::string spoken_text(Language language, const std::vector<readings::Segment>& segments,
                        std::vector<std::size_t>* source_of = nullptr);

// True when the SSML says nothing (only pauses).
bool says_nothing(const std::string& spoken);

}  // namespace kantova::service
