#pragma once
// Mandarin context rules, applied in this order after the word data and the context model have
// read the text (see mandarin_rules.cpp for each rule's cases).

#include <vector>

#include "kantova/readings/front_end.hpp"

namespace kantova::readings {

// All of them, in order.
void mandarin_rules(std::vector<Segment>& segments);

}  // namespace kantova::readings
