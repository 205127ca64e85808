// Rate, pitch and volume, and the subtitles of every audio file, against the real service.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kantova/protocol.hpp"
#include "kantova/service/audio_cache.hpp"
#include "kantova/service/subtitles.hpp"
#include "kantova/service/synthesizer.hpp"
#include "kantova/voices.hpp"
#include "mp3_checks.hpp"
#include "readings_version.hpp"
#include "shared_speechd_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kantova::testing;
using kantova::service::AudioCache;
using kantova::service::Language;
using kantova::service::Prosody;

// Adds two helpers to the shared service fixture: a GET under /tool/ that checks the status and
// returns the body, and the subtitle path that sits beside an audio path.
class VoiceTest : public SharedSpeechdTest {
 protected:
  // With no response at all it records a failure and returns an empty string, so the caller's own
  // checks on the body fail next instead of reading a missing reply.
  static std::string get(const std::string& path, int expect_status = 200) {
    auto res = client().Get("/tool/" + path);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, expect_status) << path << ": " << res->body;
    return res->body;
  }
  // Drops the last four characters, so the path must end in ".mp3": "audio/k.mp3" becomes
  // "audio/k.srt".
  static std::string srt_of(const std::string& mp3_path) {
    return mp3_path.substr(0, mp3_path.size() - 4) + ".srt";
  }
};

const std::string sample_text = "今天天氣很好。我們去公園散步吧！";

// For both languages (2 and 1), leaving out the prosody fields, spelling them out at their
// defaults, and writing the rate as 1.00 must all give the file that key_for names for an empty
// Prosody.
TEST_F(VoiceTest, WithoutFieldsTheKeyIsAsItAlwaysWasAndDefaultsSpelledOutShareIt) {
  for (auto [number, language] : {std::pair{2, Language::mandarin}, std::pair{1, Language::cantonese}}) {
    const auto expected =
        "audio/" +
        AudioCache::key_for(language, sample_text, {}, kantova::testing::service_readings_version()) + ".mp3";
    EXPECT_EQ(speak(number, sample_text), expected);
    EXPECT_EQ(speak(number, sample_text, "&rate=1&pitch=0&volume=100"), expected);
    EXPECT_EQ(speak(number, sample_text, "&rate=1.00"), expected);
  }
  // The defaults hand espeak-ng exactly its own starting values.
  const auto params = kantova::service::Synthesizer::engine_parameters(Prosody{});
  EXPECT_EQ(params.rate, 175);
  EXPECT_EQ(params.pitch, 50);
  EXPECT_EQ(params.range, 50);
  EXPECT_EQ(params.volume, 100);
}

TEST_F(VoiceTest, RatePitchAndVolumeChangeTheAudioAndTheKey) {
  const auto plain_path = speak(2, sample_text);
  auto plain = decode_mp3(get(plain_path));
  ASSERT_TRUE(plain);

  // Each bound is a ratio to the plain audio. For example, rate=2 must take 35–65% as long, and
  // volume=50 must keep the length within 10% and give 35–65% of the RMS loudness.
  struct Case {
    std::string fields;
    double min_duration_ratio, max_duration_ratio;
    double min_rms_ratio, max_rms_ratio;
  };
  const std::vector<Case> cases = {
      {"&rate=2", 0.35, 0.65, 0.5, 2.0},   {"&rate=3", 0.2, 0.5, 0.3, 2.5},
      {"&rate=0.5", 1.5, 2.5, 0.5, 2.0},   {"&pitch=7", 0.8, 1.25, 0.3, 3.0},
      {"&pitch=-12", 0.8, 1.25, 0.3, 3.0}, {"&volume=50", 0.9, 1.1, 0.35, 0.65},
      {"&volume=0", 0.9, 1.1, 0.0, 0.05},
  };
  std::set<std::string> paths{plain_path};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const auto path = speak(2, sample_text, c.fields);
    // insert's second member is false when the path was already seen, which means two different
    // settings were given the same cache key.
    EXPECT_TRUE(paths.insert(path).second) << "shares a file with another setting";
    const auto mp3 = get(path);
    EXPECT_TRUE(mp3_is_complete(mp3));
    auto audio = decode_mp3(mp3);
    ASSERT_TRUE(audio);
    const double d = audio->seconds() / plain->seconds();
    const double r = audio->rms() / plain->rms();
    EXPECT_GE(d, c.min_duration_ratio);
    EXPECT_LE(d, c.max_duration_ratio);
    EXPECT_GE(r, c.min_rms_ratio);
    EXPECT_LE(r, c.max_rms_ratio);
  }
}

// Pitch is heard, not just keyed: semitones move the voice's fundamental by 2^(n/12).
TEST_F(VoiceTest, PitchMovesTheVoiceBySemitones) {
  auto plain = decode_mp3(get(speak(2, sample_text)));
  ASSERT_TRUE(plain);
  // Median fundamental frequency of the default voice; at 60 Hz or below the test stops, since no
  // later ratio would mean anything.
  const double base = median_f0(*plain);
  ASSERT_GT(base, 60);
  for (int semitones : {-12, -5, 7, 12}) {
    auto moved = decode_mp3(get(speak(2, sample_text, "&pitch=" + std::to_string(semitones))));
    ASSERT_TRUE(moved);
    // For -12 semitones the expected ratio is 0.5, and for 7 it is about 1.498; the 6% tolerance
    // scales with that expected ratio.
    const double expected = std::pow(2.0, semitones / 12.0);
    EXPECT_NEAR(median_f0(*moved) / base, expected, expected * 0.06)
        << semitones << " semitones from " << base << " Hz";
  }
}

// Each voice is heard as itself: the women clearly above the men, and no two alike in pitch.
TEST_F(VoiceTest, EachVoiceHasItsOwnPitch) {
  for (int number : {1, 2}) {
    const auto plain_path = speak(number, sample_text);
    std::vector<double> f0;
    // f0 is filled in voice_choices order, so f0[0] is always the first choice's pitch, and the
    // pair loop below can index names with the same i and j.
    for (const auto& choice : kantova::protocol::voice_choices) {
      const auto path = speak(number, sample_text, "&voice=" + std::string(choice.name));
      // The language's own voice named is the audio a request without the field gets.
      if (choice.variant.empty()) {
        EXPECT_EQ(path, plain_path);
      } else {
        EXPECT_NE(path, plain_path) << choice.name;
      }
      auto audio = decode_mp3(get(path));
      ASSERT_TRUE(audio);
      f0.push_back(median_f0(*audio));
      ASSERT_GT(f0.back(), 60) << choice.name;
      // A voice whose name starts with 女 must be more than 1.5 times the first choice's median
      // pitch.
      if (choice.name.starts_with("女")) {
        EXPECT_GT(f0.back(), f0[0] * 1.5) << choice.name;
      }
    }
    // Every pair must differ by more than 4%: 210 Hz against 200 Hz gives 0.05 and passes, while
    // 206 Hz against 200 Hz gives 0.03 and fails.
    for (std::size_t i = 0; i < f0.size(); ++i) {
      for (std::size_t j = i + 1; j < f0.size(); ++j) {
        EXPECT_GT(std::abs(f0[i] / f0[j] - 1), 0.04)
            << "language " << number << ": " << kantova::protocol::voice_choices[i].name << " " << f0[i]
            << " Hz, " << kantova::protocol::voice_choices[j].name << " " << f0[j] << " Hz";
      }
    }
  }
}

TEST_F(VoiceTest, OutOfRangeValuesAreRefusedWithAReason) {
  // These are values outside each field's range, a non-number, an unknown voice, a percent-encoded
  // voice name and an empty voice.
  for (const std::string fields : {"&rate=0.2", "&rate=4", "&pitch=20", "&volume=300", "&rate=abc",
                                   "&volume=-1", "&voice=f5", "&voice=%E5%A5%B3", "&voice="}) {
    auto res = post(2, sample_text, fields);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << fields;
    // The reply must name the field: for "&rate=0.2", find('=') is 5, so substr(1, 4) gives
    // "rate".
    EXPECT_NE(res->body.find(fields.substr(1, fields.find('=') - 1)), std::string::npos) << res->body;
  }
}

// One parsed subtitle entry, with its times in seconds.
struct Cue {
  double start, end;
  std::string text;
};

// Reads "HH:MM:SS,mmm" at fixed offsets: "01:02:03,004" gives 3600 + 120 + 3 + 0.004 = 3723.004.
double seconds_of(const std::string& t) {
  return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stoi(t.substr(6, 2)) +
         std::stoi(t.substr(9, 3)) / 1000.0;
}

std::vector<Cue> parse_srt(const std::string& srt) {
  // A cue is an index line, a "start --> end" line, then text up to the first blank line. [^]
  // matches any character, newlines included, and the lazy *? stops at the first "\n\n", so a
  // cue's text may span lines.
  static const std::regex cue(R"((\d+)\n(\d\d:\d\d:\d\d,\d\d\d) --> (\d\d:\d\d:\d\d,\d\d\d)\n([^]*?)\n\n)");
  std::vector<Cue> out;
  std::size_t consumed = 0;
  for (std::sregex_iterator it(srt.begin(), srt.end(), cue), end; it != end; ++it) {
    // Each match must begin exactly where the previous one ended, and the indices must run 1, 2, 3
    // with no gaps.
    EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed) << "stray text in the file";
    EXPECT_EQ(std::stoul((*it)[1]), out.size() + 1);
    out.push_back({seconds_of((*it)[2]), seconds_of((*it)[3]), (*it)[4]});
    consumed = it->position() + it->length();
  }
  EXPECT_EQ(consumed, srt.size()) << "stray text at the end";
  return out;
}

TEST_F(VoiceTest, SubtitlesHaveACuePerSentenceTimedAgainstTheAudio) {
  struct Case {
    int language;
    std::string fields;
    std::string text;
    std::vector<std::string> cues;
  };
  // Runs of blanks and blank lines make no empty cue, and text made only of whitespace gives a
  // file with no cues.
  const std::vector<Case> cases = {
      {2, "", sample_text, {"今天天氣很好。", "我們去公園散步吧！"}},
      {1, "", sample_text, {"今天天氣很好。", "我們去公園散步吧！"}},
      {2, "&rate=2", sample_text, {"今天天氣很好。", "我們去公園散步吧！"}},
      {1, "&rate=3&pitch=-7&volume=150", sample_text, {"今天天氣很好。", "我們去公園散步吧！"}},
      {1, "&rate=0.5", "你好嗎？我很好。\n\n  謝謝你。", {"你好嗎？", "我很好。", "謝謝你。"}},
      {2, "", "只有一句沒有標點", {"只有一句沒有標點"}},
      // A line break ends a sentence, as it does for a reader.
      {2, "", "第一行,\n第二行。下一句", {"第一行,", "第二行。", "下一句"}},
      {1, "", "   \n ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + c.fields + " language " + std::to_string(c.language));
    const auto path = speak(c.language, c.text, c.fields);
    // Fetched directly rather than through get(), so the Content-Type header can be checked.
    auto res = client().Get("/tool/" + srt_of(path));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-subrip; charset=utf-8");
    const auto cues = parse_srt(res->body);
    auto audio = decode_mp3(get(path));
    ASSERT_TRUE(audio);
    ASSERT_EQ(cues.size(), c.cues.size()) << res->body;
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_EQ(cues[i].text, c.cues[i]);
      EXPECT_LT(cues[i].start, cues[i].end);
      if (i > 0) {
        // Cues tile the audio: each one starts exactly where the one before it ended, leaving no
        // gap and no overlap.
        EXPECT_DOUBLE_EQ(cues[i].start, cues[i - 1].end);
      }
    }
    if (cues.empty()) continue;
    EXPECT_EQ(cues.front().start, 0.0);
    // The encoder adds under 0.1 s of its own at the ends.
    EXPECT_NEAR(cues.back().end, audio->seconds(), 0.1) << res->body;
    // A cue ends where the synthesizer paused between sentences, not at an estimate.
    const auto window = static_cast<std::size_t>(audio->sample_rate * 0.03);
    for (std::size_t i = 0; i + 1 < cues.size(); ++i) {
      const auto end = static_cast<std::size_t>(cues[i].end * audio->sample_rate);
      // Keeps end - window from wrapping around for a cue that ends within the first 30 ms.
      ASSERT_GT(end, window);
      Audio gap{
          audio->sample_rate, 1, {audio->samples.begin() + (end - window), audio->samples.begin() + end}};
      // The RMS of that stretch must be under a tenth of the whole file's RMS.
      EXPECT_LT(gap.rms(), 0.1 * audio->rms()) << "cue " << i + 1 << " ends inside speech";
    }
  }
}

// Names the cache does not hold, the same length in uppercase, and a path that steps out of audio/
// and back in must all get 404.
TEST_F(VoiceTest, SubtitlesOnlyForAudioTheServiceHolds) {
  get("audio/" + std::string(64, 'a') + ".srt", 404);
  get("audio/" + std::string(64, 'A') + ".srt", 404);
  get("audio/../audio/" + std::string(64, 'a') + ".srt", 404);
}

// Audio cached before subtitles were kept is made again on its next request, so every file
// the service names has them.
TEST(VoiceCache, AudioWithoutSubtitlesIsMadeAgain) {
  TempDir dir;
  const auto audio_dir = dir.path() / "data" / "audio";
  const auto key =
      AudioCache::key_for(Language::mandarin, "你好。", {}, kantova::testing::service_readings_version());
  // Posts the same form a client sends. It returns the reply body (the audio path) with the
  // X-Cache header, or two empty strings when there is no reply.
  auto hello = [&](Speechd& speechd) {
    httplib::Client c("127.0.0.1", speechd.port());
    c.set_read_timeout(60, 0);
    auto res = c.Post("/tool/tts_player.php", speech_body(2, encode_like_client("你好。")),
                      "application/x-www-form-urlencoded");
    EXPECT_TRUE(res && res->status == 200);
    return res ? std::pair{res->body, res->get_header_value("X-Cache")}
               : std::pair<std::string, std::string>{};
  };
  std::string path;
  {
    // Scoped so that the first service has exited before its files are touched.
    Speechd speechd(dir.path() / "data");
    path = hello(speechd).first;
  }
  // remove returns false for a missing file, so this also checks that the first run wrote the
  // subtitles.
  ASSERT_TRUE(fs::remove(audio_dir / (key + ".srt")));
  Speechd speechd(dir.path() / "data");
  // Same path as before, but reported as a miss, because the audio was made again rather than
  // served from the cache.
  EXPECT_EQ(hello(speechd), (std::pair{path, std::string("miss")}));
  httplib::Client c("127.0.0.1", speechd.port());
  auto srt = c.Get("/tool/audio/" + key + ".srt");
  ASSERT_TRUE(srt);
  EXPECT_EQ(srt->status, 200);
  EXPECT_NE(srt->body.find("你好。"), std::string::npos);
}

TEST(VoiceCache, EvictionTakesTheSubtitlesAlong) {
  TempDir dir;
  const auto audio_dir = dir.path() / "data" / "audio";
  {
    // 1 MB holds a few dozen short files.
    Speechd speechd(dir.path() / "data", {"--cache-max-mb", "1"});
    httplib::Client c("127.0.0.1", speechd.port());
    c.set_read_timeout(60, 0);
    // Every text is 300 bytes plus a distinct number, so each of the 12 requests makes a new file.
    const std::string text(300, 'a');
    for (int i = 0; i < 12; ++i) {
      auto res = c.Post("/tool/tts_player.php", speech_body(2, text + std::to_string(i)),
                        "application/x-www-form-urlencoded");
      ASSERT_TRUE(res && res->status == 200);
    }
    // Ended as a person ends it: a kill could land between a file and its companions.
    EXPECT_EQ(speechd.stop(SIGTERM, std::chrono::seconds(60)), 0);
  }
  // Each .srt must have its .mp3 and the two counts must match, so eviction never left one without
  // the other.
  std::size_t mp3 = 0, srt = 0;
  for (const auto& e : fs::directory_iterator(audio_dir)) {
    const auto ext = e.path().extension();
    if (ext == ".mp3") ++mp3;
    if (ext == ".srt") {
      ++srt;
      EXPECT_TRUE(fs::exists(fs::path(e.path()).replace_extension(".mp3"))) << e.path();
    }
  }
  EXPECT_LT(mp3, 12u) << "nothing was evicted; the test needs longer texts";
  EXPECT_EQ(mp3, srt);
}

TEST(VoiceSrt, TimesAndCueTextFromSentenceTimings) {
  using kantova::service::TimedSentence;
  // srt_time takes milliseconds: 3723004 ms is 1 h, 2 min, 3 s and 4 ms.
  EXPECT_EQ(kantova::service::srt_time(3723004), "01:02:03,004");
  // Cue text trimmed of its blanks and line breaks; sentences with nothing to show get no cue.
  const std::vector<TimedSentence> sentences = {{{0, 8}, 0, 100}, {{8, 10}, 100, 136}, {{10, 12}, 136, 200}};
  EXPECT_EQ(kantova::service::make_srt("甲乙。 \t\r\n  \n丙。", sentences),
            "1\n00:00:00,000 --> 00:00:00,100\n甲乙。\n\n"
            "2\n00:00:00,136 --> 00:00:00,200\n丙。\n\n");
  // Empty text with no sentences gives an empty file.
  EXPECT_EQ(kantova::service::make_srt("", {}), "");
}

}  // namespace
