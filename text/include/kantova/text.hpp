#pragma once
// Text as the speech request carries it and as the readings show it.

#include <string>
#include <string_view>

namespace kantova::text {

// Percent-encodes every byte outside ASCII; ASCII stays as it is (the service expects it
// unescaped). Hex digits are upper case: "你" gives "%E4%BD%A0".
std::string percent_encode(std::string_view utf8);

// Tone-numbered pinyin as it is written: "lve4" gives "lüè", "de5" gives "de". A syllable that is
// not lower-case letters and a tone digit 1..5 comes back unchanged.
std::string marked_pinyin(std::string_view numbered);

}  // namespace kantova::text
