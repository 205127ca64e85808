#include "kantova/readings/front_end.hpp"

#include <algorithm>
#include <limits>
#include <sstream>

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

char tone_of(const std::string& syllable) { return syllable.empty() ? '0' : syllable.back(); }

// Mandarin context rules over the whole list: 一/不 tone sandhi, 地 after an adverbial.
void mandarin_rules(std::vector<Segment>& segments) {
  // The digit 1 counting something takes the sandhi of 一 (1個 yi2 ge4, 1本 yi4 ben3); as a date
  // (1月, 1日), a floor or an ordinal (第1) it stays yi1.
  for (std::size_t s = 0; s + 1 < segments.size(); ++s) {
    auto& seg = segments[s];
    const auto& next = segments[s + 1];
    if (seg.kind != Segment::Kind::number || (seg.text != "1" && seg.text != "１") ||
        seg.readings.size() != 1 || seg.readings[0] != "yi1" || next.kind != Segment::Kind::words ||
        next.readings.empty() || next.readings[0].empty())
      continue;
    if (s > 0 && segments[s - 1].text.ends_with("第")) continue;
    const auto w = walk(next.text);
    if (w.cps.empty() ||
        std::u32string_view(U"月號号日點点樓楼層层").find(w.cps[0]) != std::u32string_view::npos)
      continue;
    const char t = tone_of(next.readings[0]);
    seg.readings[0] = t == '4' || t == '5' ? "yi2" : "yi4";
  }
  struct Syl {
    std::size_t seg, idx;
    char32_t ch;
    bool word_final;  // last character of a word of two or more characters
  };
  std::vector<std::vector<Syl>> phrases(1);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    auto& seg = segments[s];
    if (seg.kind != Segment::Kind::words || seg.from_user) {
      // Blanks between Chinese words do not break a phrase; anything else does.
      const bool blank = seg.kind == Segment::Kind::silent &&
                         std::all_of(seg.text.begin(), seg.text.end(), [](char c) { return c == ' '; });
      if (!blank && !phrases.back().empty()) phrases.emplace_back();
      continue;
    }
    const auto w = walk(seg.text);
    if (w.cps.size() != seg.readings.size()) {
      if (!phrases.back().empty()) phrases.emplace_back();
      continue;
    }
    for (std::size_t k = 0; k < w.cps.size(); ++k) {
      phrases.back().push_back({s, k, w.cps[k], w.cps.size() >= 2 && k + 1 == w.cps.size()});
    }
  }
  static constexpr std::u32string_view numerals = U"零〇一二三四五六七八九十兩两";
  auto is_numeral = [](char32_t c) { return numerals.find(c) != std::u32string_view::npos; };
  for (const auto& phrase : phrases) {
    for (std::size_t k = 0; k < phrase.size(); ++k) {
      const auto& p = phrase[k];
      if (p.ch != U'一' && p.ch != U'不') continue;
      auto& reading = segments[p.seg].readings[p.idx];
      if (tone_of(reading) == '5') continue;  // the data already says it is neutral
      const char32_t prev = k > 0 ? phrase[k - 1].ch : 0;
      const bool has_next = k + 1 < phrase.size();
      const char32_t next = has_next ? phrase[k + 1].ch : 0;
      const char next_tone =
          has_next ? tone_of(segments[phrase[k + 1].seg].readings[phrase[k + 1].idx]) : '0';
      if (p.ch == U'一') {
        if (!has_next || p.word_final || prev == U'第' || is_numeral(prev) || is_numeral(next) ||
            next == U'月' || next == U'號' || next == U'号' || (next == U'日' && prev == U'月')) {
          reading = "yi1";
        } else if (prev != 0 && prev == next) {
          reading = "yi5";  // 看一看
        } else {
          reading = next_tone == '4' || next_tone == '5' ? "yi2" : "yi4";
        }
      } else {
        if (!has_next) {
          reading = "bu4";
        } else if (prev != 0 && prev == next && !p.word_final) {
          reading = "bu5";  // 是不是
        } else {
          reading = next_tone == '4' ? "bu2" : "bu4";
        }
      }
    }
    // 得 at the start of a clause, or right after a pronoun, is "must" (我得走了); 得到, 得了
    // and the like after a pronoun stay de2.
    static constexpr std::u32string_view pronouns = U"我你他她它們们咱";
    static constexpr std::u32string_view after_obtain = U"到了出知分意罪病";
    static constexpr std::u32string_view degree = U"很太非更真極极好越這这那挺特";
    for (std::size_t k = 0; k + 1 < phrase.size(); ++k) {
      const auto& p = phrase[k];
      if (p.ch != U'得') continue;
      auto& reading = segments[p.seg].readings[p.idx];
      if (reading != "de5" && reading != "de2") continue;
      const bool alone = segments[p.seg].readings.size() == 1;
      const bool after_pronoun = k > 0 && pronouns.find(phrase[k - 1].ch) != std::u32string_view::npos &&
                                 after_obtain.find(phrase[k + 1].ch) == std::u32string_view::npos;
      // After a word of time nothing is done that 得 could complete: it is "must" (晚上得復習).
      static constexpr std::string_view times[] = {"今天", "明天", "後天", "今晚", "晚上", "早上", "上午",
                                                   "下午", "中午", "現在", "以後", "馬上", "週末", "明年"};
      const bool after_time =
          alone && k > 0 && phrase[k - 1].word_final &&
          std::find(std::begin(times), std::end(times), segments[phrase[k - 1].seg].text) != std::end(times);
      if ((k == 0 && alone) || after_pronoun || after_time) {
        reading = "dei3";
      } else if (k > 0 && degree.find(phrase[k + 1].ch) != std::u32string_view::npos) {
        reading = "de5";  // 跑得很快: the complement, whatever the word data says
      }
    }
    // 得 inside a word between a verb and its complement is the potential particle (看得出,
    // 想得到, 聽得懂): neutral. After a modal or 不 it is the verb (可以得到, 不得了).
    static constexpr std::u32string_view complements = U"出見见起完動动住清懂到";
    static constexpr std::u32string_view modals = U"以可能會会要將将才就都也還还已所不";
    for (std::size_t k = 1; k + 1 < phrase.size(); ++k) {
      const auto& p = phrase[k];
      if (p.ch != U'得' || p.idx == 0 || phrase[k + 1].seg != p.seg) continue;
      auto& reading = segments[p.seg].readings[p.idx];
      if (reading != "de2") continue;
      if (complements.find(phrase[k + 1].ch) != std::u32string_view::npos &&
          modals.find(phrase[k - 1].ch) == std::u32string_view::npos)
        reading = "de5";
    }
    // 過 standing alone right after a verb is the particle of experience (去過, 生活過): neutral.
    static constexpr std::u32string_view not_verbs =
        U"不沒没要想會会能別别難难我你他她它們们這这那再又也就還还都";
    static constexpr std::u32string_view directions = U"來来去";
    for (std::size_t k = 1; k < phrase.size(); ++k) {
      const auto& p = phrase[k];
      if (p.ch != U'過' && p.ch != U'过') continue;
      if (segments[p.seg].readings.size() != 1 || segments[p.seg].readings[0] != "guo4") continue;
      if (not_verbs.find(phrase[k - 1].ch) != std::u32string_view::npos) continue;
      if (k + 1 < phrase.size() && directions.find(phrase[k + 1].ch) != std::u32string_view::npos) continue;
      segments[p.seg].readings[0] = "guo5";
    }
    // 還 standing alone is "still" (hai2) but "give back" (huan2) where it is done to something:
    // in a 把 clause before 給 or 了 (把錢還給他), or before a 了 that ends the clause (書還了嗎).
    auto lone = [&](std::size_t k, std::u32string_view chars) {
      return k < phrase.size() && segments[phrase[k].seg].readings.size() == 1 &&
             chars.find(phrase[k].ch) != std::u32string_view::npos;
    };
    for (std::size_t k = 0; k + 1 < phrase.size(); ++k) {
      const auto& p = phrase[k];
      if ((p.ch != U'還' && p.ch != U'还') || segments[p.seg].readings.size() != 1) continue;
      const bool after_ba = std::any_of(phrase.begin(), phrase.begin() + static_cast<std::ptrdiff_t>(k),
                                        [](const Syl& x) { return x.ch == U'把'; });
      const char32_t next = phrase[k + 1].ch;
      // 了 and nothing after it in the clause but a sentence particle.
      const bool ends_with_le =
          next == U'了' &&
          std::all_of(phrase.begin() + static_cast<std::ptrdiff_t>(k + 2), phrase.end(), [](const Syl& x) {
            return std::u32string_view(U"嗎吗吧呢啊").find(x.ch) != std::u32string_view::npos;
          });
      if (ends_with_le || (after_ba && (next == U'給' || next == U'给' || lone(k + 1, U"了"))))
        segments[p.seg].readings[0] = "huan2";
    }
    // 種 standing alone before a verb particle or 在 is the verb "plant" (種了, 種在).
    for (std::size_t k = 0; k + 1 < phrase.size(); ++k) {
      const auto& p = phrase[k];
      if ((p.ch != U'種' && p.ch != U'种') || segments[p.seg].readings.size() != 1) continue;
      if (lone(k + 1, U"了著着過过在") || (k + 1 < phrase.size() && phrase[k + 1].ch == U'在'))
        segments[p.seg].readings[0] = "zhong4";
    }
    // 教 the verb "teach" is jiao1: at the head of its word before a person (教我, 教你們) or
    // its own repetition (教教), or ending a clause (你教吧); the word data reads jiao4 as in 教育.
    static constexpr std::u32string_view people = U"我你他她它您咱大";
    for (std::size_t k = 0; k < phrase.size(); ++k) {
      const auto& p = phrase[k];
      if (p.ch != U'教') continue;
      auto& reading = segments[p.seg].readings[p.idx];
      if (reading != "jiao4") continue;
      if (p.idx > 0 && phrase[k - 1].ch == U'教' && phrase[k - 1].seg == p.seg) {
        reading = "jiao5";  // 教教
        continue;
      }
      if (p.idx != 0) continue;
      const bool last = k + 1 == phrase.size() || lone(k + 1, U"吧嗎吗呢了啊");
      if (last || (k + 1 < phrase.size() &&
                   (people.find(phrase[k + 1].ch) != std::u32string_view::npos || phrase[k + 1].ch == U'教')))
        reading = "jiao1";
    }
    // 地 ending a doubled adjective (慢慢地, 輕輕地) is the adverbial particle, as is 地 heading a
    // verb right after a word (高興地說, 默默地走): the data reads them as the noun.
    static constexpr std::u32string_view verbs_after_de = U"說说走做聽听笑哭看想問问叫喊跑跳望點点搖摇站坐";
    for (std::size_t k = 0; k < phrase.size(); ++k) {
      const auto& p = phrase[k];
      if (p.ch != U'地') continue;
      auto& seg = segments[p.seg];
      if (seg.readings[p.idx] != "di4") continue;
      const auto n = seg.readings.size();
      const bool doubled = n >= 3 && p.idx + 1 == n && k >= 2 && phrase[k - 1].ch == phrase[k - 2].ch &&
                           phrase[k - 2].seg == p.seg;
      const bool heads_verb = n == 2 && p.idx == 0 && k >= 2 && phrase[k - 1].word_final &&
                              verbs_after_de.find(phrase[k + 1].ch) != std::u32string_view::npos;
      if (doubled || heads_verb) seg.readings[p.idx] = "de5";
    }
    // 地 standing alone after a word of two or more characters and before more Chinese is the
    // adverbial particle (认真地学习), not the noun.
    for (std::size_t k = 1; k + 1 < phrase.size(); ++k) {
      const auto& p = phrase[k];
      if (p.ch != U'地' || segments[p.seg].readings.size() != 1) continue;
      if (phrase[k - 1].word_final) segments[p.seg].readings[0] = "de5";
    }
  }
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

  if (language == Language::mandarin)
    mandarin_rules(out);
  else
    cantonese_rules(out);
  return out;
}

}  // namespace kantova::readings
