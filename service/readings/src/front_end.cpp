#include "kantova/readings/front_end.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <sstream>

#include "kantova/readings/context_model.hpp"
#include "kantova/readings/numbers.hpp"
#include "kantova/readings/user_dictionary.hpp"
#include "kantova/utf8.hpp"
#include "mandarin_rules.hpp"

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

struct CantoneseSlot {
  char32_t cp;
  std::string* reading;  // null where the text is not Chinese read from the data
  std::size_t word_chars;
  std::size_t index;   // in its word
  bool ends_sentence;  // a silent mark that closes a sentence (。！？；, a line break)
};

std::vector<CantoneseSlot> cantonese_slots(std::vector<Segment>& segments) {
  static constexpr std::u32string_view stops = U"。！？；!?;\n…";
  std::vector<CantoneseSlot> slots;
  for (auto& seg : segments) {
    const auto w = walk(seg.text);
    const bool readable =
        seg.kind == Segment::Kind::words && !seg.from_user && w.cps.size() == seg.readings.size();
    for (std::size_t k = 0; k < w.cps.size(); ++k) {
      const bool stop =
          seg.kind == Segment::Kind::silent && stops.find(w.cps[k]) != std::u32string_view::npos;
      slots.push_back({seg.kind == Segment::Kind::words ? w.cps[k] : U' ',
                       readable ? &seg.readings[k] : nullptr, readable ? w.cps.size() : 0, k, stop});
    }
  }
  return slots;
}

struct Swap {
  char32_t ch;
  std::string_view colloquial, literary;
};

// Characters with a colloquial reading beside a literary one: an adjective after a word of degree
// (好重 cung5, 好正 zeng3, 平過 peng4) is spoken colloquially; classical lines take the literary one.
constexpr Swap adjectives[] = {
    {U'正', "zeng3", "zing3"}, {U'重', "cung5", "zung6"}, {U'輕', "heng1", "hing1"},
    {U'淡', "taam5", "daam6"}, {U'近', "kan5", "gan6"},   {U'平', "peng4", "ping4"},
    {U'醒', "seng2", "sing2"}, {U'精', "zeng1", "zing1"}, {U'長', "coeng4", "coeng4"},
    {U'驚', "geng1", "ging1"}, {U'腥', "seng1", "sing1"}, {U'靚', "leng3", "leng3"},
};
constexpr Swap literary_only[] = {
    {U'生', "saang1", "sang1"}, {U'坐', "co5", "zo6"},      {U'尺', "cek3", "cik3"},
    {U'赤', "cek3", "cik3"},    {U'名', "meng2", "ming4"},  {U'名', "meng4", "ming4"},
    {U'頂', "deng2", "ding2"},  {U'聽', "teng1", "ting1"},  {U'請', "ceng2", "cing2"},
    {U'命', "meng6", "ming6"},  {U'聲', "seng1", "sing1"},  {U'青', "ceng1", "cing1"},
    {U'成', "seng4", "sing4"},  {U'行', "haang4", "hang4"}, {U'下', "haa5", "haa6"},
    {U'病', "beng6", "bing6"},  {U'領', "leng5", "ling5"},  {U'嶺', "leng5", "ling5"},
    {U'贏', "jeng4", "jing4"},  {U'鏡', "geng3", "ging3"},  {U'井', "zeng2", "zing2"},
    {U'頸', "geng2", "ging2"},  {U'星', "seng1", "sing1"},  {U'廳', "teng1", "ting1"},
    {U'清', "ceng1", "cing1"},  {U'斷', "tyun5", "dyun6"},  {U'壁', "bek3", "bik1"},
    {U'錫', "sek3", "sik3"},    {U'隻', "zek3", "zik3"},    {U'席', "zek6", "zik6"},
    {U'踢', "tek3", "tik1"},    {U'為', "wai6", "wai4"},
};

// A sentence in the classical language: none of the spoken language's own words, and either its
// particles standing alone or two or more lines of four, five or seven characters (verse).
bool classical(const std::vector<CantoneseSlot>& slots, std::size_t from, std::size_t to) {
  static constexpr std::u32string_view spoken =
      U"嘅咗喺佢係唔啲咁冇嚟哋嗰噉乜咩俾畀睇嘢喇啦囉㗎嘞吖呀噃咋攞搵揾諗嚿啱晒嗮咪而家的了們嗎吧你她它呢";
  static constexpr std::u32string_view particles = U"之乎者也矣焉哉兮曰於亦而其則乃耶";
  bool particle = false, lines_ok = true;
  std::size_t line = 0, lines = 0;
  for (std::size_t k = from; k <= to; ++k) {
    if (k == to || !slots[k].reading) {
      if (line) {
        ++lines;
        lines_ok = lines_ok && (line == 4 || line == 5 || line == 7);
      }
      line = 0;
      if (k < to && slots[k].cp != U' ') lines_ok = false;  // a number or a Latin word
      continue;
    }
    if (spoken.find(slots[k].cp) != std::u32string_view::npos) return false;
    particle =
        particle || (slots[k].word_chars == 1 && particles.find(slots[k].cp) != std::u32string_view::npos);
    ++line;
  }
  return particle || (lines > 1 && lines_ok);
}

void swap_reading(std::string& reading, char32_t ch, bool to_literary, std::span<const Swap> table) {
  for (const auto& s : table) {
    if (s.ch != ch) continue;
    if (to_literary && reading == s.colloquial) {
      reading = s.literary;
      return;
    }
    if (!to_literary && reading == s.literary) {
      reading = s.colloquial;
      return;
    }
  }
}

// Cantonese: 呢 before a measure word or a number is the demonstrative ni1 (呢個, 呢本書, 呢兩日).
void cantonese_rules(std::vector<Segment>& segments) {
  static constexpr std::u32string_view measure =
      U"個个本張张隻只件次條条位間间度啲種种樣样份對对部架套首排陣阵班輪轮場场棵枝支杯碗盒包單单兩两一幾几日"
      U"年";
  static constexpr std::u32string_view degree = U"好太咁幾夠最更超極唔";
  auto slots = cantonese_slots(segments);
  const auto at = [&](std::size_t k, std::ptrdiff_t d) -> char32_t {
    const auto i = static_cast<std::ptrdiff_t>(k) + d;
    return i < 0 || i >= static_cast<std::ptrdiff_t>(slots.size()) ? U' '
                                                                   : slots[static_cast<std::size_t>(i)].cp;
  };
  for (std::size_t k = 0; k < slots.size(); ++k) {
    auto& s = slots[k];
    if (!s.reading) continue;
    if (s.cp == U'呢' && measure.find(at(k, 1)) != std::u32string_view::npos && slots[k + 1].reading)
      *s.reading = "ni1";
    // 好重, 咁輕 may come as one word of the data, read literary.
    const bool degree_word =
        s.word_chars == 2 && s.index == 1 && (at(k, -1) == U'好' || at(k, -1) == U'太' || at(k, -1) == U'咁');
    if (s.word_chars != 1 && !degree_word) continue;
    const bool after_degree =
        degree.find(at(k, -1)) != std::u32string_view::npos || (at(k, -2) == U'真' && at(k, -1) == U'係') ||
        (at(k, -2) == U'非' && at(k, -1) == U'常') || (at(k, -2) == U'十' && at(k, -1) == U'分');
    if (after_degree || at(k, 1) == U'過') swap_reading(*s.reading, s.cp, false, adjectives);
    if (s.word_chars != 1) continue;
    const char32_t next = at(k, 1);
    // 正 before what is going on is "just now, right in the middle of" (正喺度, 正話, 正要).
    if (s.cp == U'正' && std::u32string_view(U"喺在話係要想準").find(next) != std::u32string_view::npos)
      *s.reading = "zing3";
    // 生 with an aspect is the spoken verb: to give birth, to grow (生咗, 生得好靚).
    if (s.cp == U'生' && std::u32string_view(U"咗緊過得").find(next) != std::u32string_view::npos)
      *s.reading = "saang1";
    // 聽朝, 聽晚: tomorrow morning, tomorrow night, even where 朝早 is taken as the word.
    if (s.cp == U'聽' && (next == U'朝' || next == U'晚')) *s.reading = "ting1";
    // 著 of sleep and fire is zoek6 (瞓唔著, 瞓得著, 點著); wearing, zoek3, is the character's own.
    if (s.cp == U'著' && (at(k, -1) == U'瞓' || at(k, -1) == U'點' ||
                          ((at(k, -1) == U'唔' || at(k, -1) == U'得') && at(k, -2) == U'瞓')))
      *s.reading = "zoek6";
    // 請 opening a sentence is the polite "please" (請坐, 請留意); inside one, to invite or hire.
    if (s.cp == U'請' && s.word_chars == 1 && (k == 0 || !slots[k - 1].reading)) *s.reading = "cing2";
  }
  for (std::size_t from = 0; from < slots.size();) {
    std::size_t to = from;
    while (to < slots.size() && !slots[to].ends_sentence) ++to;
    if (classical(slots, from, to)) {
      for (std::size_t k = from; k < to; ++k) {
        if (!slots[k].reading) continue;
        swap_reading(*slots[k].reading, slots[k].cp, true, adjectives);
        swap_reading(*slots[k].reading, slots[k].cp, true, literary_only);
      }
    }
    from = to + 1;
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
