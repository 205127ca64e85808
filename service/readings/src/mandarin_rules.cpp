// The Mandarin context rules, each on its own: what the word data and the context model cannot
// know because it depends on the syllables around a word (tone sandhi, particles).

#include "mandarin_rules.hpp"

#include <algorithm>
#include <iterator>

#include "kantova/utf8.hpp"

namespace kantova::readings {

namespace {

char tone_of(const std::string& syllable) { return syllable.empty() ? '0' : syllable.back(); }

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) out.push_back(utf8::next(text, i));
  return out;
}

// One syllable of a phrase: a run of Chinese words read from the data.
struct Syl {
  std::size_t seg, idx;
  char32_t ch;
  bool word_final;  // last character of a word of two or more characters
};
using Phrase = std::vector<Syl>;

std::vector<Phrase> phrases_of(const std::vector<Segment>& segments) {
  std::vector<Phrase> phrases(1);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const auto& seg = segments[s];
    if (seg.kind != Segment::Kind::words || seg.from_user) {
      // Blanks between Chinese words do not break a phrase; anything else does.
      const bool blank = seg.kind == Segment::Kind::silent &&
                         std::all_of(seg.text.begin(), seg.text.end(), [](char c) { return c == ' '; });
      if (!blank && !phrases.back().empty()) phrases.emplace_back();
      continue;
    }
    const auto cps = code_points(seg.text);
    if (cps.size() != seg.readings.size()) {
      if (!phrases.back().empty()) phrases.emplace_back();
      continue;
    }
    for (std::size_t k = 0; k < cps.size(); ++k) {
      phrases.back().push_back({s, k, cps[k], cps.size() >= 2 && k + 1 == cps.size()});
    }
  }
  return phrases;
}

// The syllable at k stands alone as a word and is one of chars.
bool lone(const std::vector<Segment>& segments, const Phrase& phrase, std::size_t k,
          std::u32string_view chars) {
  return k < phrase.size() && segments[phrase[k].seg].readings.size() == 1 &&
         chars.find(phrase[k].ch) != std::u32string_view::npos;
}

void digit_one_sandhi(std::vector<Segment>& segments) {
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
    const auto cps = code_points(next.text);
    if (cps.empty() || std::u32string_view(U"月號号日點点樓楼層层").find(cps[0]) != std::u32string_view::npos)
      continue;
    const char t = tone_of(next.readings[0]);
    seg.readings[0] = t == '4' || t == '5' ? "yi2" : "yi4";
  }
}

void yi_bu_sandhi(std::vector<Segment>& segments, const Phrase& phrase) {
  static constexpr std::u32string_view numerals = U"零〇一二三四五六七八九十兩两";
  auto is_numeral = [](char32_t c) { return numerals.find(c) != std::u32string_view::npos; };
  for (std::size_t k = 0; k < phrase.size(); ++k) {
    const auto& p = phrase[k];
    if (p.ch != U'一' && p.ch != U'不') continue;
    auto& reading = segments[p.seg].readings[p.idx];
    if (tone_of(reading) == '5') continue;  // the data already says it is neutral
    const char32_t prev = k > 0 ? phrase[k - 1].ch : 0;
    const bool has_next = k + 1 < phrase.size();
    const char32_t next = has_next ? phrase[k + 1].ch : 0;
    const char next_tone = has_next ? tone_of(segments[phrase[k + 1].seg].readings[phrase[k + 1].idx]) : '0';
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
}

void de_must(std::vector<Segment>& segments, const Phrase& phrase) {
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
    } else if (alone && k > 0 && phrase[k - 1].word_final) {
      reading = "de5";  // 着急得睡不着, 高興得跳起來: a word and its complement
    }
  }
}

void de_potential(std::vector<Segment>& segments, const Phrase& phrase) {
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
}

void guo_experience(std::vector<Segment>& segments, const Phrase& phrase) {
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
}

void huan_give_back(std::vector<Segment>& segments, const Phrase& phrase) {
  // 還 standing alone is "still" (hai2) but "give back" (huan2) where it is done to something:
  // in a 把 clause before 給 or 了 (把錢還給他), or before a 了 that ends the clause (書還了嗎).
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
    if (ends_with_le ||
        (after_ba && (next == U'給' || next == U'给' || lone(segments, phrase, k + 1, U"了"))))
      segments[p.seg].readings[0] = "huan2";
  }
}

void zhong_plant(std::vector<Segment>& segments, const Phrase& phrase) {
  // 種 standing alone before a verb particle or 在 is the verb "plant" (種了, 種在).
  for (std::size_t k = 0; k + 1 < phrase.size(); ++k) {
    const auto& p = phrase[k];
    if ((p.ch != U'種' && p.ch != U'种') || segments[p.seg].readings.size() != 1) continue;
    if (lone(segments, phrase, k + 1, U"了著着過过在") ||
        (k + 1 < phrase.size() && phrase[k + 1].ch == U'在'))
      segments[p.seg].readings[0] = "zhong4";
  }
}

void jiao_teach(std::vector<Segment>& segments, const Phrase& phrase) {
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
    const bool last = k + 1 == phrase.size() || lone(segments, phrase, k + 1, U"吧嗎吗呢了啊");
    if (last || (k + 1 < phrase.size() &&
                 (people.find(phrase[k + 1].ch) != std::u32string_view::npos || phrase[k + 1].ch == U'教')))
      reading = "jiao1";
  }
}

void di_after_doubled_or_before_verb(std::vector<Segment>& segments, const Phrase& phrase) {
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
}

void di_after_word(std::vector<Segment>& segments, const Phrase& phrase) {
  // 地 standing alone after a word of two or more characters and before more Chinese is the
  // adverbial particle (认真地学习), not the noun.
  for (std::size_t k = 1; k + 1 < phrase.size(); ++k) {
    const auto& p = phrase[k];
    if (p.ch != U'地' || segments[p.seg].readings.size() != 1) continue;
    if (phrase[k - 1].word_final) segments[p.seg].readings[0] = "de5";
  }
}

void surname_before_title(std::vector<Segment>& segments, const Phrase& phrase) {
  // A surname read otherwise as a common word, at the head of a name before a title (曾先生,
  // 單老師): the surname's reading.
  static constexpr std::pair<char32_t, std::string_view> surnames[] = {
      {U'曾', "zeng1"}, {U'單', "shan4"}, {U'单', "shan4"}, {U'仇', "qiu2"},  {U'朴', "piao2"},
      {U'翟', "zhai2"}, {U'區', "ou1"},   {U'区', "ou1"},   {U'覃', "qin2"},  {U'解', "xie4"},
      {U'査', "zha1"},  {U'查', "zha1"},  {U'繆', "miao4"}, {U'缪', "miao4"}, {U'蓋', "ge3"},
      {U'盖', "ge3"},   {U'樂', "yue4"},  {U'乐', "yue4"},  {U'召', "shao4"}, {U'尉', "yu4"}};
  static constexpr std::string_view titles[] = {"先生", "女士", "小姐", "太太", "老師", "老师", "教授",
                                                "醫生", "医生", "同學", "同学", "經理", "经理", "總",
                                                "总",   "師傅", "师傅", "阿姨", "老闆", "老板"};
  static constexpr std::string_view speaking[] = {"說",   "说",   "表示", "認為", "认为", "指出", "強調",
                                                  "强调", "透露", "告訴", "告诉", "回憶", "回忆", "介紹",
                                                  "介绍", "坦言", "稱",   "称",   "曾經", "曾经", "出生",
                                                  "生於", "生于", "先後", "先后", "畢業", "毕业"};
  for (std::size_t k = 0; k + 1 < phrase.size(); ++k) {
    const auto& p = phrase[k];
    const auto* s = std::find_if(std::begin(surnames), std::end(surnames),
                                 [&](const auto& x) { return x.first == p.ch; });
    if (s == std::end(surnames) || p.idx != 0) continue;
    // The name starts a phrase or follows a word (他和曾先生); it is this character and a title.
    if (k > 0 && !phrase[k - 1].word_final && segments[phrase[k - 1].seg].readings.size() != 1) continue;
    std::string rest;
    for (std::size_t j = k + 1; j < phrase.size() && j <= k + 2; ++j) utf8::append(rest, phrase[j].ch);
    const bool titled = std::any_of(std::begin(titles), std::end(titles),
                                    [&](std::string_view t) { return rest.starts_with(t); });
    // Or it heads a full name, one or two given-name characters, that speaks or thinks (單田芳說,
    // 朴槿惠表示): a surname standing alone in the word data (曾經說 stays a word), or a name of three
    // the data holds as a word with the common reading (單田芳 dan1), for surnames rarely heading
    // other words of three (區政府 stays qu1).
    static constexpr std::u32string_view name_heads = U"單单仇朴翟覃繆缪曾";
    const auto word_chars = segments[p.seg].readings.size();
    const bool name_word = word_chars == 3 && name_heads.find(p.ch) != std::u32string_view::npos;
    bool named = false;
    if (!titled && (word_chars == 1 || name_word)) {
      for (std::size_t given = word_chars == 3 ? 2 : 1; given <= 2 && !named; ++given) {
        std::string after;
        for (std::size_t j = k + 1 + given; j < phrase.size() && j <= k + 3 + given; ++j)
          utf8::append(after, phrase[j].ch);
        named = k + 1 + given < phrase.size() &&
                std::any_of(std::begin(speaking), std::end(speaking),
                            [&](std::string_view v) { return after.starts_with(v); });
      }
    }
    if (titled || named) segments[p.seg].readings[p.idx] = std::string(s->second);
  }
}

// 差 ending its word right after a word of degree is the adjective "poor" (很差, 太差了), not
// "differ" (差別) or "fall short" (差一點).
void cha_poor(std::vector<Segment>& segments, const Phrase& phrase) {
  static constexpr std::u32string_view degree[] = {U"很",     U"太",   U"真",   U"挺",   U"最",   U"更",
                                                   U"非常",   U"特別", U"特别", U"比較", U"比较", U"越來越",
                                                   U"越来越", U"這麼", U"这么", U"那麼", U"那么"};
  for (std::size_t k = 1; k < phrase.size(); ++k) {
    const auto& p = phrase[k];
    const bool ends_word = p.idx + 1 == segments[p.seg].readings.size();
    if (p.ch != U'差' || !ends_word) continue;
    std::u32string before;
    for (std::size_t j = k >= 3 ? k - 3 : 0; j < k; ++j) before.push_back(phrase[j].ch);
    const bool after_degree = std::any_of(std::begin(degree), std::end(degree),
                                          [&](std::u32string_view d) { return before.ends_with(d); });
    if (after_degree) segments[p.seg].readings[p.idx] = "cha4";
  }
}

// A verb doubled around 一 (數一數, 算一算) is the verb: 數 is shu3 there, as in 數數.
void shu_counted(std::vector<Segment>& segments, const Phrase& phrase) {
  for (std::size_t k = 0; k < phrase.size(); ++k) {
    const auto& p = phrase[k];
    if (p.ch != U'數' && p.ch != U'数') continue;
    const bool before_yi = k + 2 < phrase.size() && phrase[k + 1].ch == U'一' && phrase[k + 2].ch == p.ch;
    const bool after_yi = k >= 2 && phrase[k - 1].ch == U'一' && phrase[k - 2].ch == p.ch;
    if (before_yi || after_yi) segments[p.seg].readings[p.idx] = "shu3";
  }
}

}  // namespace

void mandarin_rules(std::vector<Segment>& segments) {
  digit_one_sandhi(segments);
  for (const auto& phrase : phrases_of(segments)) {
    surname_before_title(segments, phrase);
    cha_poor(segments, phrase);
    shu_counted(segments, phrase);
    yi_bu_sandhi(segments, phrase);
    de_must(segments, phrase);
    de_potential(segments, phrase);
    guo_experience(segments, phrase);
    huan_give_back(segments, phrase);
    zhong_plant(segments, phrase);
    jiao_teach(segments, phrase);
    di_after_doubled_or_before_verb(segments, phrase);
    di_after_word(segments, phrase);
  }
}

}  // namespace kantova::readings
