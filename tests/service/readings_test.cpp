// The readings front-end in process, on the real compiled data: numbers, words, tone sandhi,
// Latin words, symbols, unknown characters, and the person's own dictionary.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"
#include "mp3_checks.hpp"
#include "service_process.hpp"

namespace {

using namespace kantova::readings;
using kantova::testing::TempDir;

// The function-local static loads the compiled lexicon once, on first use, and every test in the
// process then shares it.
const Lexicon& lexicon() {
  static const Lexicon data(Lexicon::default_path());
  return data;
}

// All syllables in order; a number's syllables in braces, as the corpus writes them.
std::string spoken(const std::vector<Segment>& segments) {
  // Segments without readings, such as silent or Latin ones, add nothing; e.g. "2024年" gives "{er4
  // ling2 er4 si4} nian2".
  std::string out;
  for (const auto& s : segments) {
    if (s.readings.empty()) continue;
    std::string group;
    for (const auto& r : s.readings) group += (group.empty() ? "" : " ") + r;
    if (s.kind == Segment::Kind::number) group = "{" + group + "}";
    out += (out.empty() ? "" : " ") + group;
  }
  return out;
}

// Segment texts must be non-empty and join back to the input, so no byte is dropped, duplicated or
// reordered.
void expect_whole_text(const std::string& text, const std::vector<Segment>& segments) {
  std::string joined;
  for (const auto& s : segments) {
    EXPECT_FALSE(s.text.empty()) << text;
    joined += s.text;
  }
  EXPECT_EQ(joined, text) << "every part of the text is in exactly one segment, in order";
}

struct Case {
  const char* text;
  const char* want;
};

// Builds a FrontEnd with an empty dictionary directory, so only built-in data is used. Every case
// is checked both for its syllables and for covering the whole text.
void check(Language language, const std::vector<Case>& cases) {
  const FrontEnd front_end(lexicon(), {});
  for (const auto& c : cases) {
    const auto segments = front_end.segments(language, c.text);
    EXPECT_EQ(spoken(segments), c.want) << c.text;
    expect_whole_text(c.text, segments);
  }
}

// The same character reads differently by its neighbours. 得 is dei3 as "must", de2 in 得到 and de5
// before a complement. 還 is huan2 only when something is given back, and 種 is zhong4 as a verb but
// zhong3 as "kind".
TEST(Readings, MandarinWordsAndPolyphones) {
  check(Language::mandarin, {
                                {"銀行行長", "yin2 hang2 hang2 zhang3"},
                                {"地震以後", "di4 zhen4 yi3 hou4"},
                                {"重新開始", "chong2 xin1 kai1 shi3"},
                                {"很便宜", "hen3 pian2 yi5"},
                                {"聽音樂", "ting1 yin1 yue4"},
                                {"他睡著了", "ta1 shui4 zhao2 le5"},
                                {"去西藏", "qu4 xi1 zang4"},
                                {"貸款", "dai4 kuan3"},
                                {"於是", "yu2 shi4"},
                                {"怎麼辦", "zen3 me5 ban4"},
                                {"企業的信息", "qi3 ye4 de5 xin4 xi1"},
                                {"成績很好", "cheng2 ji4 hen3 hao3"},
                                {"我的朋友", "wo3 de5 peng2 you5"},
                                {"認真地學習", "ren4 zhen1 de5 xue2 xi2"},
                                {"我得走了", "wo3 dei3 zou3 le5"},
                                {"今天晚上得好好複習", "jin1 tian1 wan3 shang5 dei3 hao3 hao3 fu4 xi2"},
                                {"他得到了", "ta1 de2 dao4 le5"},
                                {"跑得很快", "pao3 de5 hen3 kuai4"},
                                {"在廣州生活過", "zai4 guang3 zhou1 sheng1 huo2 guo5"},
                                {"我們過馬路", "wo3 men5 guo4 ma3 lu4"},
                                // 還: "give back" only where something is given back.
                                {"他把借的錢還給我了", "ta1 ba3 jie4 de5 qian2 huan2 gei3 wo3 le5"},
                                {"借的書還了嗎", "jie4 de5 shu1 huan2 le5 ma5"},
                                {"我還給你買了一本書", "wo3 hai2 gei3 ni3 mai3 le5 yi4 ben3 shu1"},
                                {"你還好嗎", "ni3 hai2 hao3 ma5"},
                                {"我還得跟老闆商量", "wo3 hai2 dei3 gen1 lao3 ban3 shang1 liang5"},
                                // 種 the verb, 種 the kind.
                                {"我們種了很多花", "wo3 men5 zhong4 le5 hen3 duo1 hua1"},
                                {"這種花很好看", "zhe4 zhong3 hua1 hen3 hao3 kan4"},
                                // Readings a longer, rarer word lent to an everyday one.
                                {"我們商量好了", "wo3 men5 shang1 liang5 hao3 le5"},
                                {"有着密切的關係", "you3 zhe5 mi4 qie4 de5 guan1 xi5"},
                                {"請給我一杯水", "qing3 gei3 wo3 yi4 bei1 shui3"},
                                {"他不給", "ta1 bu4 gei3"},
                                {"我着急得睡不着", "wo3 zhao2 ji2 de5 shui4 bu4 zhao2"},
                                // 彈 and 數 as verbs; the nouns stay.
                                {"他彈鋼琴彈得很好", "ta1 tan2 gang1 qin2 tan2 de5 hen3 hao3"},
                                {"子彈", "zi3 dan4"},
                                {"數一數有多少個數字", "shu3 yi5 shu3 you3 duo1 shao5 ge4 shu4 zi4"},
                                // 教 the verb; the word data's jiao4 stays in its nouns.
                                {"他教我唱歌", "ta1 jiao1 wo3 chang4 ge1"},
                                {"你能教教我嗎", "ni3 neng2 jiao1 jiao5 wo3 ma5"},
                                {"宗教他不信", "zong1 jiao4 ta1 bu2 xin4"},
                                {"請教大家", "qing3 jiao4 da4 jia1"},
                                {"回家過年", "hui2 jia1 guo4 nian2"},
                                // 得 between a verb and its complement; 得 the verb after a modal.
                                {"我看得出你很累", "wo3 kan4 de5 chu1 ni3 hen3 lei4"},
                                {"我們可以得到幫助", "wo3 men5 ke3 yi3 de2 dao4 bang1 zhu4"},
                                {"他獲得了第一名", "ta1 huo4 de2 le5 di4 yi1 ming2"},
                                // Everyday grammar the data read as rare words.
                                {"一切都會好的", "yi2 qie4 dou1 hui4 hao3 de5"},
                                {"很長的信", "hen3 chang2 de5 xin4"},
                                {"什麼顏色", "shen2 me5 yan2 se4"},
                                {"大都會", "da4 du1 hui4"},
                                // Adverbial 地 the data reads as the noun; the noun stays.
                                {"他高興地說", "ta1 gao1 xing4 de5 shuo1"},
                                {"她慢慢地走了", "ta1 man4 man4 de5 zou3 le5"},
                                {"更好地學習", "geng4 hao3 de5 xue2 xi2"},
                                {"我的出生地", "wo3 de5 chu1 sheng1 di4"},
                            });
}

// 一 becomes yi2 before a fourth tone and yi4 before other tones, and stays yi1 at the end, in
// ordinals and in dates. 不 becomes bu2 before a fourth tone and bu5 in the middle of a yes-no
// question.
TEST(Readings, MandarinToneSandhiOfYiAndBu) {
  check(Language::mandarin, {
                                {"一個人", "yi2 ge4 ren2"},
                                {"一天", "yi4 tian1"},
                                {"一起", "yi4 qi3"},
                                {"看一看", "kan4 yi5 kan4"},
                                {"第一", "di4 yi1"},
                                {"一月一日起", "yi1 yue4 yi1 ri4 qi3"},
                                {"一日三餐", "yi2 ri4 san1 can1"},
                                {"十一", "shi2 yi1"},
                                {"統一", "tong3 yi1"},
                                {"一月", "yi1 yue4"},
                                {"不是", "bu2 shi4"},
                                {"不好", "bu4 hao3"},
                                {"好不好", "hao3 bu5 hao3"},
                                {"我不", "wo3 bu4"},
                            });
}

// Shows the Mandarin number rules. Each number's syllables sit in one braced group, and 2 reads
// liang3 before measure words and as leading thousands or ten-thousands. Long phone-style digit
// runs are read one digit at a time with yao1 for 1. Currency, units and degrees join the number's
// own group, and full-width digits read like ASCII ones.
TEST(Readings, MandarinNumbers) {
  check(Language::mandarin, {
                                {"2024年", "{er4 ling2 er4 si4} nian2"},
                                {"25.5", "{er4 shi2 wu3 dian3 wu3}"},
                                {"0.5", "{ling2 dian3 wu3}"},
                                {"12%", "{bai3 fen1 zhi1 shi2 er4}"},
                                {"-3度", "{fu4 san1} du4"},
                                {"3/4", "{si4 fen1 zhi1 san1}"},
                                {"第3名", "di4 {san1} ming2"},
                                {"第2個", "di4 {er4} ge4"},
                                {"2個", "{liang3} ge4"},
                                // 1 counting takes the sandhi of 一; dates, floors and ordinals do not.
                                {"1個小時", "{yi2} ge4 xiao3 shi2"},
                                {"1本書", "{yi4} ben3 shu1"},
                                {"1月1日", "{yi1} yue4 {yi1} ri4"},
                                {"第1名", "di4 {yi1} ming2"},
                                {"住1樓", "zhu4 {yi1} lou2"},
                                {"10000", "{yi2 wan4}"},
                                {"1005", "{yi4 qian1 ling2 wu3}"},
                                {"2000", "{liang3 qian1}"},
                                {"12000", "{yi2 wan4 liang3 qian1}"},
                                {"1200", "{yi4 qian1 er4 bai3}"},
                                {"20000", "{liang3 wan4}"},
                                {"100200", "{shi2 wan4 ling2 er4 bai3}"},
                                {"110", "{yi4 bai3 yi1 shi2}"},
                                {"15", "{shi2 wu3}"},
                                {"100000000", "{yi2 yi4}"},
                                {"1,234", "{yi4 qian1 er4 bai3 san1 shi2 si4}"},
                                {"3月15日", "{san1} yue4 {shi2 wu3} ri4"},
                                {"14:30", "{shi2 si4 dian3 san1 shi2}"},
                                {"9:05", "{jiu3 dian3 ling2 wu3}"},
                                {"2:00", "{liang3 dian3}"},
                                {"13812345678", "{yao1 san1 ba1 yao1 er4 san1 si4 wu3 liu4 qi1 ba1}"},
                                {"010-12345678", "{ling2 yao1 ling2 yao1 er4 san1 si4 wu3 liu4 qi1 ba1}"},
                                {"打119", "da3 {yao1 yao1 jiu3}"},
                                {"¥25.5", "{er4 shi2 wu3 dian3 wu3 yuan2}"},
                                {"$30", "{san1 shi2 mei3 yuan2}"},
                                {"3-5天", "{san1 dao4 wu3} tian1"},
                                {"5km", "{wu3 gong1 li3}"},
                                {"60kg", "{liu4 shi2 gong1 jin1}"},
                                {"25℃", "{er4 shi2 wu3 she4 shi4 du4}"},
                                {"2024-03-15", "{er4 ling2 er4 si4 nian2 san1 yue4 shi2 wu3 ri4}"},
                                {"１２３", "{yi4 bai3 er4 shi2 san1}"},
                            });
}

// Text as the window sends it (Traditional). Each group is a kind of error the word data alone
// makes: Taiwan readings in mainland words, a character's fallback that is not its usual reading,
// surnames, readings only the context decides, everyday neutral tones the learned model must keep.
TEST(Readings, MandarinPolyphonesInContext) {
  // Blank lines separate the groups named in the comment above: mainland readings, fallbacks,
  // surnames, context readings and neutral tones.
  check(Language::mandarin, {
                                {"這個角色由他來演", "zhe4 ge5 jue2 se4 you2 ta1 lai2 yan3"},
                                {"角色", "jue2 se4"},
                                {"綜合性的問題", "zong1 he2 xing4 de5 wen4 ti2"},
                                {"門外一片喧譁", "men2 wai4 yi2 pian4 xuan1 hua2"},
                                {"細菌會引起疾病", "xi4 jun1 hui4 yin3 qi3 ji2 bing4"},
                                {"我們呼籲大家", "wo3 men5 hu1 yu4 da4 jia1"},

                                {"他似乎不太高興", "ta1 si4 hu1 bu2 tai4 gao1 xing4"},
                                {"我們長得很相似", "wo3 men5 zhang3 de5 hen3 xiang1 si4"},
                                {"他信佛很多年了", "ta1 xin4 fo2 hen3 duo1 nian2 le5"},
                                {"老師發了試卷", "lao3 shi1 fa1 le5 shi4 juan4"},
                                {"他甚至沒有來", "ta1 shen4 zhi4 mei2 you3 lai2"},

                                {"曾先生是我的老師", "zeng1 xian1 sheng5 shi4 wo3 de5 lao3 shi1"},
                                {"單先生來了", "shan4 xian1 sheng5 lai2 le5"},
                                {"仇先生來了", "qiu2 xian1 sheng5 lai2 le5"},
                                {"翟先生今天不在", "zhai2 xian1 sheng5 jin1 tian1 bu2 zai4"},
                                {"他曾經來過", "ta1 ceng2 jing1 lai2 guo5"},
                                // A full name that speaks: the surname, not the common word.
                                {"單田芳說", "shan4 tian2 fang1 shuo1"},
                                {"仇十洲表示同意", "qiu2 shi2 zhou1 biao3 shi4 tong2 yi4"},
                                {"曾國藩認爲", "zeng1 guo2 fan1 ren4 wei2"},
                                {"區政府表示", "qu1 zheng4 fu3 biao3 shi4"},
                                // Typed as Taiwan and Hong Kong type it, beside OpenCC's 爲.
                                {"我認為這樣好", "wo3 ren4 wei2 zhe4 yang4 hao3"},
                                {"以他為榜樣", "yi3 ta1 wei2 bang3 yang4"},
                                {"曾經說過", "ceng2 jing1 shuo1 guo4"},

                                {"數百年來", "shu4 bai3 nian2 lai2"},
                                {"我數次去過那裏", "wo3 shu4 ci4 qu4 guo4 na4 li5"},
                                {"你數一數", "ni3 shu3 yi5 shu3"},
                                {"他試了好幾種方法", "ta1 shi4 le5 hao3 ji3 zhong3 fang1 fa3"},
                                {"他將來會成功", "ta1 jiang1 lai2 hui4 cheng2 gong1"},
                                {"成績很差", "cheng2 ji4 hen3 cha4"},
                                {"差別很大", "cha1 bie2 hen3 da4"},
                                {"這件事很重要", "zhe4 jian4 shi4 hen3 zhong4 yao4"},

                                {"多穿衣服", "duo1 chuan1 yi1 fu5"},
                                {"看一下孩子", "kan4 yi2 xia4 hai2 zi5"},
                            });
}

// 正, 頂, 重 and 行 each change reading with the word around them, e.g. 重 is cung5 "heavy", cung4 in
// 重新 and zung6 in 重要.
TEST(Readings, CantonesePolyphonesInContext) {
  check(Language::cantonese, {
                                 {"佢正話返到屋企", "keoi5 zing3 waa6 faan1 dou3 uk1 kei2"},
                                 {"呢個真係好正", "ni1 go3 zan1 hai6 hou2 zeng3"},
                                 {"正式開始", "zing3 sik1 hoi1 ci2"},
                                 {"頂唔順呀", "ding2 m4 seon6 aa3"},
                                 {"屋頂好高", "uk1 deng2 hou2 gou1"},
                                 {"呢個好重", "ni1 go3 hou2 cung5"},
                                 {"重新開始", "cung4 san1 hoi1 ci2"},
                                 {"重要嘅嘢", "zung6 jiu3 ge3 je5"},
                                 {"行路返學", "haang4 lou6 faan1 hok6"},
                                 {"銀行", "ngan4 hong4"},
                             });
}

// Colloquial beside literary readings of one character: the word of degree before an adjective,
// the verb's aspect, a sentence's opening, classical lines and verse.
TEST(Readings, CantoneseColloquialAndLiterary) {
  // Colloquial and literary readings of one character are split by context. 生 is saang1 for giving
  // birth but sang1 in verse, and 坐 is co5 in speech but zo6 in the verse line. 請 is cing2 alone
  // but ceng2 when inviting someone.
  check(Language::cantonese,
        {
            {"呢度啲嘢好平", "ni1 dou6 di1 je5 hou2 peng4"},
            {"呢個袋好輕", "ni1 go3 doi2 hou2 heng1"},
            {"件衫真係正", "gin6 saam1 zan1 hai6 zeng3"},
            {"我正喺度食飯", "ngo5 zing3 hai2 dou6 sik6 faan6"},
            {"佢生咗個仔", "keoi5 saang1 zo2 go3 zai2"},
            {"請坐", "cing2 co5"},
            {"我請你食飯", "ngo5 ceng2 nei5 sik6 faan6"},
            {"因為落雨", "jan1 wai6 lok6 jyu5"},
            {"佢企喺度", "keoi5 kei5 hai2 dou6"},
            {"聽晚見", "ting1 maan5 gin3"},
            // The data lists 哥哥 go1 go1 first, alphabetically.
            {"哥哥", "go4 go1"},
            {"考試", "haau2 si5"},
            {"我成晚瞓唔著", "ngo5 seng4 maan5 fan3 m4 zoek6"},
            {"佢嘅行為同觀眾", "keoi5 ge3 hang4 wai4 tung4 gun1 zung3"},
            {"佢彈結他", "keoi5 taan4 git3 taa1"},
            // Verse: two lines of seven, no word of speech in them.
            {"野火燒不盡，春風吹又生。", "je5 fo2 siu1 bat1 zeon6 ceon1 fung1 ceoi1 jau6 sang1"},
            {"飛流直下三千尺，疑是銀河落九天。",
             "fei1 lau4 zik6 haa6 saam1 cin1 cik3 ji4 si6 ngan4 ho4 lok6 gau2 tin1"},
            {"停車坐愛楓林晚，霜葉紅於二月花。",
             "ting4 ce1 zo6 oi3 fung1 lam4 maan5 soeng1 jip6 hung4 jyu1 ji6 jyut6 faa1"},
            // Speech in the same shape stays colloquial.
            {"我哋今日好開心，佢坐喺我隔籬。",
             "ngo5 dei6 gam1 jat6 hou2 hoi1 sam1 keoi5 co5 hai2 ngo5 gaak3 lei4"},
        });
}

// The version string must be code_version, a dash, then the lexicon digest as 16 zero-padded
// lower-case hex digits, e.g. digest 0xabc gives "...-0000000000000abc"; hex holds those 16 digits
// plus the terminator.
TEST(Readings, VersionNamesDataAndCode) {
  const FrontEnd front_end(lexicon(), {});
  const auto version = front_end.readings_version();
  EXPECT_EQ(
      version, std::to_string(FrontEnd::code_version) + "-" + [] {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(lexicon().digest()));
        return std::string(hex);
      }());
  EXPECT_NE(lexicon().digest(), 0u);
  EXPECT_GT(lexicon().context_entries(), 0u) << "the readings file carries the context model";
}

// Cantonese numbers read 2 as loeng5 before measure words and hundreds but ji6 inside tens. A
// space splits 6123 4567 into two number groups, and a 13-digit run is read digit by digit.
TEST(Readings, CantoneseWordsAndNumbers) {
  check(Language::cantonese,
        {
            {"呢個", "ni1 go3"},
            {"呢本書", "ni1 bun2 syu1"},
            {"你好嗎呢", "nei5 hou2 maa3 ne1"},
            {"電話", "din6 waa2"},
            {"好重要", "hou2 zung6 jiu3"},
            {"睇醫生", "tai2 ji1 sang1"},
            {"聽日", "ting1 jat6"},
            {"返屋企", "faan1 uk1 kei2"},
            {"我哋食咗飯", "ngo5 dei6 sik6 zo2 faan6"},
            {"佢唔喺度", "keoi5 m4 hai2 dou6"},
            {"2個人", "{loeng5} go3 jan4"},
            {"22", "{ji6 sap6 ji6}"},
            {"200", "{loeng5 baak3}"},
            {"12%", "{baak3 fan6 zi1 sap6 ji6}"},
            {"$50", "{ng5 sap6 man1}"},
            {"HK$25000", "{loeng5 maan6 ng5 cin1 man1}"},
            {"2024年", "{ji6 ling4 ji6 sei3} nin4"},
            {"2點半", "{loeng5} dim2 bun3"},
            {"14:30", "{sap6 sei3 dim2 saam1 sap6}"},
            {"28℃", "{ji6 sap6 baat3 dou6}"},
            {"6123 4567", "{luk6 jat1 ji6 saam1} {sei3 ng5 luk6 cat1}"},
            {"1234567890123", "{jat1 ji6 saam1 sei3 ng5 luk6 cat1 baat3 gau2 ling4 jat1 ji6 saam1}"},
        });
}

// Checks segment kinds rather than syllables. Runs of symbols, emoji and punctuation merge into
// one silent segment, and a lone space is silent too. Only words and number segments may carry
// readings.
TEST(Readings, LatinSymbolsAndUnknownCharacters) {
  const FrontEnd front_end(lexicon(), {});
  struct Kinds {
    Language language;
    const char* text;
    std::vector<std::pair<std::string, Segment::Kind>> want;
  };
  const std::vector<Kinds> cases = {
      {Language::mandarin,
       "用WiFi上網",
       {{"用", Segment::Kind::words}, {"WiFi", Segment::Kind::latin}, {"上網", Segment::Kind::words}}},
      {Language::mandarin,
       "買iPhone 15",
       {{"買", Segment::Kind::words},
        {"iPhone", Segment::Kind::latin},
        {" ", Segment::Kind::silent},
        {"15", Segment::Kind::number}}},
      {Language::cantonese,
       "好正😀👍！OK",
       {{"好", Segment::Kind::words},
        {"正", Segment::Kind::words},
        {"😀👍！", Segment::Kind::silent},
        {"OK", Segment::Kind::latin}}},
      {Language::mandarin, "★→♥", {{"★→♥", Segment::Kind::silent}}},
      // A private-use code point and a character no dictionary has.
      {Language::mandarin,
       "\xee\x80\x80\xf0\xaf\xa8\x9d",
       {{"\xee\x80\x80", Segment::Kind::silent}, {"\xf0\xaf\xa8\x9d", Segment::Kind::fallback}}},
  };
  for (const auto& c : cases) {
    const auto segments = front_end.segments(c.language, c.text);
    expect_whole_text(c.text, segments);
    ASSERT_EQ(segments.size(), c.want.size()) << c.text << ": " << spoken(segments);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].text, c.want[i].first) << c.text;
      EXPECT_EQ(segments[i].kind, c.want[i].second) << c.text << " / " << segments[i].text;
      // Words and numbers must have readings, and latin, silent and fallback segments must have
      // none.
      const bool speaks =
          segments[i].kind == Segment::Kind::words || segments[i].kind == Segment::Kind::number;
      EXPECT_EQ(!segments[i].readings.empty(), speaks) << c.text << " / " << segments[i].text;
    }
  }
}

// Only coverage is checked here: malformed times, fractions over zero, bare currency signs, very
// long digit runs and repeated "b." must still leave every byte in exactly one segment, in both
// languages.
TEST(Readings, OddInputKeepsEveryByte) {
  const FrontEnd front_end(lexicon(), {});
  const std::vector<std::string> texts = {"",
                                          " ",
                                          "---",
                                          "1.2.3.4",
                                          "12:99",
                                          "99999999999999999999",
                                          "$",
                                          "¥",
                                          "3/0",
                                          "HK$",
                                          "-",
                                          "1,23",
                                          "b.",
                                          "一",
                                          "不",
                                          "%%",
                                          "第",
                                          "２０２４年",
                                          std::string(300, '9'),
                                          [] {
                                            std::string s;
                                            for (int i = 0; i < 100; ++i) s += "b.";
                                            return s;
                                          }()};
  for (const auto language : {Language::mandarin, Language::cantonese}) {
    for (const auto& t : texts) expect_whole_text(t, front_end.segments(language, t));
  }
}

// Gives each test an empty temporary directory that the front-end watches for per-language
// dictionary files.
class UserDictionaryTest : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& content) {
    // Written beside and renamed, as editors save; the time step makes the change visible.
    const auto path = dir_.path() / name;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(path.string() + ".new") << content;
    std::filesystem::rename(path.string() + ".new", path);
  }
  TempDir dir_;
};

TEST_F(UserDictionaryTest, OverridesReloadsAndSkipsBadLines) {
  std::vector<std::string> log;
  // Every skipped dictionary line is passed to the callback, so the test can count them.
  const FrontEnd front_end(lexicon(), dir_.path(), [&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(spoken(front_end.segments(Language::mandarin, "銀行行長")), "yin2 hang2 hang2 zhang3");

  // The lines without a tab, with tone 9, and with an empty word are the bad ones; the comment
  // line is ignored without a log entry.
  write("readings-mandarin.txt",
        "# my words\n"
        "行長\txing2 zhang3\n"
        "銀行行長\tyin2 hang2 hang2 zhang3 zhang3\n"
        "bad line without tab\n"
        "壞\tbad9\n"
        "\tni3\n"
        "卡拉OK\tka3 la1 ou1 kei4\n");
  auto segments = front_end.segments(Language::mandarin, "銀行行長和卡拉OK");
  // The five-syllable entry for the whole phrase beats the shorter 行長 entry, and the mixed-script
  // 卡拉OK entry is read as one word.
  EXPECT_EQ(spoken(segments), "yin2 hang2 hang2 zhang3 zhang3 he2 ka3 la1 ou1 kei4") << "longest match first";
  EXPECT_TRUE(segments.front().from_user);
  EXPECT_EQ(spoken(front_end.segments(Language::mandarin, "行長")), "xing2 zhang3");
  EXPECT_EQ(log.size(), 3u) << "one line per bad entry";
  for (const auto& line : log) EXPECT_NE(line.find("readings-mandarin.txt:"), std::string::npos) << line;
  // Cantonese has a file of its own.
  EXPECT_EQ(spoken(front_end.segments(Language::cantonese, "行長")), "hong4 zoeng2");

  // After rewriting, only 行長 is overridden, so the longer phrase falls back to built-in data.
  write("readings-mandarin.txt", "行長\thang2 zhang3\n");
  EXPECT_EQ(spoken(front_end.segments(Language::mandarin, "銀行行長")), "yin2 hang2 hang2 zhang3")
      << "reloaded";
  std::filesystem::remove(dir_.path() / "readings-mandarin.txt");
  EXPECT_EQ(spoken(front_end.segments(Language::mandarin, "行長")), "hang2 zhang3") << "built-in data again";

  // 銀行's tone 9 makes that line invalid, so the built-in ngan4 hong4 is read while the 行長 override
  // still applies.
  write("readings-cantonese.txt", "行長\thong4 zoeng2 zoeng2\n銀行\tngan4 hong9\n");
  EXPECT_EQ(spoken(front_end.segments(Language::cantonese, "銀行行長")), "ngan4 hong4 hong4 zoeng2 zoeng2");

  // Words written in Simplified match the Traditional text the service receives.
  write("readings-mandarin.txt", "银行\tyin2 xing2\n");
  EXPECT_EQ(spoken(front_end.segments(Language::mandarin, "銀行")), "yin2 xing2");
  EXPECT_EQ(spoken(front_end.segments(Language::mandarin, "银行")), "yin2 xing2");
}

}  // namespace
