/*
 * Rewrites text into the two forms the speech request and the readings need: every non-ASCII byte
 * is percent-encoded, and tone-numbered pinyin gets a tone mark over one vowel. Both functions
 * work byte by byte and never decode UTF-8.
 */
#include "kantova/text.hpp"

namespace kantova::text {

std::string percent_encode(std::string_view utf8) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Each input byte gives at most three output bytes, so this one reservation covers any input.
  out.reserve(utf8.size() * 3);
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one, so 0xE4 gives "E" and then "4".
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

std::string marked_pinyin(std::string_view numbered) {
  if (numbered.size() < 2 || numbered.back() < '1' || numbered.back() > '5') return std::string(numbered);
  const int tone = numbered.back() - '0';
  const std::string_view base = numbered.substr(0, numbered.size() - 1);
  for (const char c : base) {
    // Any byte outside a..z returns the input whole, and every byte of a non-ASCII letter counts
    // as outside.
    if (c < 'a' || c > 'z') return std::string(numbered);
  }
  // The mark goes on a or e; on the o of "ou"; otherwise on the last vowel.
  std::size_t at = base.find('a');
  if (at == std::string_view::npos) at = base.find('e');
  if (at == std::string_view::npos) at = base.find("ou");
  if (at == std::string_view::npos) at = base.find_last_of("iouv");
  static constexpr std::string_view vowels = "aeiouv";
  static constexpr const char* marks[6][4] = {{"ā", "á", "ǎ", "à"}, {"ē", "é", "ě", "è"},
                                              {"ī", "í", "ǐ", "ì"}, {"ō", "ó", "ǒ", "ò"},
                                              {"ū", "ú", "ǔ", "ù"}, {"ǖ", "ǘ", "ǚ", "ǜ"}};
  std::string out;
  for (std::size_t k = 0; k < base.size(); ++k) {
    const char c = base[k];
    const auto row = vowels.find(c);
    // Tone 5 is neutral and gets no mark. If no vowel was found, at stays npos and nothing is
    // marked. A marked v takes the last row, which is ü with its tone.
    if (k == at && tone != 5 && row != std::string_view::npos) {
      out += marks[row][tone - 1];
    } else if (c == 'v') {
      out += "ü";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kantova::text
