#include "kantova/readings/front_end.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

#include "kantova/readings/context_model.hpp"
#include "mandarin_rules.hpp"
#include "kantova/readings/numbers.hpp"
#include "kantova/readings/user_dictionary.hpp"
#include "kantova/utf8.hpp"

namespace kantova::readings {

namespace {

// Costs are -ln(probability); a character the data cannot read at all costs more than any word.
constexpr double unknown_cost = 40.0;

bool is_han(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x20000 && cp <= 0x3FFFF) || cp == 0x3007;
}

bool is_latin_letter(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= 0xFF21 && cp <= 0xFF3A) ||
         (cp >= 0xFF41 && cp <= 0xFF5A) || (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7);
}

bool is_digit(char32_t cp) { return (cp >= '0' && cp <= '9') || (cp >= 0xFF10 && cp <= 0xFF19); }

// Characters that may open a number: a digit, a sign or a currency sign.
bool may_start_number(char32_t cp) {
  return is_digit(cp) || cp == '-' || cp == 0xFF0D || cp == '$' || cp == 0xFF04 || cp == 0xA5 ||
         cp == 0xFFE5 || cp == 0x20AC || cp == 0xA3 || cp == 'H' || cp == 'U';
}

struct Walk {
  std::string_view text;
  std::vector<std::size_t> offsets;  // byte offset of each code point, plus the end
  std::vector<char32_t> cps;
};

Walk walk(std::string_view text) {
  Walk w{text, {}, {}};
  for (std::size_t i = 0; i < text.size();) {
    w.offsets.push_back(i);
    w.cps.push_back(utf8::next(text, i));
  }
  w.offsets.push_back(text.size());
  return w;
}

std::vector<std::string> split_syllables(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string x; in >> x;) out.push_back(x);
  return out;
}

// Cantonese: 呢 before a measure word or a number is the demonstrative ni1 (呢個, 呢本書, 呢兩日).
void cantonese_rules(std::vector<Segment>& segments) {
  static constexpr std::u32string_view measure =
      U"個个本張张隻只件次條条位間间度啲種种樣样份對对部架套首排陣阵班輪轮場场棵枝支杯碗盒包單单兩两一幾几日"
      U"年";
  std::string* pending_reading = nullptr;
  for (auto& seg : segments) {
    if (seg.kind != Segment::Kind::words) {
      pending_reading = nullptr;
      continue;
    }
    const auto w = walk(seg.text);
    if (w.cps.size() != seg.readings.size()) {
      pending_reading = nullptr;
      continue;
    }
    for (std::size_t k = 0; k < w.cps.size(); ++k) {
      if (pending_reading && measure.find(w.cps[k]) != std::u32string_view::npos) *pending_reading = "ni1";
      pending_reading = w.cps[k] == U'呢' ? &seg.readings[k] : nullptr;
    }
  }
}

}  // namespace

FrontEnd::FrontEnd(const Lexicon& lexicon, std::filesystem::path dictionary_dir, Log log)
    : lexicon_(lexicon) {
  if (!dictionary_dir.empty()) {
    user_[0] = std::make_unique<UserDictionary>(dictionary_dir / "readings-mandarin.txt", false, log);
    user_[1] = std::make_unique<UserDictionary>(dictionary_dir / "readings-cantonese.txt", true, log);
  }
}

FrontEnd::~FrontEnd() = default;

std::filesystem::path FrontEnd::dictionary_file(Language language) const {
  const auto& u = user_[index_of(language)];
  return u ? u->file() : std::filesystem::path();
}

std::vector<Segment> FrontEnd::segments(Language language, std::string_view text) const {
  auto out = word_segments(language, text);
  apply_context_model(lexicon_, language, out);
  if (language == Language::mandarin)
    mandarin_rules(out);
  else
    cantonese_rules(out);
  return out;
}

std::string FrontEnd::readings_version() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = std::to_string(code_version) + "-";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(lexicon_.digest() >> shift) & 0xF]);
  return out;
}

std::vector<Segment> FrontEnd::word_segments(Language language, std::string_view text) const {
  std::vector<Segment> out;
  const auto w = walk(text);
  const std::size_t n = w.cps.size();
  std::shared_ptr<const UserDictionary::Entries> user;
  std::size_t user_max_chars = 0;
  if (const auto& u = user_[index_of(language)]) {
    user = u->current();
    user_max_chars = user->longest_word_chars;
  }
  auto bytes = [&](std::size_t from, std::size_t to) {
    return text.substr(w.offsets[from], w.offsets[to] - w.offsets[from]);
  };
  // The user's longest word starting at character i, as its length in characters.
  auto user_match = [&](std::size_t i) -> std::size_t {
    if (!user || user->empty()) return 0;
    for (std::size_t len = std::min(user_max_chars, n - i); len > 0; --len) {
      if (user->find(bytes(i, i + len)) != user->end()) return len;
    }
    return 0;
  };
  auto char_at_byte = [&](std::size_t byte) {
    return static_cast<std::size_t>(std::lower_bound(w.offsets.begin(), w.offsets.end(), byte) -
                                    w.offsets.begin());
  };
  const std::size_t max_chars = lexicon_.max_word_chars(language);

  auto push_silent = [&](std::size_t from, std::size_t to) {
    if (from == to) return;
    if (!out.empty() && out.back().kind == Segment::Kind::silent) {
      out.back().text += bytes(from, to);
    } else {
      out.push_back({std::string(bytes(from, to)), Segment::Kind::silent, {}, false});
    }
  };

  // Best path over the words of a run of Han characters.
  auto read_han = [&](std::size_t from, std::size_t to) {
    const std::size_t len = to - from;
    std::vector<double> best(len + 1, std::numeric_limits<double>::infinity());
    std::vector<std::size_t> back(len + 1, 0);
    best[0] = 0;
    for (std::size_t i = 0; i < len; ++i) {
      if (best[i] == std::numeric_limits<double>::infinity()) continue;
      for (std::size_t l = 1; l <= max_chars && i + l <= len; ++l) {
        const auto hit = lexicon_.find(language, bytes(from + i, from + i + l));
        double cost;
        if (hit)
          cost = hit->cost;
        else if (l == 1)
          cost = unknown_cost;
        else
          continue;
        if (best[i] + cost < best[i + l]) {
          best[i + l] = best[i] + cost;
          back[i + l] = i;
        }
      }
    }
    std::vector<Segment> words;
    for (std::size_t k = len; k > 0; k = back[k]) {
      const auto word = bytes(from + back[k], from + k);
      Segment seg{std::string(word), Segment::Kind::fallback, {}, false};
      if (const auto hit = lexicon_.find(language, word)) {
        seg.kind = Segment::Kind::words;
        seg.readings = split_syllables(hit->readings);
      }
      words.push_back(std::move(seg));
    }
    std::move(words.rbegin(), words.rend(), std::back_inserter(out));
  };

  std::size_t i = 0;
  std::size_t silent_from = 0;
  while (i < n) {
    if (const auto len = user_match(i)) {
      push_silent(silent_from, i);
      const auto word = bytes(i, i + len);
      out.push_back({std::string(word), Segment::Kind::words, user->find(word)->second, true});
      i += len;
      silent_from = i;
      continue;
    }
    const char32_t cp = w.cps[i];
    if (may_start_number(cp)) {
      if (auto number = read_number(language, text, w.offsets[i])) {
        push_silent(silent_from, i);
        const std::size_t end = char_at_byte(w.offsets[i] + number->length);
        out.push_back(
            {std::string(bytes(i, end)), Segment::Kind::number, std::move(number->readings), false});
        i = end;
        silent_from = i;
        continue;
      }
    }
    if (is_han(cp)) {
      push_silent(silent_from, i);
      std::size_t j = i + 1;
      while (j < n && is_han(w.cps[j]) && !user_match(j)) ++j;
      read_han(i, j);
      i = j;
      silent_from = i;
      continue;
    }
    if (is_latin_letter(cp)) {
      push_silent(silent_from, i);
      // Letters, with joiners inside a word: Wi-Fi, don't, U.S. Digits after letters are read
      // as numbers (iPhone 15, AB1234).
      std::size_t j = i + 1;
      while (j < n) {
        const char32_t c = w.cps[j];
        if (is_latin_letter(c)) {
          ++j;
        } else if ((c == '\'' || c == '-' || c == '.' || c == 0x2019) && j + 1 < n &&
                   is_latin_letter(w.cps[j + 1])) {
          j += 2;
        } else {
          break;
        }
      }
      out.push_back({std::string(bytes(i, j)), Segment::Kind::latin, {}, false});
      i = j;
      silent_from = i;
      continue;
    }
    ++i;  // blanks, punctuation, emoji, symbols: nothing to say
  }
  push_silent(silent_from, n);
  return out;
}

}  // namespace kantova::readings
