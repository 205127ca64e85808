// Sentences in process: the reader's split of a text, the sentences synthesis marks (what is not
// heard joins the sentence before), and the timings made of the marks espeak-ng reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"
#include "kantova/service/sentence_split.hpp"
#include "kantova/service/sentence_timings.hpp"
#include "kantova/service/spoken_text.hpp"
#include "kantova/utf8.hpp"

namespace {

using namespace kantova::service;

// The spans' texts, which must cover the text in order.
std::vector<std::string> texts_of(const std::string& text, const std::vector<TextSpan>& spans) {
  const auto offsets = [&] {
    std::vector<std::size_t> o;
    for (std::size_t i = 0; i < text.size();) {
      o.push_back(i);
      kantova::utf8::next(text, i);
    }
    o.push_back(text.size());
    return o;
  }();
  std::vector<std::string> out;
  std::size_t at = 0;
  for (const auto& s : spans) {
    EXPECT_EQ(s.from, at) << "not contiguous";
    EXPECT_LT(s.from, s.to) << "empty span";
    if (s.to >= offsets.size() || s.from > s.to) return out;
    out.push_back(text.substr(offsets[s.from], offsets[s.to] - offsets[s.from]));
    at = s.to;
  }
  EXPECT_EQ(at, offsets.size() - 1) << "does not reach the end";
  return out;
}

struct Case {
  std::string text;
  std::vector<std::string> sentences;
};

TEST(SentenceSplit, AsAReaderSplits) {
  const auto han = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "天";
    return s;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"你好", {"你好"}},
      {"你好。我很好！你呢？", {"你好。", "我很好！", "你呢？"}},
      {"對；錯", {"對；", "錯"}},
      {"真的？！好吧……嗯⋯⋯走", {"真的？！", "好吧……", "嗯⋯⋯", "走"}},
      {"Really?! Yes... ok; no", {"Really?! ", "Yes... ", "ok; ", "no"}},
      {"半角｡全角．完", {"半角｡", "全角．", "完"}},
      // A dot inside a number, a decimal or an abbreviation is no sentence end.
      {"圓周率是3.14。版本2.0好", {"圓周率是3.14。", "版本2.0好"}},
      // ...but one followed by a blank, the end or a character of another script is.
      {"e.g.這樣 U.S.A. 美國", {"e.g.", "這樣 U.S.A. ", "美國"}},
      {"Mr. Wang", {"Mr. ", "Wang"}},
      // Closing quotes and brackets stay with the sentence they close; blanks after it too.
      {"他說：「好。」然後走了。", {"他說：「好。」", "然後走了。"}},
      {"『是嗎？』）》她問。 \t 下一句", {"『是嗎？』）》", "她問。 \t ", "下一句"}},
      {"\"Go.\" 'Now!' (Yes.)", {"\"Go.\" ", "'Now!' ", "(Yes.)"}},
      // Every line break ends one; blank lines go with the sentence before.
      {"第一行\n第二行\r\n\n  第三行", {"第一行\n", "第二行\r\n\n  ", "第三行"}},
      {"\n\n開頭", {"\n\n", "開頭"}},
      {"舊式\r換行\u2028分行", {"舊式\r", "換行\u2028", "分行"}},
      // Short pieces keep their commas; long ones end at the first comma past 40 characters.
      {"一，二，三。", {"一，二，三。"}},
      {han(39) + "，" + han(5) + "，" + han(3), {han(39) + "，" + han(5) + "，", han(3)}},
      {han(41) + "、" + han(3), {han(41) + "、", han(3)}},
      {han(45) + ", " + han(3), {han(45) + ", ", han(3)}},
      {han(45) + "1,000" + han(3), {han(45) + "1,000" + han(3)}},
      // No comma for 120 characters: cut at the last blank, or anywhere without one.
      {han(100) + " " + han(30), {han(100) + " ", han(30)}},
      {han(250), {han(120), han(120), han(10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(texts_of(c.text, split_sentences(c.text)), c.sentences);
  }
}

TEST(SentenceSplit, LongRunsAreCutAtTheGivenPoints) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "天地";  // 200 characters, words of two
  std::vector<std::size_t> words;
  for (std::size_t i = 0; i < 200; i += 2) words.push_back(i);
  // 120 is a word start, so the first cut is there; then the rest.
  const auto spans = split_sentences(text, words);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (TextSpan{0, 120}));
  const std::vector<std::size_t> odd = {0, 2, 101, 150};
  EXPECT_EQ(split_sentences(text, odd).front(), (TextSpan{0, 101}));
}

// The sentences synthesis marks begin where something is heard.
TEST(SentencePlan, SilentSpansJoinTheSentenceBefore) {
  const kantova::readings::Lexicon lexicon(kantova::readings::Lexicon::default_path());
  const kantova::readings::FrontEnd front_end(lexicon, {});
  const std::vector<Case> cases = {
      {"你好。再見。", {"你好。", "再見。"}},
      {"  。「你好」。 😀 。再見！！", {"  。「你好」。 😀 。", "再見！！"}},
      {"😀。", {"😀。"}},
      {"2024年到了。3.5公斤。", {"2024年到了。", "3.5公斤。"}},
      {"Hello world. Next one!\n\n下一句", {"Hello world. ", "Next one!\n\n", "下一句"}},
      {"A。。。B", {"A。。。", "B"}},
      // Quotes and brackets that open a sentence are its own.
      {"你好。「再見！」他說。（笑）", {"你好。", "「再見！」", "他說。", "（笑）"}},
      {"He left. \"Go now.\" 『《書》』", {"He left. ", "\"Go now.\" ", "『《書》』"}},
      // What is unsaid at a sentence's head is still its own text.
      {"你好。😀再見。𠮷野家很好。", {"你好。", "😀再見。", "𠮷野家很好。"}},
  };
  for (const auto language :
       {kantova::readings::Language::mandarin, kantova::readings::Language::cantonese}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      const auto segments = front_end.segments(language, c.text);
      const auto plan = plan_sentences(segments);
      EXPECT_EQ(texts_of(c.text, plan.sentences), c.sentences);
      if (c.text == "😀。") {
        EXPECT_TRUE(plan.first_segment.empty());
        continue;
      }
      // One mark per sentence, each before a heard segment, in order.
      ASSERT_EQ(plan.first_segment.size(), plan.sentences.size());
      std::string marks;
      const auto spoken = spoken_text(
          language == kantova::readings::Language::mandarin ? Language::mandarin : Language::cantonese,
          segments, &plan.first_segment);
      for (std::size_t i = 0; i < plan.sentences.size(); ++i) {
        EXPECT_TRUE(speaks(segments[plan.first_segment[i]]));
        EXPECT_NE(spoken.find("<mark name=\"" + std::to_string(i) + "\"/>"), std::string::npos) << spoken;
      }
    }
  }
}

TEST(SentenceTimings, StartsBecomeContiguousTimes) {
  using T = TimedSentence;
  const std::vector<TextSpan> spans = {{0, 3}, {3, 5}, {5, 9}, {9, 12}};
  SentenceTimings t(spans);
  EXPECT_EQ(t.known(), std::vector<T>{});
  EXPECT_EQ(t.json(), "{\"complete\":false,\"sentences\":[]}");
  t.started(0, 7);  // the first begins the audio whatever espeak-ng says
  EXPECT_EQ(t.known(), (std::vector<T>{{{0, 3}, 0, {}}}));
  t.started(1, 400);
  t.started(1, 500);  // reported twice: the first one holds
  EXPECT_EQ(t.known(), (std::vector<T>{{{0, 3}, 0, 400}, {{3, 5}, 400, {}}}));
  EXPECT_EQ(t.json(),
            "{\"complete\":false,\"sentences\":[{\"from\":0,\"to\":3,\"start_ms\":0,\"end_ms\":400},"
            "{\"from\":3,\"to\":5,\"start_ms\":400}]}");
  // Sentence 2 never reported, 3 reported: 2 joins 1.
  t.started(3, 900);
  EXPECT_EQ(t.known(), (std::vector<T>{{{0, 3}, 0, 400}, {{3, 9}, 400, 900}, {{9, 12}, 900, {}}}));
  EXPECT_EQ(t.known(1000), (std::vector<T>{{{0, 3}, 0, 400}, {{3, 9}, 400, 900}, {{9, 12}, 900, 1000}}));
  EXPECT_EQ(t.json(1000),
            "{\"complete\":true,\"duration_ms\":1000,\"sentences\":["
            "{\"from\":0,\"to\":3,\"start_ms\":0,\"end_ms\":400},{\"from\":3,\"to\":9,\"start_ms\":400,\"end_"
            "ms\":900},"
            "{\"from\":9,\"to\":12,\"start_ms\":900,\"end_ms\":1000}]}");

  // Times that do not increase, or reach past the end, join the sentence before.
  SentenceTimings same(spans);
  same.started(1, 0);
  same.started(2, 300);
  same.started(3, 300);
  EXPECT_EQ(same.known(300), (std::vector<T>{{{0, 12}, 0, 300}}));
  EXPECT_EQ(same.known(301), (std::vector<T>{{{0, 5}, 0, 300}, {{5, 12}, 300, 301}}));
  // Complete with nothing reported: one sentence over the whole audio.
  EXPECT_EQ(SentenceTimings(spans).known(50), (std::vector<T>{{{0, 12}, 0, 50}}));
  EXPECT_EQ(SentenceTimings(std::vector<TextSpan>{}).json(50),
            "{\"complete\":true,\"duration_ms\":50,\"sentences\":[]}");
}

}  // namespace
