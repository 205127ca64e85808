/*
 * Finds bracketed marks in UTF-8 text: a pause given in seconds, or a voice choice by name, each
 * opened by a Simplified or Traditional Chinese word or its English one. find_marks decodes the
 * text to code points and hands each "[" to read_mark, which drives a Reader through the mark;
 * when no mark parses, the "[" stays as plain text. Each mark's span is replaced by one space per
 * code point, so code-point positions in the returned text match those recorded in the marks.
 */
#include "kantova/service/text_marks.hpp"

#include <optional>

#include "kantova/utf8.hpp"
#include "kantova/voices.hpp"

namespace kantova::service {

namespace {

bool is_mark_blank(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000; }

// Reads one mark from the code points starting at `at` (just past its "["); the code point after
// its "]" on success.
class Reader {
 public:
  Reader(const std::u32string& cps, std::size_t at) : cps_(cps), at_(at) {}

  void blanks() {
    while (at_ < cps_.size() && is_mark_blank(cps_[at_])) ++at_;
  }
  // Matches w at the cursor and moves past it only on success, so callers can try alternatives in
  // turn; folding touches only ASCII capitals in the input, so w must be lowercase.
  bool word(std::u32string_view w, bool ascii_any_case) {
    if (cps_.size() - at_ < w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      char32_t c = cps_[at_ + i];
      if (ascii_any_case && c >= 'A' && c <= 'Z') c += 'a' - 'A';
      if (c != w[i]) return false;
    }
    at_ += w.size();
    return true;
  }
  // Seconds with up to three decimals, as milliseconds.
  std::optional<std::uint32_t> seconds() {
    std::uint64_t whole = 0;
    std::size_t digits = 0;
    // At most six whole digits are read; a seventh is left unread and then fails the unit check.
    // Fraction digits add digit times 100, 10, then 1, so "1.25" gives 1000 + 200 + 50 = 1250 ms,
    // while a fourth place or a bare "." fails.
    for (; at_ < cps_.size() && cps_[at_] >= '0' && cps_[at_] <= '9' && digits < 6; ++at_, ++digits)
      whole = whole * 10 + (cps_[at_] - '0');
    if (digits == 0) return std::nullopt;
    std::uint64_t ms = whole * 1000;
    if (at_ < cps_.size() && cps_[at_] == '.') {
      ++at_;
      std::uint64_t scale = 100;
      std::size_t places = 0;
      for (; at_ < cps_.size() && cps_[at_] >= '0' && cps_[at_] <= '9'; ++at_, ++places, scale /= 10) {
        if (places == 3) return std::nullopt;
        ms += (cps_[at_] - '0') * scale;
      }
      if (places == 0) return std::nullopt;
    }
    if (ms > max_pause_ms) return std::nullopt;
    return static_cast<std::uint32_t>(ms);
  }
  // Everything up to the closing bracket, without blanks at its end.
  std::optional<std::string> name() {
    std::string out;
    std::size_t end = at_;
    // Stops after 16 code points, so a longer name without blanks leaves close() facing a code
    // point that is not "]", and the mark fails.
    while (end < cps_.size() && cps_[end] != ']' && cps_[end] != '[' && cps_[end] != '\n' && end - at_ < 16)
      ++end;
    std::size_t last = end;
    while (last > at_ && is_mark_blank(cps_[last - 1])) --last;
    for (std::size_t i = at_; i < last; ++i) utf8::append(out, cps_[i]);
    at_ = last;
    return out;
  }
  bool close() {
    blanks();
    if (at_ >= cps_.size() || cps_[at_] != ']') return false;
    ++at_;
    return true;
  }
  std::size_t at() const { return at_; }

 private:
  const std::u32string& cps_;
  std::size_t at_;
};

std::optional<TextMark> read_mark(const std::u32string& cps, std::size_t open) {
  Reader r(cps, open + 1);
  r.blanks();
  TextMark mark;
  // from is the index of the "[" and to is the index just past the "]", both counted in code
  // points.
  mark.from = open;
  if (r.word(U"停顿", false) || r.word(U"停頓", false) || r.word(U"pause", true)) {
    r.blanks();
    const auto ms = r.seconds();
    if (!ms) return std::nullopt;
    r.blanks();
    if (!r.word(U"秒", false) && !r.word(U"s", true)) return std::nullopt;
    if (!r.close()) return std::nullopt;
    mark.kind = TextMark::Kind::pause;
    mark.pause_ms = *ms;
  } else if (r.word(U"声音", false) || r.word(U"聲音", false) || r.word(U"voice", true)) {
    r.blanks();
    auto name = r.name();
    // Clients send the text in Traditional characters, the names with it.
    if (name)
      for (std::size_t at; (at = name->find("聲")) != std::string::npos;) name->replace(at, 3, "声");
    const auto index = name ? protocol::voice_index(*name) : std::nullopt;
    if (!index || !r.close()) return std::nullopt;
    mark.kind = TextMark::Kind::voice;
    mark.voice = *index;
  } else {
    return std::nullopt;
  }
  mark.to = r.at();
  return mark;
}

}  // namespace

std::uint64_t MarkedText::pause_ms() const {
  std::uint64_t total = 0;
  for (const auto& m : marks) total += m.pause_ms;
  return total;
}

MarkedText find_marks(std::string_view utf8_text) {
  MarkedText out;
  // Text with no "[" is copied as it is, without being decoded.
  if (utf8_text.find('[') == std::string_view::npos) {
    out.text = std::string(utf8_text);
    return out;
  }
  std::u32string cps;
  for (std::size_t i = 0; i < utf8_text.size();) cps.push_back(utf8::next(utf8_text, i));
  for (std::size_t i = 0; i < cps.size();) {
    if (cps[i] == '[') {
      if (const auto mark = read_mark(cps, i)) {
        out.marks.push_back(*mark);
        out.text.append(mark->to - mark->from, ' ');
        i = mark->to;
        continue;
      }
    }
    utf8::append(out.text, cps[i]);
    ++i;
  }
  return out;
}

}  // namespace kantova::service
