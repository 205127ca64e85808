#pragma once
// The two languages the program speaks. The values are the numbers the speech request sends.

#include <cstddef>

namespace kantova {

enum class Language : int { cantonese = 1, mandarin = 2 };

// 0 for Mandarin, 1 for Cantonese: where a language's table sits in a two-entry array.
constexpr std::size_t index_of(Language language) { return language == Language::mandarin ? 0 : 1; }

}  // namespace kantova
