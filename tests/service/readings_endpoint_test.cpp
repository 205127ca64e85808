// /tool/readings and what synthesis does with the readings, against the real kantova-speechd.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"
#include "kantova/service/readings_reply.hpp"
#include "kantova/service/spoken_text.hpp"
#include "kantova/service/synthesizer.hpp"
#include "mp3_checks.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kantova::testing;
using namespace std::chrono_literals;

// Each test starts its own speechd with data and dictionary directories under tmp_. tmp_ is
// declared before speechd_, so it is constructed first and its path is ready in the initialiser.
// The config directory itself is created afterwards, in the constructor body.
class ReadingsEndpointTest : public ::testing::Test {
 protected:
  ReadingsEndpointTest()
      : speechd_(tmp_.path() / "data", {"--dictionary-dir", (tmp_.path() / "config").string()}) {
    fs::create_directories(tmp_.path() / "config");
  }

  // Sends text in the same form-encoded body the client sends; the 60-second read timeout leaves
  // room for long syntheses.
  httplib::Result post(const char* path, int language, const std::string& text) {
    httplib::Client c("127.0.0.1", speechd_.port());
    c.set_read_timeout(60, 0);
    return c.Post(path, speech_body(language, encode_like_client(text)), "application/x-www-form-urlencoded");
  }

  // Speaks the text and returns the decoded audio (empty when anything failed).
  std::optional<Audio> speak(int language, const std::string& text) {
    // The player request answers with a file name, which is then fetched under /tool/.
    auto res = post("/tool/tts_player.php", language, text);
    if (!res || res->status != 200) return std::nullopt;
    httplib::Client c("127.0.0.1", speechd_.port());
    c.set_read_timeout(60, 0);
    auto mp3 = c.Get("/tool/" + res->body);
    if (!mp3 || mp3->status != 200) return std::nullopt;
    // A long text's first GET is the audio streamed while it was made.
    const bool streamed = mp3->get_header_value("Transfer-Encoding") == "chunked";
    // A chunked reply still has its placeholder first frame, so it is checked only for whole
    // frames; a plain reply must pass the full Info-frame check.
    if (!(streamed ? mp3_frames_whole(mp3->body) : mp3_is_complete(mp3->body))) return std::nullopt;
    return decode_mp3(mp3->body);
  }

  // After the segments, the dictionary file of the request's language, as this service reads it.
  std::string with_dictionary(const std::string& segments_json, int language) const {
    const auto file =
        tmp_.path() / "config" / (language == 2 ? "readings-mandarin.txt" : "readings-cantonese.txt");
    // Drops the expected JSON's final '}' and appends the dictionary field, so segments_json must
    // end with that brace. Language 2 names the Mandarin file; any other value names the Cantonese
    // one.
    return segments_json.substr(0, segments_json.size() - 1) + R"(,"dictionary":")" + file.string() + "\"}";
  }

  void write_dictionary(const std::string& name, const std::string& content) {
    // The 20 ms pause makes the file's modification time differ from the last write. Writing to
    // ".new" and renaming means the service never reads a half-written file.
    std::this_thread::sleep_for(20ms);
    const auto path = tmp_.path() / "config" / name;
    std::ofstream(path.string() + ".new") << content;
    fs::rename(path.string() + ".new", path);
  }

  TempDir tmp_;
  Speechd speechd_;
};

TEST_F(ReadingsEndpointTest, AnswersTheSegmentsAsJson) {
  struct Case {
    int language;
    std::string text;
    std::string json;
  };
  // The fourth case covers quotes and a backslash that must be escaped in the JSON; empty text
  // gives an empty segments array.
  const std::vector<Case> cases = {
      {2, "銀行，iPhone",
       R"({"segments":[{"text":"銀行","readings":["yin2","hang2"]},{"text":"，"},{"text":"iPhone","voice":"en"}]})"},
      {2, "2024年",
       R"({"segments":[{"text":"2024","readings":["er4","ling2","er4","si4"]},{"text":"年","readings":["nian2"]}]})"},
      {1, "呢個😀",
       R"({"segments":[{"text":"呢","readings":["ni1"]},{"text":"個","readings":["go3"]},{"text":"😀"}]})"},
      {2, "\"a\\b\"",
       R"({"segments":[{"text":"\""},{"text":"a","voice":"en"},{"text":"\\"},{"text":"b","voice":"en"},{"text":"\""}]})"},
      {2, "", R"({"segments":[]})"},
  };
  for (const auto& c : cases) {
    auto res = post("/tool/readings", c.language, c.text);
    ASSERT_TRUE(res) << c.text;
    EXPECT_EQ(res->status, 200) << c.text;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->body, with_dictionary(c.json, c.language));
  }
  // The speech request's rules for the body apply unchanged.
  httplib::Client c("127.0.0.1", speechd_.port());
  // Language 7 is refused with 400 and a message, as the speech request refuses it.
  auto bad = c.Post("/tool/readings", "language=7&text=abc&char=utf-8", "application/x-www-form-urlencoded");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_FALSE(bad->body.empty());
  // A body 1024 bytes over max_body_bytes must be refused with 413 before any segmentation.
  auto big =
      c.Post("/tool/readings",
             "language=2&text=" + std::string(kantova::service::max_body_bytes + 1024, 'a') + "&char=utf-8",
             "application/x-www-form-urlencoded");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST(ReadingsJson, NamesTheDictionaryOnlyWhenJsonCanCarryIt) {
  using kantova::service::readings_json;
  const std::vector<kantova::readings::Segment> none;
  EXPECT_EQ(readings_json(none), R"({"segments":[]})");
  EXPECT_EQ(readings_json(none, "/home/a/.config/kantova/readings-mandarin.txt"),
            R"({"segments":[],"dictionary":"/home/a/.config/kantova/readings-mandarin.txt"})");
  EXPECT_EQ(readings_json(none, "/home/\"q\"/詞典.txt"),
            R"({"segments":[],"dictionary":"/home/\"q\"/詞典.txt"})");
  // A path that is not valid UTF-8 is left out entirely, while quotes and non-ASCII UTF-8 are kept
  // with escaping.
  EXPECT_EQ(readings_json(none, "/home/\xFF/readings-mandarin.txt"), R"({"segments":[]})") << "not UTF-8";
}

TEST_F(ReadingsEndpointTest, TextsThatCrashedTheVoiceGiveAudio) {
  std::string bees;
  for (int i = 0; i < 100; ++i) bees += "b.";
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "我嘅電話號碼係1234567890123"},
      {1, "12345678901234"},
      {2, "12345678901234"},
      {1, bees},
      {2, bees},
      {1, "b.b.b.b.b." + bees + "。好"},
      {2, "<speak>[[a]]</voice>&amp;"},
  };
  // Each text must give more than a quarter second of decodable audio.
  for (const auto& [language, text] : cases) {
    const auto audio = speak(language, text);
    ASSERT_TRUE(audio) << text;
    EXPECT_GT(audio->seconds(), 0.25) << text;
  }
  httplib::Client c("127.0.0.1", speechd_.port());
  // A plain GET after those texts still answers 200, showing the service is still serving.
  auto alive = c.Get("/duvazode/pelto/jc.txt");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  // Digits read digit by digit: about a syllable each, not a spelled-out code or silence.
  const auto digits = speak(1, "我嘅電話號碼係1234567890123");
  ASSERT_TRUE(digits);
  // The 13 digits plus seven characters must last over 3 s and be loud enough to rule out
  // near-silence.
  EXPECT_GT(digits->seconds(), 3.0);
  EXPECT_GT(digits->rms(), 500);
}

TEST_F(ReadingsEndpointTest, AudioFollowsTheReadingsAndTheDictionary) {
  // What the service speaks is what the front-end reads, synthesised here the same way.
  const std::string text = "銀行行長說2024年利率是3.5%";
  const auto served = speak(2, text);
  ASSERT_TRUE(served);
  {
    const kantova::readings::Lexicon lexicon(kantova::readings::Lexicon::default_path());
    const kantova::readings::FrontEnd front_end(lexicon, {});
    kantova::service::Synthesizer synthesizer;
    std::size_t samples = 0;
    synthesizer.synthesize_markup(
        kantova::service::Language::mandarin,
        kantova::service::spoken_text(kantova::service::Language::mandarin,
                                      front_end.segments(kantova::readings::Language::mandarin, text)),
        [&](std::span<const std::int16_t> piece) { samples += piece.size(); });
    // Served length and local sample count over sample_rate must agree within 0.1 s.
    EXPECT_NEAR(served->seconds(), double(samples) / synthesizer.sample_rate(), 0.1);
  }

  const auto before = speak(2, "銀行");
  ASSERT_TRUE(before);
  write_dictionary("readings-mandarin.txt", "# test\n銀行\tyin2 hang2 yin2 hang2 yin2 hang2\nbroken line\n");
  auto json = post("/tool/readings", 2, "銀行");
  ASSERT_TRUE(json);
  EXPECT_EQ(
      json->body,
      with_dictionary(
          R"({"segments":[{"text":"銀行","readings":["yin2","hang2","yin2","hang2","yin2","hang2"]}]})", 2));
  const auto after = speak(2, "銀行");
  ASSERT_TRUE(after);
  // Longer audio after the change shows cached audio depends on the readings, not only on the
  // text.
  EXPECT_GT(after->seconds(), before->seconds() * 2)
      << "the cached file of the old reading must not be served";
  EXPECT_NE(speechd_.log().find("readings-mandarin.txt:3: skipped"), std::string::npos) << speechd_.log();

  // The Cantonese file is separate, and removing a file brings the built-in readings back.
  auto yue = post("/tool/readings", 1, "銀行");
  ASSERT_TRUE(yue);
  EXPECT_EQ(yue->body, with_dictionary(R"({"segments":[{"text":"銀行","readings":["ngan4","hong4"]}]})", 1));
  fs::remove(tmp_.path() / "config" / "readings-mandarin.txt");
  const auto again = speak(2, "銀行");
  ASSERT_TRUE(again);
  // With the file removed, the word's length must return to its first measurement within 0.1 s.
  EXPECT_NEAR(again->seconds(), before->seconds(), 0.1);
}

// Each case traces front-end readings into espeak-ng markup. For example, 展覽館 has three third
// tones, and every one but the last becomes tone 2. In 我，好 the comma keeps 我 at tone 3, and Latin
// words are wrapped in an English voice.
TEST(SpokenText, ReadingsOnlyWithThirdToneChangeAndEscapedWords) {
  const kantova::readings::Lexicon lexicon(kantova::readings::Lexicon::default_path());
  const kantova::readings::FrontEnd front_end(lexicon, {});
  using kantova::service::Language;
  auto spoken = [&](Language language, const std::string& text) {
    return kantova::service::spoken_text(
        language, front_end.segments(kantova::service::readings_language(language), text));
  };
  struct Case {
    Language language;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      // espeak-ng says tone-numbered third tones as written, so the change is made for it.
      {Language::mandarin, "你好", "<speak> ni2 hao3 </speak>"},
      {Language::mandarin, "展覽館", "<speak> zhan2 lan2 guan3 </speak>"},
      {Language::mandarin, "我，好", "<speak> wo3 ,  hao3 </speak>"},
      {Language::cantonese, "你好", "<speak> nei5 hou2 </speak>"},
      {Language::mandarin, "用WiFi", "<speak> yong4 <voice name=\"en\">WiFi</voice> </speak>"},
      {Language::mandarin, "😀★", "<speak> </speak>"},
      // Markup in the person's text never reaches espeak-ng as markup.
      {Language::mandarin, "<speak>[[a]]</voice>&amp;",
       "<speak> <voice name=\"en\">speak</voice> <voice name=\"en\">a</voice> <voice "
       "name=\"en\">voice</voice> "
       "<voice name=\"en\">amp</voice> <break strength=\"medium\"/> </speak>"},
  };
  for (const auto& c : cases) EXPECT_EQ(spoken(c.language, c.text), c.want) << c.text;
  // Text of only emoji and punctuation must count as saying nothing, while one readable character
  // must not.
  EXPECT_TRUE(kantova::service::says_nothing(spoken(Language::mandarin, "😀，。")));
  EXPECT_FALSE(kantova::service::says_nothing(spoken(Language::mandarin, "好")));
}

}  // namespace
