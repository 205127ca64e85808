#pragma once
// Sentences as a reader finds them: after 。！？；… and their other forms (with the closing quotes
// that follow), at line breaks, and in pieces at commas or blanks where one runs on for long.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace kantova::service {

// Code points of a text, half-open.
struct TextSpan {
  std::size_t from = 0;
  std::size_t to = 0;
  bool operator==(const TextSpan&) const = default;
};

// Contiguous spans covering the whole text (none for an empty one); blanks after a sentence's
// end are its own. `cut_points` (code points, ascending) are where a sentence with no comma or
// blank for long may be cut, e.g. word starts; without them it is cut anywhere.
std::vector<TextSpan> split_sentences(std::string_view utf8_text,
                                      std::span<const std::size_t> cut_points = {});

// An opening quote or bracket, which belongs to the sentence it opens; `before` is the character
// before it (ASCII quotes open only after a blank or at the start, 0).
bool is_opening_mark(char32_t c, char32_t before);

}  // namespace kantova::service
