// Marks inside a text: pauses and voice changes heard in the audio, kept out of subtitles and
// timings, read as text when malformed or not asked for.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "kantova/protocol.hpp"
#include "kantova/service/form.hpp"
#include "kantova/service/text_marks.hpp"
#include "kantova/utf8.hpp"
#include "kantova/voices.hpp"
#include "mp3_checks.hpp"
#include "shared_speechd_test.hpp"

namespace {

using namespace kantova::testing;
using kantova::service::find_marks;
using kantova::service::TextMark;
using Kind = TextMark::Kind;

// Positions in TextMark are counted in code points, with an exclusive end.
struct MarkCase {
  std::string text;
  std::vector<TextMark> marks;  // none: all of it is text
};

TEST(TextMarks, FoundOrLeftAsText) {
  // "你好[停顿 2秒]再见" has its mark at code points 2..9: the seven characters [, 停, 顿, space, 2, 秒 and
  // ]. Its 2 s becomes 2000. The voice cases give the voice as 2 for 女声一, 3 for 女声二 and 1 for 男声二.
  // Pauses above 60 s, more than three decimals, a bare or trailing dot, a negative value, a
  // missing or other unit, or no closing bracket leave the text as it is. In "[[停顿 1秒]]" only the
  // inner brackets form the mark.
  const std::vector<MarkCase> cases = {
      {"你好[停顿 2秒]再见", {{2, 9, Kind::pause, 2000, 0}}},
      {"你好[停頓 0.25秒]再见", {{2, 12, Kind::pause, 250, 0}}},
      {"[pause 1.5s]hi", {{0, 12, Kind::pause, 1500, 0}}},
      {"a[ PAUSE  60s ]", {{1, 15, Kind::pause, 60000, 0}}},
      {"[停顿1秒][停顿 0秒]", {{0, 6, Kind::pause, 1000, 0}, {6, 13, Kind::pause, 0, 0}}},
      {"好[声音 女声一]好", {{1, 9, Kind::voice, 0, 2}}},
      {"好[聲音 女聲二]", {{1, 9, Kind::voice, 0, 3}}},
      {"[voice 男声二]好", {{0, 11, Kind::voice, 0, 1}}},
      {"好[停顿 60.001秒]", {}},
      {"好[停顿 61秒]", {}},
      {"好[停顿 abc秒]", {}},
      {"好[停顿 -1秒]", {}},
      {"好[停顿 1]", {}},
      {"好[停顿 1秒", {}},
      {"好[pause 1.2345s]", {}},
      {"好[pause .5s]", {}},
      {"好[pause 1.s]", {}},
      {"好[停顿 1分]", {}},
      {"好[声音 女声九]", {}},
      {"好[声音 f5]", {}},
      {"好[声音]", {}},
      {"好[停顿 9999999999秒]", {}},
      {"[[停顿 1秒]]", {{1, 8, Kind::pause, 1000, 0}}},
  };
  // Whatever was found, the returned text must keep the sent text's length in code points.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto marked = find_marks(c.text);
    EXPECT_EQ(marked.marks, c.marks);
    // Every position stays where it was; a mark's characters are blanks, the rest as sent.
    ASSERT_EQ(kantova::utf8::length(marked.text), kantova::utf8::length(c.text));
    if (c.marks.empty()) {
      EXPECT_EQ(marked.text, c.text);
    }
    // Walks the text one code point at a time, and expects every character inside the mark's span
    // to have been replaced by a space.
    for (const auto& m : c.marks) {
      std::size_t i = 0, cp = 0;
      while (i < marked.text.size()) {
        const auto ch = kantova::utf8::next(marked.text, i);
        if (cp >= m.from && cp < m.to) {
          EXPECT_EQ(ch, U' ');
        }
        ++cp;
      }
    }
  }
}

// The marks field may be absent, 0 or 1. An empty value, any other value or a repeated field is a
// 400 error whose reason names the field.
TEST(TextMarks, TheFieldAsksForThemAndIsCheckedStrictly) {
  using kantova::service::parse_speech_form;
  using kantova::service::SpeechRequest;
  const std::string head = "language=2&text=a&char=0";
  for (const auto& [fields, marks] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"&marks=1", true}, {"&marks=0", false}, {"&rate=2&marks=1&voice=女声一", true}}) {
    const auto parsed = parse_speech_form(head + fields);
    const auto* ok = std::get_if<SpeechRequest>(&parsed);
    ASSERT_NE(ok, nullptr) << fields;
    EXPECT_EQ(ok->marks, marks) << fields;
  }
  for (const std::string fields : {"&marks=2", "&marks=", "&marks=yes", "&marks=1&marks=1"}) {
    const auto parsed = parse_speech_form(head + fields);
    const auto* error = std::get_if<kantova::service::FormError>(&parsed);
    ASSERT_NE(error, nullptr) << fields;
    EXPECT_EQ(error->status, 400);
    EXPECT_NE(error->reason.find("marks"), std::string::npos) << error->reason;
  }
}

struct Sentence {
  // One timing entry: a sentence's code-point span in the text and its start in the audio, in
  // milliseconds.
  std::size_t from, to, start_ms;
};

class MarksTest : public SharedSpeechdTest {
 protected:
  // A failed request is recorded through EXPECT and returns an empty body, so the calling test can
  // continue.
  static std::string get(const std::string& path) {
    auto res = client().Get("/tool/" + path);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << path;
    return res->body;
  }
  // Marks are on by default, and passing "" asks for plain reading. Undecodable audio gives an
  // empty Audio, after a recorded failure.
  static Audio audio(int language, const std::string& text, const std::string& fields = "&marks=1") {
    auto decoded = decode_mp3(get(speak(language, text, fields)));
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : Audio{};
  }
  // Swaps the last four characters of the audio path for ".json". The regex reads only from, to
  // and start_ms, in that order, from each object.
  static std::vector<Sentence> timings(const std::string& path) {
    const auto json = get(path.substr(0, path.size() - 4) + ".json");
    static const std::regex item(R"(\{"from":(\d+),"to":(\d+),"start_ms":(\d+))");
    std::vector<Sentence> out;
    for (std::sregex_iterator it(json.begin(), json.end(), item), end; it != end; ++it)
      out.push_back({std::stoul((*it)[1]), std::stoul((*it)[2]), std::stoul((*it)[3])});
    return out;
  }
};

// Where sound is, in 10 ms frames: the first and last loud frame, and the longest quiet run.
struct Quiet {
  double first_sound = 0, last_sound = 0, longest_gap = 0;
};
// Works in frames of sample_rate/100 samples, such as 240 at 24000 Hz. A frame whose RMS is under
// 200 counts as quiet, and a partial frame at the end is skipped. A gap runs from the end of one
// loud frame to the start of the next: loud frames at 1.00 s and 3.00 s give 3.00 − 1.01 = 1.99 s.
// Audio that is all quiet gives all zeros.
Quiet quiet_of(const Audio& a) {
  const std::size_t frame = static_cast<std::size_t>(a.sample_rate / 100);
  Quiet q;
  bool any = false;
  double gap_start = 0;
  for (std::size_t at = 0; at + frame <= a.samples.size(); at += frame) {
    double sum = 0;
    for (std::size_t i = 0; i < frame; ++i) sum += double(a.samples[at + i]) * a.samples[at + i];
    const double t = double(at) / a.sample_rate;
    if (std::sqrt(sum / frame) < 200) continue;
    if (!any) q.first_sound = t;
    if (any) q.longest_gap = std::max(q.longest_gap, t - gap_start);
    any = true;
    q.last_sound = t + 0.01;
    gap_start = t + 0.01;
  }
  return q;
}

const std::string sentence = "今天天气很好";
const std::string sentence2 = "我们去公园吧";

TEST_F(MarksTest, PausesLastAsLongAsAskedWhereverTheyStand) {
  // The enumerators are named through cases-> because the enum belongs to an unnamed struct type.
  const struct {
    std::string text;
    double pause_s;
    enum { middle, start, end } where;
  } cases[] = {
      {sentence + "[停顿 2秒]" + sentence2, 2.0, cases->middle},
      {sentence + "[pause 0.5s]" + sentence2, 0.5, cases->middle},
      {sentence + "[停顿 1秒][停顿 1.5秒]" + sentence2, 2.5, cases->middle},
      {"[停顿 1.5秒]" + sentence, 1.5, cases->start},
      {sentence + "[pause 1s]", 1.0, cases->end},
  };
  // Each case is measured against the same text without marks, in both languages. Two adjacent
  // pauses add up: 1 s + 1.5 s gives 2.5 s.
  for (int language : {2, 1}) {
    const auto plain = quiet_of(audio(language, sentence + sentence2, ""));
    const auto plain_one = audio(language, sentence, "");
    const auto plain_one_quiet = quiet_of(plain_one);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text + " language " + std::to_string(language));
      const auto a = audio(language, c.text);
      const auto q = quiet_of(a);
      if (c.where == c.middle) {
        // Subtracting the longest gap of the plain audio removes the natural pause between the two
        // sentences, leaving only the added pause.
        EXPECT_NEAR(q.longest_gap - plain.longest_gap, c.pause_s, 0.12) << q.longest_gap;
      } else if (c.where == c.start) {
        EXPECT_NEAR(q.first_sound - plain_one_quiet.first_sound, c.pause_s, 0.05);
      } else {
        // espeak-ng's own short pause at the end is not added to it.
        EXPECT_NEAR(a.seconds() - q.last_sound, c.pause_s, 0.1);
        EXPECT_NEAR(q.last_sound, plain_one_quiet.last_sound, 0.05);
      }
    }
  }
  // A text of nothing but a pause is that pause.
  EXPECT_NEAR(audio(2, "[停顿 3秒]").seconds(), 3.0, 0.1);
}

// A female voice mark and a male voice mark split the text into three sentences. The audio is cut
// at each sentence's start_ms, and the median pitch is taken on each part: below 120 Hz for the
// male parts, above 150 Hz for the female part.
TEST_F(MarksTest, AVoiceMarkChangesTheVoiceFromThereOn) {
  const std::string text = sentence + "。[声音 女声一]" + sentence2 + "。[voice 男声一]" + sentence + "。";
  for (int language : {2, 1}) {
    SCOPED_TRACE(language);
    const auto path = speak(language, text, "&marks=1");
    const auto decoded = decode_mp3(get(path));
    ASSERT_TRUE(decoded);
    const auto t = timings(path);
    ASSERT_EQ(t.size(), 3u);
    std::vector<double> f0;
    for (std::size_t i = 0; i < 3; ++i) {
      Audio part = *decoded;
      // The sample index is start_ms × rate / 1000, multiplied first so integer division loses
      // nothing. For example, 1500 ms at 24000 Hz gives 36000.
      const auto from = t[i].start_ms * decoded->sample_rate / 1000;
      const auto to = i + 1 < 3 ? t[i + 1].start_ms * decoded->sample_rate / 1000 : decoded->samples.size();
      part.samples.assign(decoded->samples.begin() + from, decoded->samples.begin() + to);
      f0.push_back(median_f0(part));
    }
    EXPECT_LT(f0[0], 120);
    EXPECT_GT(f0[1], 150);
    EXPECT_LT(f0[2], 120);
    // The request's own voice is where the text starts; a mark goes back to the usual one.
    const auto woman_first =
        decode_mp3(get(speak(language, "[声音 男声一]" + sentence, "&marks=1&voice=女声一")));
    ASSERT_TRUE(woman_first);
    EXPECT_LT(median_f0(*woman_first), 120);
  }
}

// speak returns the file path, so equal paths mean that a malformed mark produces the same request
// as sending no marks field at all.
TEST_F(MarksTest, MalformedMarksAndMarksNotAskedForAreReadAsText) {
  for (const std::string text :
       {"你好[停顿 61秒]", "你好[停顿 abc秒]", "你好[声音 女声九]", "你好[停顿 2秒", "你好[pause 1.2345s]"}) {
    EXPECT_EQ(speak(2, text, "&marks=1"), speak(2, text)) << text;
  }
  // A well-formed mark gives a different file only when marks=1. marks=0 is the same as leaving
  // the field out.
  const std::string text = sentence + "[停顿 2秒]" + sentence2;
  const auto asked = speak(2, text, "&marks=1");
  const auto read = speak(2, text);
  EXPECT_NE(asked, read);
  EXPECT_EQ(speak(2, text, "&marks=0"), read);
  // Read aloud, the mark's words are heard: longer than the text without it, and no 2 s gap.
  const auto read_audio = decode_mp3(get(read));
  ASSERT_TRUE(read_audio);
  EXPECT_GT(read_audio->seconds(), audio(2, sentence + sentence2, "").seconds() + 0.5);
  EXPECT_LT(quiet_of(*read_audio).longest_gap, 1.0);
}

// The text begins with a voice mark and puts a pause, a voice mark, a newline and another pause
// between the sentences, with a pause at the end. The SRT must list only the three sentences, with
// no bracket text, and the first must start at zero.
TEST_F(MarksTest, SubtitlesAndTimingsLeaveMarksOut) {
  const std::string text = "[声音 女声二]" + sentence + "。[停顿 1秒] " + sentence2 +
                           "！[声音 男声二]\n[pause 0.5s]再见。[停顿 1秒]";
  const auto path = speak(2, text, "&marks=1");
  const auto srt = get(path.substr(0, path.size() - 4) + ".srt");
  EXPECT_TRUE(std::regex_match(srt, std::regex("1\n00:00:00,000 --> [0-9:,]+\n今天天气很好。\n\n"
                                               "2\n[0-9:,]+ --> [0-9:,]+\n我们去公园吧！\n\n"
                                               "3\n[0-9:,]+ --> [0-9:,]+\n再见。\n\n")))
      << srt;
  // No sentence's span may overlap any of the five marks.
  const auto t = timings(path);
  ASSERT_EQ(t.size(), 3u);
  const auto marked = find_marks(text);
  ASSERT_EQ(marked.marks.size(), 5u);
  for (const auto& s : t) {
    for (const auto& m : marked.marks) EXPECT_TRUE(s.to <= m.from || s.from >= m.to) << s.from << "-" << s.to;
  }
  // The first sentence's span is its text; the second starts only after the pause.
  EXPECT_EQ(t[0].from, 8u);
  EXPECT_EQ(t[0].to, 15u);
  EXPECT_GT(t[1].start_ms, 1000u);
}

// With marks=1, each mark appears as its own readings item carrying its kind and its value.
// Without the field, no item has a mark key, and the bracket's words get readings of their own,
// such as ting2 for 停.
TEST_F(MarksTest, TheReadingsShowMarksAsMarks) {
  const std::string text = "你好[停顿 1.5秒]再见[声音 女声一]";
  const auto body = speech_body(2, encode_like_client(text));
  auto with = client().Post(std::string(kantova::protocol::readings_path), body + "&marks=1",
                            std::string(kantova::protocol::form_content_type));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->status, 200);
  EXPECT_NE(with->body.find(R"({"text":"[停顿 1.5秒]","mark":"pause","pause_ms":1500})"), std::string::npos)
      << with->body;
  EXPECT_NE(with->body.find(R"({"text":"[声音 女声一]","mark":"voice","voice_name":"女声一"})"),
            std::string::npos)
      << with->body;
  auto without = client().Post(std::string(kantova::protocol::readings_path), body,
                               std::string(kantova::protocol::form_content_type));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->body.find("\"mark\""), std::string::npos);
  EXPECT_NE(without->body.find("ting2"), std::string::npos) << without->body;
}

}  // namespace
