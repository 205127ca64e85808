#pragma once
// The one UTF-8 helper of every part. Text reaches the decoder
// already checked by is_valid, so it only has to stay in bounds on bad input, never to report it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kantova::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view s);

// Code points in valid UTF-8.
std::size_t length(std::string_view s);

// The code point at s[i], moving i past it. On a broken sequence it moves at least one byte.
char32_t next(std::string_view s, std::size_t& i);

// The code point that ends at s[i], moving i back to its start; 0 when i is 0.
char32_t previous(std::string_view s, std::size_t& i);

// Byte offset of each code point, plus one past the end.
std::vector<std::size_t> offsets(std::string_view s);

// Blanks of every kind: Unicode's white space, line breaks included, and the zero-width space
// and byte-order mark, which show nothing either.
bool is_blank(char32_t cp);

// Appends the UTF-8 form of cp.
void append(std::string& out, char32_t cp);

}  // namespace kantova::utf8
