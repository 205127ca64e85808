// Sentence timings against the real service: they cover the text and the audio without gaps,
// name the right characters, start where the sentence is heard, grow while the audio is made,
// agree with the subtitles, and are stored, named and cached like the audio.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kantova/protocol.hpp"
#include "kantova/service/audio_cache.hpp"
#include "kantova/utf8.hpp"
#include "mp3_checks.hpp"
#include "readings_version.hpp"
#include "shared_speechd_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kantova::testing;

// Half-open range of character indices [from, to) into the text, plus its times; end_ms is absent
// only on the last sentence of audio still being made, which expect_contiguous enforces, and the
// defaulted == lets the growth test compare whole sentences.
struct Sentence {
  std::size_t from, to;
  std::uint64_t start_ms;
  std::optional<std::uint64_t> end_ms;
  bool operator==(const Sentence&) const = default;
};
// duration_ms is present exactly when complete is true; expect_contiguous checks that pairing both
// ways.
struct Timings {
  bool complete = false;
  std::optional<std::uint64_t> duration_ms;
  std::vector<Sentence> sentences;
};

// Parsed strictly: the body must be exactly what the parsed values print as.
std::optional<Timings> parse_timings(const std::string& body) {
  // Anchored at the start of the body, so nothing may come before the head; duration_ms is
  // optional in the pattern.
  static const std::regex head(R"(^\{"complete":(true|false)(?:,"duration_ms":(\d+))?,"sentences":\[)");
  static const std::regex item(R"(\{"from":(\d+),"to":(\d+),"start_ms":(\d+)(?:,"end_ms":(\d+))?\})");
  std::smatch m;
  if (!std::regex_search(body, m, head)) return std::nullopt;
  Timings t;
  t.complete = m[1] == "true";
  if (m[2].matched) t.duration_ms = std::stoull(m[2]);
  // Items are searched from just past the head, and regex iteration skips whatever lies between
  // matches, so stray text is not rejected here; the rebuild below catches it.
  for (std::sregex_iterator it(body.begin() + m.length(), body.end(), item), end; it != end; ++it) {
    const auto& s = *it;
    t.sentences.push_back({std::stoul(s[1]), std::stoul(s[2]), std::stoull(s[3]),
                           s[4].matched ? std::optional<std::uint64_t>(std::stoull(s[4])) : std::nullopt});
  }
  // The parsed values are printed back in the service's exact layout and must equal the body, so
  // whitespace, reordered keys, a missing "]}" or leading zeros fail; for example "from":01 parses
  // to 1 but prints as 1, so the strings differ and nullopt is returned.
  std::string again = "{\"complete\":" + std::string(t.complete ? "true" : "false");
  if (t.duration_ms) again += ",\"duration_ms\":" + std::to_string(*t.duration_ms);
  again += ",\"sentences\":[";
  for (std::size_t i = 0; i < t.sentences.size(); ++i) {
    const auto& s = t.sentences[i];
    again += (i ? ",{\"from\":" : "{\"from\":") + std::to_string(s.from) + ",\"to\":" + std::to_string(s.to) +
             ",\"start_ms\":" + std::to_string(s.start_ms);
    if (s.end_ms) again += ",\"end_ms\":" + std::to_string(*s.end_ms);
    again += "}";
  }
  again += "]}";
  if (again != body) return std::nullopt;
  return t;
}

// Converts character indices to bytes through each character's byte offset; an index at or past
// the end maps to text.size(). For "你好a" the offsets are {0,3,6}, so chars(text,1,3) takes bytes 3
// to 7 and gives "好a".
std::string chars(const std::string& text, std::size_t from, std::size_t to) {
  const auto offsets = kantova::utf8::offsets(text);
  const auto at = [&](std::size_t i) { return i < offsets.size() ? offsets[i] : text.size(); };
  return text.substr(at(from), at(to) - at(from));
}

// Contiguous over the text and, once complete, over the whole audio, times strictly increasing.
void expect_contiguous(const Timings& t, std::size_t text_chars) {
  for (std::size_t i = 0; i < t.sentences.size(); ++i) {
    const auto& s = t.sentences[i];
    EXPECT_LT(s.from, s.to);
    if (i == 0) {
      EXPECT_EQ(s.from, 0u);
      EXPECT_EQ(s.start_ms, 0u);
    } else {
      EXPECT_EQ(s.from, t.sentences[i - 1].to);
      EXPECT_EQ(s.start_ms, t.sentences[i - 1].end_ms);
    }
    // Every sentence needs an end time unless it is the last one and the audio is still being
    // made.
    if (i + 1 < t.sentences.size() || t.complete) {
      ASSERT_TRUE(s.end_ms) << "sentence " << i;
      EXPECT_GT(*s.end_ms, s.start_ms);
    } else {
      EXPECT_FALSE(s.end_ms) << "the last sentence of audio still being made has no end";
    }
  }
  // An empty sentence list is allowed even when complete, as for a text of only blanks; otherwise
  // the last sentence must reach both the text's end and the audio's end.
  if (t.complete) {
    ASSERT_TRUE(t.duration_ms);
    if (!t.sentences.empty()) {
      EXPECT_EQ(t.sentences.back().to, text_chars);
      EXPECT_EQ(t.sentences.back().end_ms, t.duration_ms);
    }
  } else {
    EXPECT_FALSE(t.duration_ms);
  }
}

struct Cue {
  std::uint64_t start_ms, end_ms;
  std::string text;
};
std::vector<Cue> parse_srt(const std::string& srt) {
  // Each cue is an index line, two HH:MM:SS,mmm times and text taken lazily up to the first blank
  // line; [^] matches any character including newlines. A cue not followed by "\n\n" is not
  // matched, which the count check later catches.
  static const std::regex cue(
      R"(\d+\n(\d\d):(\d\d):(\d\d),(\d\d\d) --> (\d\d):(\d\d):(\d\d),(\d\d\d)\n([^]*?)\n\n)");
  // Folds the four captured fields into milliseconds: 00:01:02,345 gives ((0·60+1)·60+2)·1000+345
  // = 62345.
  const auto ms = [](const std::smatch& m, int k) {
    return ((std::stoull(m[k]) * 60 + std::stoull(m[k + 1])) * 60 + std::stoull(m[k + 2])) * 1000 +
           std::stoull(m[k + 3]);
  };
  std::vector<Cue> out;
  for (std::sregex_iterator it(srt.begin(), srt.end(), cue), end; it != end; ++it)
    out.push_back({ms(*it, 1), ms(*it, 5), (*it)[9]});
  return out;
}

// The bounds are clamped so a window reaching before the start or past the end shrinks, and to <
// from gives an empty slice; the slice is read as one channel.
double rms(const Audio& a, std::int64_t from, std::int64_t to) {
  from = std::clamp<std::int64_t>(from, 0, static_cast<std::int64_t>(a.samples.size()));
  to = std::clamp<std::int64_t>(to, from, static_cast<std::int64_t>(a.samples.size()));
  // Builds a throwaway Audio over the slice so Audio::rms can be reused.
  return Audio{a.sample_rate, 1, {a.samples.begin() + from, a.samples.begin() + to}}.rms();
}

class TimingsTest : public SharedSpeechdTest {
 protected:
  // Drops the last four characters, the ".mp3", and adds the new extension: "audio/k.mp3" with
  // ".json" becomes "/tool/audio/k.json".
  static std::string with_extension(const std::string& mp3_path, std::string_view ext) {
    return "/tool/" + mp3_path.substr(0, mp3_path.size() - 4) + std::string(ext);
  }
};

TEST_F(TimingsTest, CoverTextAndAudioAndStartWhereEachSentenceIsHeard) {
  struct Case {
    std::string fields;
    std::string text;
    std::vector<std::string> sentences;
  };
  std::string long_sentence;
  for (int i = 0; i < 6; ++i) long_sentence += "我們今天早上在公園裏面一起散步看花，";
  long_sentence += "然後回家。";
  // Each case gives extra form fields, the text, and the exact character slices expected as its
  // sentences.
  const std::vector<Case> cases = {
      {"", "今天天氣很好。我們去公園散步吧！", {"今天天氣很好。", "我們去公園散步吧！"}},
      // Numbers are read as words, yet still map to their own characters.
      {"",
       "2024年10月1日，圓周率是3.14。「1,000人來了！」",
       {"2024年10月1日，圓周率是3.14。", "「1,000人來了！」"}},
      // What is not heard stays with the sentence before, or the first.
      {"", "「你好。」他說。😀 \n\n再見", {"「你好。」", "他說。😀 \n\n", "再見"}},
      {"", "第一行\r第二行\u2028第三行", {"第一行\r", "第二行\u2028", "第三行"}},
      {"", "……  我喜歡Python. 你呢？?", {"……  我喜歡Python. ", "你呢？?"}},
      {"", "Hello world. Next one, please! 好的。", {"Hello world. ", "Next one, please! ", "好的。"}},
      {"",
       long_sentence,
       {"我們今天早上在公園裏面一起散步看花，我們今天早上在公園裏面一起散步看花，我們今天早上在公園裏面一起散"
        "步看花，",
        "我們今天早上在公園裏面一起散步看花，我們今天早上在公園裏面一起散步看花，我們今天早上在公園裏面一起散"
        "步看花，",
        "然後回家。"}},
      // Pitch shifting and speed do not move the times off the audio.
      {"&rate=3&pitch=7", "第一句。第二句話！第三句？", {"第一句。", "第二句話！", "第三句？"}},
      {"&rate=0.5&pitch=-12", "第一句。第二句話！", {"第一句。", "第二句話！"}},
      {"", "😀！", {"😀！"}},
      {"", "  \n ", {}},
  };
  // Every case runs in both languages against the same shared service.
  for (const int language : {2, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text + c.fields + " language " + std::to_string(language));
      const auto path = speak(language, c.text, c.fields);
      // Long texts come back while still being made; once its streamed GET ends the audio is
      // stored, with the tag that tells decoders where the samples begin and end.
      client().Get("/tool/" + path);
      // The GET before this one has already waited out any stream, so this read gets the stored
      // file and decoding sees the whole audio.
      const auto audio = decode_mp3(client().Get("/tool/" + path)->body);
      ASSERT_TRUE(audio);
      auto res = client().Get(with_extension(path, ".json"));
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

      // Complete timings may be cached for a year and never revalidated.
      EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
      const auto t = parse_timings(res->body);
      ASSERT_TRUE(t) << res->body;
      EXPECT_TRUE(t->complete);
      // The text length is counted in characters, matching the units of from and to.
      expect_contiguous(*t, kantova::utf8::length(c.text));
      std::vector<std::string> texts;
      for (const auto& s : t->sentences) texts.push_back(chars(c.text, s.from, s.to));
      EXPECT_EQ(texts, c.sentences) << res->body;

      ASSERT_TRUE(t->duration_ms);
      // The stated duration must lie within 2 ms of the decoded audio length.
      EXPECT_NEAR(static_cast<double>(*t->duration_ms), audio->seconds() * 1000, 2.0);
      // Quiet just before each start, and speech just after it.
      const auto at = [&](std::uint64_t ms) {
        // Multiplies before dividing, in 64 bits, to keep the fraction: 1500 ms at 24000 Hz is
        // sample 36000.
        return static_cast<std::int64_t>(ms * audio->sample_rate / 1000);
      };
      const auto ms = [&](int n) { return static_cast<std::int64_t>(n * audio->sample_rate / 1000); };
      // The first sentence is skipped because its start is fixed at 0.
      for (std::size_t i = 1; i < t->sentences.size(); ++i) {
        const auto b = at(t->sentences[i].start_ms);
        // The 20 ms just before a boundary must be under 5% of the whole file's loudness.
        EXPECT_LT(rms(*audio, b - ms(20), b), 0.05 * audio->rms()) << "sentence " << i << " starts in speech";
        // A stop or affricate begins with its closure, longer when spoken slowly.
        double loudest = 0;
        // Scans fifteen 10 ms windows, the first 150 ms after the start, so a closure before the
        // first burst of sound does not fail the check.
        for (int k = 0; k < 15; ++k)
          loudest = std::max(loudest, rms(*audio, b + ms(10 * k), b + ms(10 * k + 10)));
        EXPECT_GT(loudest, 0.1 * audio->rms()) << "sentence " << i << " starts in a pause";
      }

      // The subtitles are the same sentences at the same times.
      auto srt = client().Get(with_extension(path, ".srt"));
      ASSERT_TRUE(srt && srt->status == 200);
      const auto cues = parse_srt(srt->body);
      ASSERT_EQ(cues.size(), t->sentences.size()) << srt->body;
      for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(cues[i].start_ms, t->sentences[i].start_ms);
        EXPECT_EQ(cues[i].end_ms, t->sentences[i].end_ms);
        // Only the cue's first line must appear inside the sentence text, since a cue may span
        // several lines.
        EXPECT_NE(texts[i].find(cues[i].text.substr(0, cues[i].text.find('\n'))), std::string::npos);
      }
    }
  }
}

TEST_F(TimingsTest, GrowWhileTheAudioIsMadeThenEqualWhatIsStored) {
  // About 3000 characters keeps synthesis running long enough for several partial answers to be
  // seen.
  const auto text = prose(3000, 15);
  const auto path = speak(2, text);
  const auto url = with_extension(path, ".json");
  std::vector<Timings> progress;
  std::optional<Timings> final;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls every 20 ms until a complete answer arrives or 120 s pass.
  while (!final && std::chrono::steady_clock::now() < give_up) {
    auto res = client().Get(url);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    auto t = parse_timings(res->body);
    ASSERT_TRUE(t) << res->body;
    SCOPED_TRACE(res->body.substr(0, 300));
    expect_contiguous(*t, kantova::utf8::length(text));
    if (t->complete) {
      final = std::move(t);
      EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
      ASSERT_TRUE(res->has_header("ETag"));
      EXPECT_EQ(client().Get(url)->body, res->body);
      // Skips the 6 characters of "audio/" and takes the 64-character key, so the file on disk can
      // be compared byte for byte with the served body.
      const auto key = path.substr(6, 64);
      EXPECT_EQ(read_file(speechd_->folder() / "data" / "audio" / (key + ".json")), res->body);
    } else {
      // Partial timings must not be cached, since the next answer will be longer.
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
      progress.push_back(std::move(*t));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(final);
  EXPECT_GT(final->sentences.size(), 100u);
  std::size_t growing = 0;
  // Every partial answer must be a prefix of the final list, except that its last sentence has no
  // end yet, so the expected end is cleared.
  for (std::size_t k = 0; k < progress.size(); ++k) {
    const auto& p = progress[k].sentences;
    if (k > 0 && p.size() > progress[k - 1].sentences.size()) ++growing;
    ASSERT_LE(p.size(), final->sentences.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
      auto expected = final->sentences[i];
      if (i + 1 == p.size()) expected.end_ms.reset();
      EXPECT_EQ(p[i], expected) << "answer " << k << " sentence " << i;
    }
  }
  // At least two answers must have more sentences than the one before, showing the list grows
  // during synthesis.
  EXPECT_GE(growing, 2u) << "no growing prefix seen in " << progress.size() << " answers";
}

TEST_F(TimingsTest, NamedLikeTheAudioAndCachedLikeIt) {
  const auto path = speak(1, "你好。再見。");
  const auto key = path.substr(6, 64);
  // The subtitles beside them are cached the same way.
  for (const std::string& ext : {std::string(".json"), std::string(".srt")}) {
    SCOPED_TRACE(ext);
    const auto url = "/tool/audio/" + key + ext;
    auto res = client().Get(url);
    ASSERT_TRUE(res && res->status == 200);
    const auto etag = res->get_header_value("ETag");
    EXPECT_FALSE(etag.empty());
    EXPECT_NE(etag, client().Get("/tool/" + path)->get_header_value("ETag")) << "a tag of its own";
    // An exact tag, its weak form, a list holding it and "*" must each give 304 with an empty body
    // and the same ETag.
    for (const auto& tag : {etag, "W/" + etag, "\"x\", " + etag, std::string("*")}) {
      auto again = client().Get(url, {{"If-None-Match", tag}});
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 304) << tag;
      EXPECT_EQ(again->body, "");
      EXPECT_EQ(again->get_header_value("ETag"), etag);
    }
    EXPECT_EQ(client().Get(url, {{"If-None-Match", "\"other\""}})->status, 200);
    auto head = client().Head(url);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(client().Post(url, "", "text/plain")->status, 405);
  }

  // Unknown audio has none; names other than the service's own are no names at all.
  const auto unknown = client().Get("/tool/audio/" + std::string(64, 'a') + ".json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_NE(unknown->body.find("neither"), std::string::npos) << unknown->body;
  std::string upper = key;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Each variant differs from the real name by case, length, extension, a path step or an escape,
  // and must be 404.
  for (const std::string& name : std::vector<std::string>{
           upper + ".json", key.substr(1) + ".json", key + "0.json", key + ".JSON", key + ".mp3.json",
           key + ".json.json", "../audio/" + key + ".json", "%2e%2e/audio/" + key + ".json", key + "%2Ejson",
           key + ".json%00", key + ".json/", ".json"}) {
    // Sent raw so the request line carries each name exactly as written, with no client-side
    // escaping or path handling.
    const auto reply =
        raw_http(speechd_->port(),
                 "GET /tool/audio/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(reply), 404) << name;
  }
}

// Audio cached without its timings (or subtitles) is made again, so every path the service
// names has both; eviction takes them along.
TEST(TimingsCache, MissingCompanionsAreMadeAgainAndEvictionTakesThemAlong) {
  // A fresh folder for each companion type keeps the two runs apart.
  for (const std::string& ext : {std::string(".json"), std::string(".srt")}) {
    SCOPED_TRACE(ext);
    TempDir dir;
    const auto audio_dir = dir.path() / "data" / "audio";
    const auto key = kantova::service::AudioCache::key_for(kantova::service::Language::mandarin, "你好。", {},
                                                           kantova::testing::service_readings_version());
    const auto hello = [&](Speechd& speechd) {
      httplib::Client c("127.0.0.1", speechd.port());
      c.set_read_timeout(60, 0);
      auto res = c.Post("/tool/tts_player.php", speech_body(2, encode_like_client("你好。")),
                        "application/x-www-form-urlencoded");
      EXPECT_TRUE(res && res->status == 200);
      return res ? res->get_header_value("X-Cache") : std::string();
    };
    {
      // Scoped so this service is gone before its companion file is removed and a second one
      // starts on the same data.
      Speechd speechd(dir.path() / "data");
      EXPECT_EQ(hello(speechd), "miss");
    }
    ASSERT_TRUE(fs::remove(audio_dir / (key + ext)));
    Speechd speechd(dir.path() / "data");
    // A miss even though the MP3 is still on disk: a missing companion makes the audio count as
    // absent, and the next request is a hit.
    EXPECT_EQ(hello(speechd), "miss");
    EXPECT_EQ(hello(speechd), "hit");
    httplib::Client c("127.0.0.1", speechd.port());
    auto res = c.Get("/tool/audio/" + key + ext);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  TempDir dir;
  {
    // A 1 MB cache limit with twelve distinct texts (300 'a' plus the index) is meant to force
    // eviction.
    Speechd speechd(dir.path() / "data", {"--cache-max-mb", "1"});
    httplib::Client c("127.0.0.1", speechd.port());
    c.set_read_timeout(60, 0);
    for (int i = 0; i < 12; ++i) {
      auto res = c.Post("/tool/tts_player.php", speech_body(2, std::string(300, 'a') + std::to_string(i)),
                        "application/x-www-form-urlencoded");
      ASSERT_TRUE(res && res->status == 200);
    }
    // Ended as a person ends it: a kill could land between a file and its companions.
    EXPECT_EQ(speechd.stop(SIGTERM, std::chrono::seconds(60)), 0);
  }
  // Each JSON must have its MP3 beside it, and equal counts then mean no MP3 is left without its
  // JSON.
  std::size_t mp3 = 0, json = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "data" / "audio")) {
    if (e.path().extension() == ".mp3") ++mp3;
    if (e.path().extension() == ".json") {
      ++json;
      EXPECT_TRUE(fs::exists(fs::path(e.path()).replace_extension(".mp3"))) << e.path();
    }
  }
  // Fewer than twelve MP3 files shows that eviction happened at all.
  EXPECT_LT(mp3, 12u) << "nothing was evicted; the test needs longer texts";
  EXPECT_EQ(mp3, json);
}

}  // namespace
