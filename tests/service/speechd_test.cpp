// kantova-speechd as the desktop program and a browser meet it: real process, real HTTP.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "kantova/service/audio_cache.hpp"
#include "kantova/service/audio_etag.hpp"
#include "kantova/service/speech_service.hpp"
#include "mp3_checks.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kantova::testing;
using namespace std::chrono_literals;
using kantova::service::AudioCache;
using kantova::service::Language;

// A speech reply body must be exactly "audio/", 64 lower-case hex digits and ".mp3". regex_match
// needs the whole body to fit, and later code relies on the fixed layout: substr(6, 64) skips the
// six characters of "audio/" to get the name.
const std::regex audio_path(R"(audio/[0-9a-f]{64}\.mp3)");

// Every test in this suite talks to one service process and its cache. That is why each test posts
// texts no other test uses: a "miss" expected below would turn into a "hit" if an earlier test had
// already asked for the same text.
class SpeechdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder is made first because the service is given a path inside it.
    tmp_ = new TempDir;
    speechd_ = new Speechd(tmp_->path() / "data");
  }
  static void TearDownTestSuite() {
    // Teardown runs in reverse of setup order: the service object goes before the folder it was
    // given.
    delete speechd_;
    delete tmp_;
  }

  static httplib::Client client() {
    // Each call builds a new client on loopback. The 60-second read timeout lets a POST that waits
    // on synthesis still get its reply.
    httplib::Client c("127.0.0.1", speechd_->port());
    c.set_read_timeout(60, 0);
    return c;
  }

  // POSTs as the desktop program does and returns the reply (status checked by callers).
  static httplib::Result post(int language, const std::string& utf8_text) {
    // speech_body and encode_like_client are applied as given. The form content type and the fixed
    // page path are what the service routes speech on.
    return client().Post("/tool/tts_player.php", speech_body(language, encode_like_client(utf8_text)),
                         "application/x-www-form-urlencoded");
  }

  // The finished file: a first GET may get it streamed while it is still being made.
  static std::string fetch_audio(const std::string& path) {
    auto res = client().Get("/tool/" + path);
    // A chunked 200 means the file was streamed while still being made. The streamed bytes must
    // still be whole MP3 frames, and a second GET then fetches the finished file.
    if (res && res->status == 200 && res->get_header_value("Transfer-Encoding") == "chunked") {
      EXPECT_TRUE(mp3_frames_whole(res->body));
      res = client().Get("/tool/" + path);
    }
    // An empty string stands for failure, so callers can check emptiness or let the MP3 checks
    // fail.
    if (!res || res->status != 200) return {};
    EXPECT_EQ(res->get_header_value("Content-Type"), "audio/mpeg");
    return res->body;
  }

  // The log line is written after the reply has gone out, so give it a moment.
  static bool log_shows(const std::regex& line) {
    // The log is polled up to 200 times at 10 ms, about two seconds in all, and the whole log is
    // searched each time.
    for (int i = 0; i < 200; ++i) {
      if (std::regex_search(speechd_->log(), line)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Raw pointers, created in SetUpTestSuite and defined out of class just below.
  static TempDir* tmp_;
  static Speechd* speechd_;
};

TempDir* SpeechdTest::tmp_ = nullptr;
Speechd* SpeechdTest::speechd_ = nullptr;

TEST_F(SpeechdTest, MandarinAndCantoneseGivePlayableSpeechOfPlausibleLength) {
  const std::string text = "漢語是一種語言";  // 7 characters
  std::map<int, Audio> heard;
  std::set<std::string> paths;
  // Language code 2 is checked against "cmn"/Mandarin and 1 against "yue"/Cantonese, both on the
  // same text.
  for (int language : {2, 1}) {
    auto res = post(language, text);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    EXPECT_TRUE(std::regex_match(res->body, audio_path)) << res->body;
    paths.insert(res->body);

    const auto mp3 = fetch_audio(res->body);
    EXPECT_TRUE(mp3_is_complete(mp3));
    // The ID3 title frame carries the text the service decoded, so equality here proves the text
    // arrived intact.
    EXPECT_EQ(id3_text(mp3, "TIT2"), text);
    EXPECT_EQ(id3_text(mp3, "TLAN"), language == 2 ? "cmn" : "yue");
    EXPECT_NE(id3_text(mp3, "COMM").value_or("").find(language == 2 ? "Mandarin" : "Cantonese"),
              std::string::npos);
    auto audio = decode_mp3(mp3);
    ASSERT_TRUE(audio) << "mpg123 cannot play it";
    EXPECT_EQ(audio->channels, 1);
    EXPECT_EQ(audio->sample_rate, 22050);
    // Speech runs at two to six syllables a second; one syllable per character.
    EXPECT_GT(audio->seconds(), 7 / 6.0);
    // For these 7 characters the duration must lie above 7/6 ≈ 1.17 s and below 7/2 + 0.5 = 4.0 s.
    EXPECT_LT(audio->seconds(), 7 / 2.0 + 0.5);
    // An RMS above 500 rules out a file that plays but is near silence.
    EXPECT_GT(audio->rms(), 500) << "near silence";
    heard[language] = std::move(*audio);
  }
  // Two distinct paths show the language takes part in naming the file. The differing sample
  // counts below show the two audios really differ.
  EXPECT_EQ(paths.size(), 2u) << "the two languages share a file";
  EXPECT_NE(heard[1].samples.size(), heard[2].samples.size());
}

TEST_F(SpeechdTest, AsciiAndLineBreaksArriveExactlyAsTyped) {
  // These texts hold &, =, + and line breaks, which form encoding gives meaning to. A title equal
  // to the typed text proves none of them was altered in transit.
  for (const std::string text : {"a&b=c+d", "#1? (a) [b] <c> ~!@$^*_|:;\"',./ 中文", "第一行\r\n第二行"}) {
    auto res = post(2, text);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto mp3 = fetch_audio(res->body);
    EXPECT_EQ(id3_text(mp3, "TIT2"), text) << "the service heard another text";
    auto audio = decode_mp3(mp3);
    ASSERT_TRUE(audio);
    EXPECT_GT(audio->rms(), 500);
  }
  // The title is cut at 200 characters, never inside a character.
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "語";
  auto res = post(1, long_text);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const auto title = id3_text(fetch_audio(res->body), "TIT2");
  ASSERT_TRUE(title);
  // Each 語 is three bytes in UTF-8, so a title of the first 200 characters is the first 600 bytes
  // of the text.
  EXPECT_EQ(*title, long_text.substr(0, 200 * 3));
}

TEST_F(SpeechdTest, SecondRequestIsAnsweredFromTheCacheWithoutSynthesis) {
  const std::string text = "緩存測試一次";
  auto first = post(1, text);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("X-Cache"), "miss");
  // The modification time is read only after the whole file has been fetched, because the reply
  // path can come back before the file is finished.
  ASSERT_FALSE(fetch_audio(first->body).empty());  // the path may come before the whole file
  const auto file = tmp_->path() / "data" / first->body;
  const auto written = fs::last_write_time(file);

  auto second = post(1, text);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, first->body);
  EXPECT_EQ(second->get_header_value("X-Cache"), "hit");
  // An unchanged write time shows the hit was served from the stored file. The log check that
  // follows expects method, path, status, milliseconds and "hit" on one line.
  EXPECT_EQ(fs::last_write_time(file), written) << "the file was written again";

  // The log names method, path, status and time of each request, and says which was synthesised.
  EXPECT_TRUE(log_shows(std::regex(R"(\nPOST /tool/tts_player\.php 200 [0-9.]+ ms hit\n)")))
      << speechd_->log();
}

TEST_F(SpeechdTest, BlankTextGivesShortSilence) {
  // Blank inputs, the empty text among them, must give playable audio between 0.05 s and 1 s with
  // RMS below 1, that is, silence.
  for (const std::string text : {"   ", "\r\n", "\u3000\u3000", ""}) {
    auto res = post(2, text);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto mp3 = fetch_audio(res->body);
    EXPECT_TRUE(mp3_is_complete(mp3));
    auto audio = decode_mp3(mp3);
    ASSERT_TRUE(audio) << "not playable";
    EXPECT_GT(audio->seconds(), 0.05);
    EXPECT_LT(audio->seconds(), 1.0);
    EXPECT_LT(audio->rms(), 1.0);
  }
}

TEST_F(SpeechdTest, BadRequestsAreRefusedWithAReasonAndServingGoesOn) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const auto post_raw = [](const std::string& body) {
    // Connection: close makes the server end the connection after its one reply, so the raw
    // exchange holds exactly one response.
    return "POST /tool/tts_player.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const auto get_raw = [](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  };
  std::string chunked =
      "POST /tool/tts_player.php HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  // 130 chunks of 0x2710 = 10000 bytes each make 1,300,000 bytes in all. No Content-Length is
  // sent, and the case expects 413.
  for (int i = 0; i < 130; ++i) chunked += "2710\r\n" + std::string(10000, 'a') + "\r\n";
  chunked += "0\r\n\r\n";
  std::string long_text;
  // 100001 copies of one percent-encoded three-byte character give 100001 characters, one more
  // than the limit named in its case.
  for (int i = 0; i < 100001; ++i) long_text += "%E6%BC%A2";

  // A real file is made first so the path cases can twist a valid name, and the end of the test
  // can check that it is still served.
  auto ok = post(2, "好");
  ASSERT_TRUE(ok);
  const std::string real = "/tool/" + ok->body;
  const std::string key = ok->body.substr(6, 64);

  const std::vector<Case> cases{
      {"body over its limit",
       post_raw(speech_body(2, std::string(kantova::service::max_body_bytes + 1, 'a'))), 413},
      {"chunked body over its limit", chunked, 413},
      {"text over 100000 characters", post_raw(speech_body(2, long_text)), 413},
      {"no text field", post_raw("language=2&is_single=0&charset=big5-hkscs&char=0"), 400},
      {"no char field", post_raw("language=2&is_single=0&charset=big5-hkscs&text=abc"), 400},
      {"language 3", post_raw(speech_body(3, "abc")), 400},
      {"language missing", post_raw("is_single=0&text=abc&char=0"), 400},
      {"bad escape", post_raw(speech_body(2, "%E6%BC%G2")), 400},
      {"invalid UTF-8", post_raw(speech_body(2, "%C0%AF")), 400},
      {"encoded surrogate", post_raw(speech_body(2, "%ED%A0%80")), 400},
      {"empty body", post_raw(""), 400},
      {"unknown path", get_raw("/nothing/here"), 404},
      {"dot-dot out of the audio folder", get_raw("/tool/../duvazode/pelto/jc.txt"), 404},
      {"dot-dot inside the audio folder", get_raw("/tool/audio/../audio/" + key + ".mp3"), 404},
      {"encoded slash", get_raw("/tool/audio%2F" + key + ".mp3"), 404},
      {"encoded dots", get_raw("/tool/audio/%2e%2e/%2e%2e/etc/passwd"), 404},
      {"encoded letter in a real name",
       get_raw("/tool/audio/" + key.substr(0, 63) + "%" + std::to_string(int(key[63]) / 16) + "0.mp3"), 404},
      {"upper-case name", get_raw("/tool/audio/" + std::string(64, 'A') + ".mp3"), 404},
      {"unknown name", get_raw("/tool/audio/" + std::string(64, 'a') + ".mp3"), 404},
      {"lock file", get_raw("/tool/audio/.lock"), 404},
      {"trailing NUL", get_raw(real + "%00"), 404},
      {"folder itself", get_raw("/tool/audio/"), 404},
      {"speech page by GET", get_raw("/tool/tts_player.php"), 405},
  };
  for (const auto& c : cases) {
    // For each bad request the checks are the expected status, some body after the header end (the
    // reason), and a text/plain type.
    const auto reply = raw_http(speechd_->port(), c.request);
    EXPECT_EQ(status_of(reply), c.status) << c.name << "\n" << reply.substr(0, 300);
    const auto body_at = reply.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.name;
    EXPECT_GT(reply.size(), body_at + 4) << c.name << ": no reason given";
    EXPECT_NE(reply.find("Content-Type: text/plain"), std::string::npos) << c.name;
  }
  // After all the refusals, the real file is fetched and a fresh text is synthesised, showing the
  // service kept serving.
  EXPECT_EQ(status_of(raw_http(speechd_->port(), get_raw(real))), 200) << "the real file is still served";
  auto again = post(1, "還在");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(SpeechdTest, AudioIsServedWithRanges) {
  auto res = post(2, "範圍請求");
  ASSERT_TRUE(res);
  const auto whole = fetch_audio(res->body);
  ASSERT_GT(whole.size(), 1000u);
  struct Case {
    std::string range;
    int status;
    std::string expected;
  };
  // Against the whole file: 0-99 is the first 100 bytes, -50 the last 50, and 100- everything from
  // byte 100 on. A start 10 bytes past the end is unsatisfiable and gets 416. The size check above
  // makes every range fit.
  for (const auto& c : std::vector<Case>{{"bytes=0-99", 206, whole.substr(0, 100)},
                                         {"bytes=-50", 206, whole.substr(whole.size() - 50)},
                                         {"bytes=100-", 206, whole.substr(100)},
                                         {"bytes=" + std::to_string(whole.size() + 10) + "-", 416, ""}}) {
    auto part = client().Get("/tool/" + res->body, {{"Range", c.range}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, c.status) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(part->body, c.expected) << c.range;
    }
  }
}

TEST_F(SpeechdTest, AudioCarriesItsNameAsETagAndAKnownTagGets304) {
  auto res = post(2, "驗證標籤");
  ASSERT_TRUE(res);
  const std::string target = "/tool/" + res->body;
  auto whole = client().Get(target);
  ASSERT_TRUE(whole);
  const std::string etag = whole->get_header_value("ETag");
  // The ETag is the file's 64-character name in quotes, without "audio/" and ".mp3".
  EXPECT_EQ(etag, "\"" + res->body.substr(6, 64) + "\"");
  struct Case {
    std::string if_none_match;
    std::string range;
    int status;
  };
  // The exact tag, its weak form, a list holding it, and "*" all give 304, even with a Range
  // header. A different tag or the name without quotes gives the full 200. A different tag with a
  // range gives the 206 of the first 10 bytes.
  for (const auto& c : std::vector<Case>{{etag, "", 304},
                                         {"W/" + etag, "", 304},
                                         {"\"other\", " + etag, "", 304},
                                         {"*", "", 304},
                                         {etag, "bytes=0-9", 304},
                                         {"\"other\"", "", 200},
                                         {etag.substr(1, 64), "", 200},
                                         {"\"other\"", "bytes=0-9", 206}}) {
    httplib::Headers headers{{"If-None-Match", c.if_none_match}};
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto r = client().Get(target, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.if_none_match << " " << c.range;
    // The ETag comes back on every status, 304 included.
    EXPECT_EQ(r->get_header_value("ETag"), etag);
    if (c.status == 304) {
      EXPECT_TRUE(r->body.empty());
    } else {
      EXPECT_EQ(r->body, c.status == 200 ? whole->body : whole->body.substr(0, 10));
    }
  }
  // An unknown name stays unknown, whatever the client claims to hold.
  auto missing = client().Get("/tool/audio/" + std::string(64, 'a') + ".mp3", {{"If-None-Match", "*"}});
  // "*" does not make a missing name answer 304; it stays 404.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The helper drops ".mp3" and quotes the rest: "ab.mp3" becomes "\"ab\"".
  EXPECT_EQ(kantova::service::audio_etag("ab.mp3"), "\"ab\"");
}

// Every shape of audio reply gives its file back, also when the client leaves half way.
TEST_F(SpeechdTest, AudioRepliesCloseTheirFiles) {
  // Counts the entries in /proc/<pid>/fd, the service's open descriptors on Linux.
  const auto open_files = [] {
    const auto dir = "/proc/" + std::to_string(speechd_->pid()) + "/fd";
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator{});
  };
  auto small = post(2, "描述符");
  auto large = post(2, prose(100, 77));
  ASSERT_TRUE(small && large);
  ASSERT_FALSE(fetch_audio(small->body).empty());
  // The size check makes sure one of the two files is over 64 KiB, the case the failure message
  // calls sent straight from disk.
  ASSERT_GT(fetch_audio(large->body).size(), 64u * 1024) << "a file sent straight from disk";
  // The baseline is taken after both files are whole, so later growth can only come from replies
  // that failed to release descriptors.
  const auto before = open_files();

  for (int round = 0; round < 10; ++round) {
    for (const auto& path : {small->body, large->body}) {
      const auto target = "/tool/" + path;
      // The shapes are a full body, one range, several ranges, and a range past the end.
      for (const auto& range : {"", "bytes=0-99", "bytes=0-9,50-59", "bytes=999999999-"}) {
        httplib::Headers headers;
        // *range tests for a non-empty C string, so the first case sends no Range header.
        if (*range) headers.emplace("Range", range);
        ASSERT_TRUE(client().Get(target, headers)) << path << " " << range;
      }
      ASSERT_TRUE(client().Get(target, {{"If-None-Match", "*"}}));
      ASSERT_TRUE(client().Head(target));
      // Leaves after the head of the reply.
      const int fd = connect_loopback(speechd_->port());
      // The raw client sends one GET, reads at most 512 bytes, and closes with the rest of the
      // body unread.
      ASSERT_GE(fd, 0);
      const auto request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
      char head[512];
      ASSERT_GT(::read(fd, head, sizeof head), 0);
      ::close(fd);
    }
  }
  // Connections close on the server's side a moment after the client's.
  auto after = open_files();
  // Polling runs up to 500 × 10 ms = 5 s for the count to fall back to the baseline, since the
  // server closes its side a little after the client.
  for (int i = 0; i < 500 && after > before; ++i) {
    std::this_thread::sleep_for(10ms);
    after = open_files();
  }
  EXPECT_LE(after, before);
}

TEST_F(SpeechdTest, VersionFileAndPages) {
  auto version = client().Get("/duvazode/pelto/jc.txt");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  // The version file's body must be exactly "V1.0", as text/plain.
  EXPECT_EQ(version->body, "V1.0");
  EXPECT_EQ(version->get_header_value("Content-Type"), "text/plain");

  // Each page must be UTF-8 HTML with a zh-CN language attribute and a title. A path below /forum
  // that is not listed gets 404.
  for (const std::string path : {"/home", "/forum", "/forum/", "/feedback", "/resources", "/lyntra"}) {
    auto page = client().Get(path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->status, 200) << path;
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(page->body.find("lang=\"zh-CN\""), std::string::npos) << path;
    EXPECT_NE(page->body.find("<title>"), std::string::npos) << path;
  }
  auto missing = client().Get("/forum/thread/1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(SpeechdTest, ConcurrentRequestsEachGetTheirOwnAudio) {
  // Distinct lengths, so audio that went to the wrong request shows in its duration.
  const std::string base = "天地玄黃宇宙洪荒日月盈昃辰宿列張寒來暑往秋收冬藏閏餘成歲律呂調陽雲騰致雨露結為霜";
  struct Job {
    Language language;
    std::string text;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < 12; ++i) {
    // Odd i is Cantonese and even i Mandarin. The prefix is 3 × (3 + 3i) bytes of three-byte
    // characters, so 3, 6, up to 36 of the 40 characters in base.
    jobs.push_back({i % 2 ? Language::cantonese : Language::mandarin, base.substr(0, 3 * (3 + 3 * i))});
  }
  // Reference durations from espeak-ng + LAME in this process, one at a time.
  std::vector<double> expected;
  {
    // Reference durations are rendered in this process one job at a time, so they cannot be mixed
    // up with each other.
    kantova::service::Synthesizer synthesizer;
    for (const auto& job : jobs) {
      auto audio = decode_mp3(kantova::service::render_mp3(synthesizer, job.language, job.text));
      ASSERT_TRUE(audio);
      expected.push_back(audio->seconds());
    }
  }

  std::vector<std::future<std::string>> results;
  for (const auto& job : jobs) {
    // std::launch::async makes every request run on its own thread at once. The job is captured by
    // reference and jobs outlives every future. A failure returns a marker string that no title
    // check will match.
    results.push_back(std::async(std::launch::async, [&job] {
      auto res = post(static_cast<int>(job.language), job.text);
      if (!res || res->status != 200) return std::string("request failed");
      return fetch_audio(res->body);
    }));
  }
  // The same text asked for at once by several clients is synthesised once.
  std::vector<std::future<std::pair<std::string, std::string>>> same;
  for (int i = 0; i < 6; ++i) {
    // Six identical requests in flight together. Each returns its path and X-Cache header, so the
    // misses can be counted.
    same.push_back(std::async(std::launch::async, [] {
      auto res = post(2, "同時請求同一段文字");
      if (!res || res->status != 200) return std::pair<std::string, std::string>{"request failed", ""};
      return std::pair{res->body, res->get_header_value("X-Cache")};
    }));
  }

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto mp3 = results[i].get();
    EXPECT_EQ(id3_text(mp3, "TIT2"), jobs[i].text) << i;
    EXPECT_TRUE(mp3_is_complete(mp3)) << i;
    // The duration tolerance below is 3 % plus 50 ms: a 2.0 s reference accepts 1.89 s to 2.11 s.
    auto audio = decode_mp3(mp3);
    ASSERT_TRUE(audio) << i;
    // espeak-ng varies a little from run to run; a mix-up or cut is far larger.
    EXPECT_NEAR(audio->seconds(), expected[i], expected[i] * 0.03 + 0.05) << "job " << i;
    EXPECT_GT(audio->rms(), 500) << i;
  }
  std::set<std::string> same_paths;
  int synthesised = 0;
  for (auto& f : same) {
    const auto [path, cache] = f.get();
    same_paths.insert(path);
    // Each true comparison adds one, so this counts the replies that reported a miss.
    synthesised += cache == "miss";
  }
  // One shared path and exactly one miss show that concurrent requests for the same text produced
  // a single synthesis.
  ASSERT_EQ(same_paths.size(), 1u);
  ASSERT_NE(*same_paths.begin(), "request failed");
  EXPECT_EQ(synthesised, 1);
  EXPECT_TRUE(mp3_is_complete(fetch_audio(*same_paths.begin())));
}

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only numeric entries in /proc are processes, so names like "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat");
    // pid (comm) state ppid ...; comm may hold blanks, so read after its closing bracket.
    const auto after = stat.rfind(") ");
    // ") " is searched from the right because the command name may itself hold ") ". After it come
    // the state and then the parent pid.
    if (after == std::string::npos) continue;
    std::istringstream fields(stat.substr(after + 2));
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// A failure of synthesis reaches the client as its own status with its reason, and the next
// request is served as usual.
TEST(SpeechdFailures, EachFailureGetsItsStatusAndReason) {
  TempDir tmp;
  // One worker means the SIGKILL below hits the only process able to synthesise, so the next
  // request has to meet the failure.
  Speechd speechd(tmp.path() / "data", {"--workers", "1", "--audio-per-char", "0.01"});
  httplib::Client c("127.0.0.1", speechd.port());
  c.set_read_timeout(60, 0);
  const auto speak = [&](const std::string& text) {
    return c.Post("/tool/tts_player.php", speech_body(2, encode_like_client(text)),
                  "application/x-www-form-urlencoded");
  };
  // Short texts wait for their whole audio, so the failure is the request's own answer.
  std::string over_budget;
  // Six copies of a 15-character sentence make 90 characters. The test expects these to be refused
  // with 422 and a reason mentioning audio.
  for (int i = 0; i < 6; ++i) over_budget += "我們今天去公園散步，天氣很好。";
  auto refused = speak(over_budget);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  EXPECT_NE(refused->body.find("audio"), std::string::npos) << refused->body;

  const auto workers = children_of(speechd.pid());
  ASSERT_FALSE(workers.empty());
  // Killing every child makes the next request fail with 500, carrying the signal in both its body
  // and the log. The request after that must succeed, so serving survives a lost worker.
  for (const pid_t worker : workers) ::kill(worker, SIGKILL);
  auto failed = speak("你好");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "speech synthesis failed: synthesis process was killed by signal 9");
  EXPECT_NE(speechd.log().find("speech failed: synthesis process was killed by signal 9"), std::string::npos)
      << speechd.log();

  auto spoken = speak("你好");
  ASSERT_TRUE(spoken);
  EXPECT_EQ(spoken->status, 200) << spoken->body;
  EXPECT_TRUE(std::regex_match(spoken->body, audio_path)) << spoken->body;
}

TEST(SpeechdLifecycle, StopsCleanlyOnSigtermAndSigintAndKeepsItsCache) {
  TempDir tmp;
  std::string path;
  {
    // This service lives in its own block so it is stopped and destroyed before the second one
    // opens the same data folder, which another test shows is refused while in use.
    Speechd speechd(tmp.path() / "data");
    httplib::Client c("127.0.0.1", speechd.port());
    auto res = c.Post("/tool/tts_player.php", speech_body(2, encode_like_client("重啟")),
                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    path = res->body;
    // An idle keep-alive connection must not hold the stop up for long.
    EXPECT_EQ(speechd.stop(SIGTERM, 4s), 0) << speechd.log();
    // stop returned 0 within 4 s even with the client's connection possibly still open, and the
    // log must say it stopped.
    EXPECT_NE(speechd.log().find("stopped"), std::string::npos);
  }
  Speechd again(tmp.path() / "data");
  httplib::Client c("127.0.0.1", again.port());
  auto res = c.Post("/tool/tts_player.php", speech_body(2, encode_like_client("重啟")),
                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  // The same path with a hit after the restart shows the cache was kept on disk.
  EXPECT_EQ(res->body, path);
  EXPECT_EQ(res->get_header_value("X-Cache"), "hit");
  EXPECT_EQ(again.stop(SIGINT, 4s), 0);
}

TEST(SpeechdLifecycle, RefusesAPortOrDataFolderAlreadyInUse) {
  TempDir tmp;
  Speechd first(tmp.path() / "data");
  // A second service on a port already taken must exit non-zero with "cannot listen". One on a
  // data folder already in use must exit non-zero with "in use".
  const auto same_port = run_speechd_expecting_exit(
      {"--port", std::to_string(first.port()), "--data-dir", (tmp.path() / "other").string()}, 20s);
  EXPECT_NE(same_port.status, 0) << same_port.output;
  EXPECT_NE(same_port.output.find("cannot listen"), std::string::npos) << same_port.output;

  const auto same_dir =
      run_speechd_expecting_exit({"--port", "0", "--data-dir", (tmp.path() / "data").string()}, 20s);
  EXPECT_NE(same_dir.status, 0) << same_dir.output;
  EXPECT_NE(same_dir.output.find("in use"), std::string::npos) << same_dir.output;

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--port", "70000"}, {"--idle-exit", "5x"}, {"--idle-exit", "-1"}, {"--idle-exit", "9999h"}}) {
    const auto bad = run_speechd_expecting_exit(args, 20s);
    EXPECT_EQ(bad.status, 2) << args[0] << " " << args[1] << ": " << bad.output;
  }
}

TEST(SpeechdLifecycle, IdleExitWaitsForQuietAndThenEndsCleanly) {
  TempDir tmp;
  Speechd speechd(tmp.path() / "data", {"--idle-exit", "2s"});
  httplib::Client c("127.0.0.1", speechd.port());
  // Requests a second apart keep it serving well past its idle time.
  for (int i = 0; i < 5; ++i) {
    // Five requests about a second apart keep it busy for about five seconds, well beyond its
    // 2-second idle time, and every one must be answered.
    auto res = c.Get("/duvazode/pelto/jc.txt");
    ASSERT_TRUE(res) << "request " << i << ": " << speechd.log();
    std::this_thread::sleep_for(1s);
  }
  c.stop();
  // Signal 0 only waits: it ends on its own, with success.
  EXPECT_EQ(speechd.stop(0, 20s), 0) << speechd.log();
  // Once the client has closed, stop(0, ...) only waits: it must end on its own with 0, and the
  // log must mention idle.
  EXPECT_NE(speechd.log().find("idle"), std::string::npos) << speechd.log();
}

TEST(SpeechdLifecycle, CacheStaysUnderItsCap) {
  TempDir tmp;
  Speechd speechd(tmp.path() / "data", {"--cache-max-mb", "1"});
  httplib::Client c("127.0.0.1", speechd.port());
  const std::string base =
      "天地玄黃宇宙洪荒日月盈昃辰宿列張寒來暑往秋收冬藏閏餘成歲律呂調陽雲騰致雨露結為霜金生麗水玉出崑岡";
  std::string last;
  for (int i = 0; i < 10; ++i) {
    // About 150 KB of audio each.
    auto res =
        c.Post("/tool/tts_player.php", speech_body(1 + i % 2, encode_like_client(base + std::to_string(i))),
               "application/x-www-form-urlencoded");
    // Ten texts differ by a trailing digit and alternate between languages 1 and 2. At about 150
    // KB each they total around 1.5 MB, more than the 1 MB cap.
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    last = res->body;
    // Read to the end, as a player does: the file is stored once it is whole.
    auto heard = c.Get("/tool/" + last);
    // Only a full read stores the file, so each GET must finish before the next POST.
    ASSERT_TRUE(heard);
  }
  std::uintmax_t total = 0;
  for (const auto& f : fs::directory_iterator(tmp.path() / "data" / "audio")) {
    if (f.path().extension() == ".mp3") total += f.file_size();
  }
  // The total must stay at or under 1 MiB but above 512 KiB, showing files were dropped only as
  // far as the cap required. The newest file must still be served.
  EXPECT_LE(total, 1024u * 1024u);
  EXPECT_GT(total, 512u * 1024u) << "dropped more than needed";
  auto newest = c.Get("/tool/" + last);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->status, 200) << "the newest file was dropped";
}

}  // namespace
