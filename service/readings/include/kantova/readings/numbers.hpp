#pragma once
// Numbers written with digits and symbols, read as a speaker of each language would say them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kantova/readings/lexicon.hpp"

namespace kantova::readings {

struct NumberReading {
  std::size_t length = 0;  // bytes of text taken, from the start position
  std::vector<std::string> readings;
};

// Reads the number expression that starts at byte `at` of text (a digit, a sign or a currency
// sign before one); the words around it decide how (a year, a phone number, a count with a
// measure word ...). Nothing when no number starts there.
std::optional<NumberReading> read_number(Language language, std::string_view text, std::size_t at);

// Plain helpers, exposed for tests.
std::vector<std::string> cardinal(Language language, std::string_view digits);
std::vector<std::string> digit_by_digit(Language language, std::string_view digits, bool phone);

}  // namespace kantova::readings
