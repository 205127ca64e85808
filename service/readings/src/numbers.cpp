/*
 * Turns a number found in running text into spoken syllables, Mandarin pinyin or Cantonese
 * Jyutping with tone digits, taken from one per-language word table. read_number works on an
 * ASCII-folded copy of the text from the number on and takes any currency sign or minus first. It
 * then tries dates, dashed phone numbers, clock times, thousands separators, fractions and
 * decimals in that order, the first match returning at once. Otherwise it picks a digit-by-digit,
 * 两 or cardinal reading and adds ranges and units. cardinal splits digits into groups of four,
 * each read by section, and the folded length is mapped back to bytes of the original.
 */
#include "kantova/readings/numbers.hpp"

#include <algorithm>
#include <array>

#include "kantova/utf8.hpp"

namespace kantova::readings {

namespace {

using Syllables = std::vector<std::string>;

// The syllables one language uses for numbers; digits is indexed by the digit's value.
struct Words {
  std::array<const char*, 10> digits;
  const char* one_in_phone;
  const char* two_counted;  // 两 / 兩 before a measure word or a large unit
  const char* ten;
  const char* hundred;
  const char* thousand;
  const char* ten_thousand;
  const char* hundred_million;
  const char* point;
  const char* percent[3];    // 百分之
  const char* per_mille[3];  // 千分之
  const char* fraction[2];   // 分之
  const char* minus;
  const char* to;    // ranges
  const char* hour;  // 点 of a clock time
  const char* minute;
  const char* year;
  const char* month;
  const char* day;
};

constexpr Words mandarin_words{{"ling2", "yi1", "er4", "san1", "si4", "wu3", "liu4", "qi1", "ba1", "jiu3"},
                               "yao1",
                               "liang3",
                               "shi2",
                               "bai3",
                               "qian1",
                               "wan4",
                               "yi4",
                               "dian3",
                               {"bai3", "fen1", "zhi1"},
                               {"qian1", "fen1", "zhi1"},
                               {"fen1", "zhi1"},
                               "fu4",
                               "dao4",
                               "dian3",
                               "fen1",
                               "nian2",
                               "yue4",
                               "ri4"};

constexpr Words cantonese_words{
    {"ling4", "jat1", "ji6", "saam1", "sei3", "ng5", "luk6", "cat1", "baat3", "gau2"},
    "jat1",
    "loeng5",
    "sap6",
    "baak3",
    "cin1",
    "maan6",
    "jik1",
    "dim2",
    {"baak3", "fan6", "zi1"},
    {"cin1", "fan6", "zi1"},
    {"fan6", "zi1"},
    "fu6",
    "dou3",
    "dim2",
    "fan1",
    "nin4",
    "jyut6",
    "jat6"};

// Every language other than Mandarin gets the Cantonese table.
const Words& words_for(Language language) {
  return language == Language::mandarin ? mandarin_words : cantonese_words;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_latin(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Fullwidth digits and signs count as their ASCII forms. source_end[k]: the byte of the
// original just past the character that folded byte k came from.
std::string ascii_folded(std::string_view text, std::vector<std::size_t>& source_end) {
  std::string out;
  // Fullwidth U+FF01 to U+FF5E map onto ASCII 0x21 to 0x7E by a fixed offset, so '１' becomes '1'.
  // source_end gets one entry per output byte, so a kept multibyte character repeats its end once
  // per byte. For example, "１2" folds to "12" with source_end {3, 4}.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = utf8::next(text, i);
    if (cp >= 0xFF01 && cp <= 0xFF5E) {
      out.push_back(static_cast<char>(cp - 0xFF01 + 0x21));
    } else {
      utf8::append(out, cp);
    }
    while (source_end.size() < out.size()) source_end.push_back(i);
  }
  return out;
}

// Two groups of four digits with one blank between them: a local phone number (6123 4567).
bool four_and_four(std::string_view original, std::size_t at, std::string_view text, std::size_t start,
                   std::size_t end) {
  // True when four digits start at s in the folded text and no further digit follows them.
  auto four_at = [&](std::size_t s) {
    if (s + 4 > text.size()) return false;
    for (std::size_t k = s; k < s + 4; ++k)
      if (!is_digit(text[k])) return false;
    return s + 4 == text.size() || !is_digit(text[s + 4]);
  };
  if (end - start != 4) return false;
  // Either this run is followed by a blank and exactly four more digits, or the original has
  // exactly four digits and a blank right before at. The second check reads the original, because
  // the folded text starts at at.
  if (end + 5 <= text.size() && text[end] == ' ' && four_at(end + 1)) return true;
  if (at < 5 || original[at - 1] != ' ') return false;
  for (std::size_t k = at - 5; k < at - 1; ++k)
    if (!is_digit(original[k])) return false;
  // at == 5 means those four digits begin the text; otherwise a digit before them would make the
  // run longer than four.
  return at == 5 || !is_digit(original[at - 6]);
}

// Words just before a number that make it a string of digits (phone numbers, codes).
bool follows_digit_words(std::string_view text, std::size_t at) {
  static constexpr std::string_view keys[] = {"電話", "电话", "號碼",   "号码",   "手機", "手机", "熱線",
                                              "热线", "分機", "分机",   "編號",   "编号", "單號", "单号",
                                              "密碼", "密码", "驗證碼", "验证码", "賬號", "账号", "帳號",
                                              "房間", "房间", "車牌",   "车牌"};
  // These only just before the number: 打119, 門牌號是302.
  static constexpr std::string_view near_keys[] = {"號", "号", "打", "撥", "拨"};
  // Looks back 30 bytes, about ten CJK characters at three bytes each in UTF-8. The window may
  // start inside a character, but find only matches whole keys.
  const std::size_t from = at > 30 ? at - 30 : 0;
  const auto window = text.substr(from, at - from);
  for (auto k : keys) {
    if (window.find(k) != std::string_view::npos) return true;
  }
  // Six bytes reach back two CJK characters, so 打119 counts but a 打 further back does not.
  const std::size_t near_from = at > 6 ? at - 6 : 0;
  const auto near = text.substr(near_from, at - near_from);
  for (auto k : near_keys) {
    if (near.find(k) != std::string_view::npos) return true;
  }
  return false;
}

bool starts_with_at(std::string_view s, std::size_t at, std::string_view what) {
  return s.substr(at, what.size()) == what;
}

// The code point starting at byte at, or 0.
char32_t code_point_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  return utf8::next(s, at);
}

char32_t code_point_before(std::string_view s, std::size_t at) { return utf8::previous(s, at); }

// Measure words after which a lone 2 is 两 / 兩.
bool is_measure_word(char32_t cp) {
  static constexpr std::u32string_view list =
      U"个個位本张張只隻件次条條天年岁歲块塊杯份部台臺辆輛家间間种種样樣双雙对對斤元毛角分秒层層节節首套碗瓶"
      U"座场場顿頓口名届屆倍周週"
      U"度篇封张把支枝架片句声聲滴颗顆粒张头頭匹棵幅台趟遍回步页頁章课課小钟鐘公米克升成点點";
  // A code point of 0 means there is no next character, and it never counts as a measure word.
  return cp != 0 && list.find(cp) != std::u32string_view::npos;
}

// One 4-digit section, e.g. "0305" -> 三百零五 (leading zeros dropped by the caller's rule).
void section(const Words& w, Language language, std::string_view four, bool leading, Syllables& out) {
  // A section of fewer than four digits is right-aligned by offset so each digit meets its unit.
  // pending_zero makes a run of inner zeros produce one 零 before the next nonzero digit, while
  // trailing zeros say nothing. For example, "0305" not leading gives san1 bai3 ling2 wu3; the
  // caller adds the 零 for the leading zero.
  const char* units[4] = {w.thousand, w.hundred, w.ten, nullptr};
  bool pending_zero = false;
  bool said = false;
  const std::size_t offset = 4 - four.size();
  for (std::size_t k = 0; k < four.size(); ++k) {
    const int d = four[k] - '0';
    const std::size_t pos = k + offset;
    if (d == 0) {
      pending_zero = said;  // a gap before the first digit is the caller's
      continue;
    }
    if (pending_zero) out.push_back(w.digits[0]);
    pending_zero = false;
    const char* unit = units[pos];
    // For example, "15" at the head gives shi2 wu3.
    if (pos == 2 && d == 1 && leading && !said) {
      out.push_back(w.ten);  // 十五, not 一十五
    } else {
      // 两千 wherever it stands (一万两千), 两百 only at the head (一千二百).
      if (d == 2 && (pos == 0 || (pos == 1 && leading && !said))) {
        out.push_back(w.two_counted);
      } else if (d == 1 && language == Language::mandarin && (pos == 0 || pos == 1)) {
        out.push_back("yi4");  // 一百, 一千
      } else {
        out.push_back(w.digits[d]);
      }
      if (unit) out.push_back(unit);
    }
    said = true;
  }
}

// Only called for Mandarin on a section that produced one syllable. A unit ending in tone 4 (wan4,
// yi4) gives yi2, any other gives yi4: "10000" reads yi2 wan4.
void apply_one_before(Syllables& out, std::size_t index, const char* unit) {
  // 一 before 万 / 亿 (fourth tone) is second tone; before the others it was set already.
  if (index < out.size() && (out[index] == "yi1" || out[index] == "yi4")) {
    out[index] = std::string(unit).back() == '4' ? "yi2" : "yi4";
  }
}

// At least one character is kept, so "000" becomes "0".
std::string_view trim_zeros(std::string_view s) {
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  return s;
}

}  // namespace

// Non-digits are skipped, so "138-1234" reads only its digits. With phone set, 1 is said as
// one_in_phone (yao1 in Mandarin).
std::vector<std::string> digit_by_digit(Language language, std::string_view digits, bool phone) {
  const auto& w = words_for(language);
  Syllables out;
  for (char c : digits) {
    if (!is_digit(c)) continue;
    out.push_back(c == '1' && phone ? w.one_in_phone : w.digits[c - '0']);
  }
  return out;
}

std::vector<std::string> cardinal(Language language, std::string_view digits) {
  const auto& w = words_for(language);
  digits = trim_zeros(digits);
  // Group levels reach only 万亿, four groups of four, so longer numbers are read digit by digit.
  if (digits.size() > 16) return digit_by_digit(language, digits, false);
  if (digits == "0") return {w.digits[0]};
  Syllables out;
  const char* big[4] = {nullptr, w.ten_thousand, w.hundred_million, nullptr};
  // The first group holds the leftover digits: "1234567" splits into "123" and "4567". level
  // counts groups from the right: 0 has no unit, 1 is 万, 2 is 亿, 3 is 万亿.
  const std::size_t groups = (digits.size() + 3) / 4;
  std::size_t first_len = digits.size() - (groups - 1) * 4;
  bool said = false;
  bool zero_gap = false;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t start = g == 0 ? 0 : first_len + (g - 1) * 4;
    const std::size_t len = g == 0 ? first_len : 4;
    const auto four = digits.substr(start, len);
    const std::size_t level = groups - 1 - g;
    // An all-zero group says nothing but, once something was said, asks for a 零 before the next
    // nonzero group.
    if (four.find_first_not_of('0') == std::string_view::npos) {
      zero_gap = said;
      continue;
    }
    // For example, "10005" gives yi2 wan4, then the group "0005" starts with 0 and adds ling2
    // before wu3.
    if (said && (zero_gap || four[0] == '0')) out.push_back(w.digits[0]);
    const std::size_t section_start = out.size();
    // Later groups keep their leading zeros so each digit stays at its position; only the head is
    // trimmed.
    section(w, language, said ? four : trim_zeros(four), !said, out);
    if (level == 3) {  // 万亿
      out.push_back(w.ten_thousand);
      out.push_back(w.hundred_million);
    } else if (big[level]) {
      // A lone 2 heading the number before 万 or 亿 becomes 两: "20000" reads liang3 wan4. At level 3
      // neither this nor the tone change is applied.
      if (out.size() == section_start + 1 && out[section_start] == w.digits[2] && !said) {
        out[section_start] = w.two_counted;  // 两万, 兩億
      }
      if (language == Language::mandarin && out.size() == section_start + 1)
        apply_one_before(out, section_start, big[level]);
      out.push_back(big[level]);
    }
    said = true;
    zero_gap = false;
  }
  return out;
}

std::optional<NumberReading> read_number(Language language, std::string_view original, std::size_t at) {
  const auto& w = words_for(language);
  const bool mandarin = language == Language::mandarin;
  // Work on an ASCII-folded copy of the rest of the text; map lengths back at the end.
  std::vector<std::size_t> source_end;
  const std::string text = ascii_folded(original.substr(at), source_end);
  // Converts a folded length to original bytes relative to at: for "１2", length 2 maps to
  // source_end[1] = 4.
  auto original_length = [&](std::size_t folded) { return folded == 0 ? 0 : source_end[folded - 1]; };
  const char32_t before = code_point_before(original, at);

  std::size_t i = 0;
  Syllables currency_after;
  Syllables sign;
  // Currency before the number.
  struct Currency {
    std::string_view sign;
    Syllables mandarin, cantonese;
  };
  // A currency sign counts only when a digit follows it directly; its syllables are spoken after
  // the number, so "$5" reads wu3 mei3 yuan2.
  static const Currency currencies[] = {
      {"HK$", {"gang3", "yuan2"}, {"man1"}},     {"US$", {"mei3", "yuan2"}, {"mei5", "gam1"}},
      {"$", {"mei3", "yuan2"}, {"man1"}},        {"¥", {"yuan2"}, {"jyun4"}},
      {"€", {"ou1", "yuan2"}, {"au1", "jyun4"}}, {"£", {"ying1", "bang4"}, {"bong6"}},
  };
  for (const auto& c : currencies) {
    if (starts_with_at(text, 0, c.sign) && text.size() > c.sign.size() && is_digit(text[c.sign.size()])) {
      i = c.sign.size();
      currency_after = mandarin ? c.mandarin : c.cantonese;
      break;
    }
  }
  // A minus is read only when no currency matched and no ASCII letter or digit comes right before,
  // so the hyphen in "A-3" is not a minus.
  const bool word_before =
      before < 0x80 && (is_digit(static_cast<char>(before)) || is_latin(static_cast<char>(before)));
  if (i == 0 && text.size() >= 2 && text[0] == '-' && is_digit(text[1]) && !word_before) {
    sign.push_back(w.minus);
    i = 1;
  }
  if (i >= text.size() || !is_digit(text[i])) return std::nullopt;

  auto digits_from = [&](std::size_t from) {
    std::size_t k = from;
    while (k < text.size() && is_digit(text[k])) ++k;
    return k;
  };
  const std::size_t start = i;
  std::size_t end = digits_from(i);
  const std::string first(text.substr(start, end - start));
  const char32_t prev = before;
  // A number right after 第 is an ordinal, which blocks the 两 reading below.
  const bool after_ordinal = prev == U'第';

  NumberReading result;
  // Puts the sign first, then the number, then any currency. The length covers everything consumed
  // in the folded text, mapped back to original bytes.
  auto finish = [&](std::size_t folded_end, Syllables spoken) {
    result.readings = sign;
    result.readings.insert(result.readings.end(), spoken.begin(), spoken.end());
    result.readings.insert(result.readings.end(), currency_after.begin(), currency_after.end());
    result.length = original_length(folded_end);
    return result;
  };

  // Dates written 2024-03-15 or 2024/3/15.
  if (first.size() == 4 && end < text.size() && (text[end] == '-' || text[end] == '/')) {
    const char sep = text[end];
    const std::size_t m_end = digits_from(end + 1);
    if (m_end > end + 1 && m_end - end - 1 <= 2 && m_end < text.size() && text[m_end] == sep) {
      const std::size_t d_end = digits_from(m_end + 1);
      const int month = std::stoi(std::string(text.substr(end + 1, m_end - end - 1)));
      const int day = d_end > m_end + 1 && d_end - m_end - 1 <= 2
                          ? std::stoi(std::string(text.substr(m_end + 1, d_end - m_end - 1)))
                          : 0;
      if (month >= 1 && month <= 12 && day >= 1 && day <= 31) {
        Syllables s = digit_by_digit(language, first, false);
        s.push_back(w.year);
        for (auto& x : cardinal(language, std::to_string(month))) s.push_back(x);
        s.push_back(w.month);
        for (auto& x : cardinal(language, std::to_string(day))) s.push_back(x);
        s.push_back(w.day);
        return finish(d_end, s);
      }
    }
  }
  // Phone numbers with separators: 010-12345678, 138-1234-5678, 852 1234 5678 is left to blanks.
  if (end < text.size() && text[end] == '-' && first.size() >= 3) {
    std::size_t k = end;
    std::size_t total = first.size();
    while (k < text.size() && text[k] == '-' && k + 1 < text.size() && is_digit(text[k + 1])) {
      const std::size_t e = digits_from(k + 1);
      total += e - k - 1;
      k = e;
    }
    // At least seven digits in all are needed, so "123-45" falls through and is later read as the
    // range san1 bai3 … dao4 si4 shi2 wu3.
    if (total >= 7 && k > end)
      return finish(k, digit_by_digit(language, text.substr(start, k - start), true));
  }
  // Clock times: 14:30, 9:05.
  if (end < text.size() && text[end] == ':' && first.size() <= 2 && end + 3 <= text.size() &&
      is_digit(text[end + 1]) && is_digit(text[end + 2]) &&
      (end + 3 == text.size() || !is_digit(text[end + 3]))) {
    const int hour = std::stoi(first);
    const int minute = std::stoi(std::string(text.substr(end + 1, 2)));
    if (hour <= 24 && minute < 60) {
      Syllables s = hour == 2 ? Syllables{w.two_counted} : cardinal(language, first);
      s.push_back(w.hour);
      if (minute > 0) {
        if (minute < 10) s.push_back(w.digits[0]);
        for (auto& x : cardinal(language, std::to_string(minute))) s.push_back(x);
      }
      return finish(end + 3, s);
    }
  }
  // Thousands separators: 1,234,567.
  std::string integer = first;
  // Each group after a comma must be exactly three digits, so "1,23" keeps the integer at 1 and
  // stops before the comma.
  if (first.size() <= 3 && end < text.size() && text[end] == ',') {
    std::size_t k = end;
    std::string joined = first;
    while (k + 4 <= text.size() && text[k] == ',' && is_digit(text[k + 1]) && is_digit(text[k + 2]) &&
           is_digit(text[k + 3]) && (k + 4 == text.size() || !is_digit(text[k + 4]))) {
      joined += text.substr(k + 1, 3);
      k += 4;
    }
    if (k > end) {
      integer = joined;
      end = k;
    }
  }
  // Fractions: 3/4 -> 四分之三.
  if (end + 1 < text.size() && text[end] == '/' && is_digit(text[end + 1]) && integer.size() <= 4) {
    const std::size_t d_end = digits_from(end + 1);
    const auto denominator = text.substr(end + 1, d_end - end - 1);
    if (denominator.size() <= 4 && trim_zeros(denominator) != "0") {
      Syllables s = cardinal(language, denominator);
      s.insert(s.end(), w.fraction, w.fraction + 2);
      for (auto& x : cardinal(language, integer)) s.push_back(x);
      return finish(d_end, s);
    }
  }
  // Decimals.
  Syllables fraction_part;
  // Digits after the point are read one by one: "3.14" reads san1 dian3 yi1 si4.
  if (end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1])) {
    const std::size_t f_end = digits_from(end + 1);
    fraction_part.push_back(w.point);
    for (auto& x : digit_by_digit(language, text.substr(end + 1, f_end - end - 1), false))
      fraction_part.push_back(x);
    end = f_end;
  }
  const std::string_view rest = std::string_view(text).substr(end);
  const char32_t next = code_point_at(text, end);

  Syllables spoken;
  // The 年 itself is not consumed; only the four digits are read one by one.
  const bool is_year = fraction_part.empty() && integer.size() == 4 && next == U'年';
  // Strings with a decimal part or thousands separators are never read as digit strings. Otherwise
  // these count: over 12 digits, 11 digits starting with 1, a leading 0, three or more digits
  // after a digit word with no currency, or a four-and-four group. is_year is tested first and
  // wins.
  const bool long_string =
      fraction_part.empty() && integer == first &&
      (integer.size() > 12 || (integer.size() == 11 && integer[0] == '1') ||
       (integer.size() >= 2 && integer[0] == '0') ||
       (integer.size() >= 3 && currency_after.empty() && follows_digit_words(original, at)) ||
       four_and_four(original, at, text, start, end));
  if (is_year) {
    spoken = digit_by_digit(language, integer, false);
  } else if (long_string) {
    spoken = digit_by_digit(language, integer, true);
  } else if (integer == "2" && fraction_part.empty() && !after_ordinal && is_measure_word(next) &&
             currency_after.empty()) {
    spoken = {w.two_counted};
  } else {
    spoken = cardinal(language, integer);
  }
  spoken.insert(spoken.end(), fraction_part.begin(), fraction_part.end());

  // Ranges: 3-5, 3~5, 10～20 (the second number ends the group; a unit after it belongs to both).
  if (!rest.empty() && (rest[0] == '~' || rest[0] == '-') && rest.size() > 1 && is_digit(rest[1]) &&
      currency_after.empty()) {
    const std::size_t r_end = digits_from(end + 1);
    if (r_end - end - 1 <= 6) {
      spoken.push_back(w.to);
      const auto second = text.substr(end + 1, r_end - end - 1);
      for (auto& x : cardinal(language, second)) spoken.push_back(x);
      end = r_end;
    }
  } else if (starts_with_at(text, end, "〜") || starts_with_at(text, end, "–") ||
             starts_with_at(text, end, "—")) {
    // Each of these three marks is three bytes in UTF-8.
    const std::size_t dash = starts_with_at(text, end, "〜") ? 3 : 3;
    if (end + dash < text.size() && is_digit(text[end + dash])) {
      const std::size_t r_end = digits_from(end + dash);
      spoken.push_back(w.to);
      for (auto& x : cardinal(language, text.substr(end + dash, r_end - end - dash))) spoken.push_back(x);
      end = r_end;
    }
  }

  // Percent and units read with the number.
  struct Unit {
    std::string_view mark;
    Syllables mandarin, cantonese;
    bool before;  // said before the number (百分之)
  };
  static const Unit units[] = {
      {"%", {"bai3", "fen1", "zhi1"}, {"baak3", "fan6", "zi1"}, true},
      {"‰", {"qian1", "fen1", "zhi1"}, {"cin1", "fan6", "zi1"}, true},
      {"℃", {"she4", "shi4", "du4"}, {"dou6"}, false},
      {"°C", {"she4", "shi4", "du4"}, {"dou6"}, false},
      {"°F", {"hua2", "shi4", "du4"}, {"waa4", "si6", "dou6"}, false},
      {"°", {"du4"}, {"dou6"}, false},
      {"km", {"gong1", "li3"}, {"gung1", "lei5"}, false},
      {"kg", {"gong1", "jin1"}, {"gung1", "gan1"}, false},
      {"cm", {"li2", "mi3"}, {"lei4", "mai5"}, false},
      {"mm", {"hao2", "mi3"}, {"hou4", "mai5"}, false},
      {"ml", {"hao2", "sheng1"}, {"hou4", "sing1"}, false},
      {"mL", {"hao2", "sheng1"}, {"hou4", "sing1"}, false},
      {"m²", {"ping2", "fang1", "mi3"}, {"ping4", "fong1", "mai5"}, false},
      {"m", {"mi3"}, {"mai5"}, false},
      {"g", {"ke4"}, {"gaak3"}, false},
      {"L", {"sheng1"}, {"sing1"}, false},
  };
  // Marks are tried in table order and the first match wins, so "°C" and "m²" are listed before
  // "°" and "m". A unit marked as said before the number goes ahead of any range, and the sign
  // still comes first: "-5%" reads fu4 bai3 fen1 zhi1 wu3.
  for (const auto& u : units) {
    if (!starts_with_at(text, end, u.mark)) continue;
    const std::size_t after = end + u.mark.size();
    if (after < text.size() && is_latin(text[after])) continue;  // "5mins", "3GB": not a unit
    const auto& said = mandarin ? u.mandarin : u.cantonese;
    if (u.before) {
      spoken.insert(spoken.begin(), said.begin(), said.end());
    } else {
      spoken.insert(spoken.end(), said.begin(), said.end());
    }
    end = after;
    break;
  }
  return finish(end, spoken);
}

}  // namespace kantova::readings
