#include "kantova/service/sentence_split.hpp"

#include <algorithm>
#include <string>

#include "kantova/utf8.hpp"

namespace kantova::service {

namespace {

// Past this many characters a sentence ends at its next comma, and past the second at the
// latest blank or cut point: a piece never runs on for more than half a minute or so.
constexpr std::size_t comma_after = 40;
constexpr std::size_t cut_after = 120;

bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

using utf8::is_blank;

// Letters and digits in their ASCII and full-width forms: a dot or comma between them belongs to
// a number or an abbreviation (3.14, 1,000, e.g.).
bool is_latin(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A) ||
         (c >= 0xC0 && c <= 0x24F);
}

bool ends_sentence(char32_t c, char32_t next) {
  switch (c) {
    case U'。':
    case U'｡':
    case U'︒':
    case U'！':
    case U'!':
    case U'﹗':
    case U'？':
    case U'?':
    case U'﹖':
    case U'；':
    case U';':
    case U'﹔':
    case U'…':
    case U'⋯':
    case U'‥': return true;
    case U'.':
    case U'．':
    case U'﹒': return !is_latin(next);
    default: return false;
  }
}

bool is_comma(char32_t c, char32_t next) {
  switch (c) {
    case U'，':
    case U'、':
    case U'､':
    case U'﹐':
    case U'﹑':
    case U'：':
    case U'﹕': return true;
    case U',':
    case U':': return !is_latin(next);
    default: return false;
  }
}

bool is_closer(char32_t c) {
  switch (c) {
    case U'」':
    case U'』':
    case U'”':
    case U'’':
    case U'"':
    case U'\'':
    case U'）':
    case U')':
    case U'》':
    case U'〉':
    case U']':
    case U'］':
    case U'】':
    case U'〕':
    case U'〗':
    case U'｣':
    case U'﹂':
    case U'﹄':
    case U'＂':
    case U'＇':
    case U'»':
    case U'›': return true;
    default: return false;
  }
}

}  // namespace

bool is_opening_mark(char32_t c, char32_t before) {
  switch (c) {
    case U'「':
    case U'『':
    case U'“':
    case U'‘':
    case U'（':
    case U'(':
    case U'《':
    case U'〈':
    case U'[':
    case U'［':
    case U'【':
    case U'〔':
    case U'〖':
    case U'｢':
    case U'﹁':
    case U'﹃':
    case U'«':
    case U'‹': return true;
    case U'"':
    case U'\'':
    case U'＂':
    case U'＇': return before == 0 || is_blank(before) || is_opening_mark(before, ' ');
    default: return false;
  }
}

std::vector<TextSpan> split_sentences(std::string_view utf8_text, std::span<const std::size_t> cut_points) {
  std::u32string cps;
  for (std::size_t i = 0; i < utf8_text.size();) cps.push_back(utf8::next(utf8_text, i));
  const std::size_t n = cps.size();
  const auto at = [&](std::size_t i) { return i < n ? cps[i] : char32_t{0}; };

  std::vector<TextSpan> out;
  std::size_t start = 0;
  const auto end_at = [&](std::size_t end) {
    while (end < n && is_blank(cps[end])) ++end;
    out.push_back({start, end});
    start = end;
    return end;
  };
  // Where a piece that runs on may be cut: after a blank, or at a cut point.
  const auto may_cut = [&](std::size_t p) {
    return (p > 0 && is_blank(cps[p - 1]) && !is_blank(cps[p])) ||
           std::binary_search(cut_points.begin(), cut_points.end(), p);
  };

  for (std::size_t i = 0; i < n;) {
    const char32_t c = cps[i];
    if (is_line_break(c)) {
      i = end_at(i + 1);
    } else if (ends_sentence(c, at(i + 1))) {
      std::size_t j = i + 1;
      while (j < n && ends_sentence(cps[j], at(j + 1))) ++j;
      while (j < n && is_closer(cps[j])) ++j;
      i = end_at(j);
    } else if (i + 1 - start > comma_after && is_comma(c, at(i + 1))) {
      i = end_at(i + 1);
    } else if (i - start >= cut_after) {
      std::size_t p = i;
      while (p > start + comma_after && !may_cut(p)) --p;
      if (!may_cut(p)) p = i;
      out.push_back({start, p});
      start = i = p;
    } else {
      ++i;
    }
  }
  if (start < n) out.push_back({start, n});
  return out;
}

}  // namespace kantova::service
