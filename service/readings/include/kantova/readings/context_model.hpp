#pragma once
// The learned part of the readings: for a polyphonic character, a linear model over what is
// around it (the reading the word data gave, the word it sits in, the characters either side)
// picks its reading. Trained by service/readings/training/train_context.py, whose features are
// exactly the strings `context_features` makes; the weights ship in the readings file.

#include <string>
#include <vector>

#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"

namespace kantova::readings {

// One character of the text as the model sees it.
struct Slot {
  std::string ch;                  // the character, UTF-8 (digits as "0", Latin letters as "a")
  std::string* reading = nullptr;  // its syllable, when the word data read it
  std::size_t segment = 0;
  std::size_t index = 0;  // within its segment
};

// Every character of the segments, in order.
std::vector<Slot> slots_of(std::vector<Segment>& segments);

// What the model looks at for slots[k] (which has a reading).
std::vector<std::string> context_features(const Lexicon& lexicon, Language language,
                                          const std::vector<Slot>& slots,
                                          const std::vector<Segment>& segments, std::size_t k);

// Rereads every character the model knows; words from the person's dictionary are left alone.
void apply_context_model(const Lexicon& lexicon, Language language, std::vector<Segment>& segments);

}  // namespace kantova::readings
