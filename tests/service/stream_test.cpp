// Long texts: the audio is served while it is made, by child processes that may crash or be
// killed without taking the service, or a half-made file, with them.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "kantova/service/audio_cache.hpp"
#include "kantova/service/speech_service.hpp"
#include "mp3_checks.hpp"
#include "readings_version.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kantova::testing;
using namespace std::chrono_literals;
using kantova::service::AudioCache;
using kantova::service::Language;
using Clock = std::chrono::steady_clock;

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120, 0);
  return c;
}

httplib::Result post(int port, int language, const std::string& text) {
  return client(port).Post("/tool/tts_player.php", speech_body(language, encode_like_client(text)),
                           "application/x-www-form-urlencoded");
}

// The synthesis children of a process.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool temp_files_in(const fs::path& dir) {
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().filename().string().ends_with(".tmp")) return true;
  }
  return false;
}

// A GET read to its end: the body, and whether the reply ended properly.
struct Fetched {
  bool ok = false;
  int status = 0;
  bool chunked = false;
  std::string body;
};

Fetched fetch(int port, const std::string& path,
              const std::function<void(const std::string&)>& on_bytes = {}) {
  Fetched f;
  auto c = client(port);
  auto res = c.Get("/tool/" + path, [&](const char* data, std::size_t n) {
    f.body.append(data, n);
    if (on_bytes) on_bytes(f.body);
    return true;
  });
  f.ok = static_cast<bool>(res);
  if (res) {
    f.status = res->status;
    f.chunked = res->get_header_value("Transfer-Encoding") == "chunked";
  }
  return f;
}

TEST(SpeechdStream, LongTextIsServedWhileItIsMadeAndCachedWhenWhole) {
  FreshSpeechd speechd;
  const auto audio_dir = speechd.folder() / "data" / "audio";
  const auto text = prose(3000, 1);
  auto res = post(speechd.port(), 2, text);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto path = res->body;
  const auto file = speechd.folder() / "data" / path;

  // Readers starting at different times, one of them slow, all get the same whole file.
  bool cached_at_first_bytes = true;
  std::atomic<bool> seen_first{false};
  auto first = std::async(std::launch::async, [&] {
    return fetch(speechd.port(), path, [&](const std::string& body) {
      if (!seen_first && body.size() >= 16 * 1024) {
        cached_at_first_bytes = fs::exists(file);
        seen_first = true;
      }
    });
  });
  while (!seen_first) std::this_thread::sleep_for(1ms);
  auto slow = std::async(std::launch::async, [&] {
    return fetch(speechd.port(), path, [](const std::string&) { std::this_thread::sleep_for(200us); });
  });
  std::this_thread::sleep_for(300ms);
  auto late = std::async(std::launch::async, [&] { return fetch(speechd.port(), path); });
  const std::vector<Fetched> readers{first.get(), slow.get(), late.get()};

  EXPECT_FALSE(cached_at_first_bytes) << "the first 16 KB came only after the whole file was made";
  ASSERT_TRUE(fs::exists(file));
  const auto finished = read_file(file);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const auto& r = readers[i];
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.status, 200) << i;
    if (r.chunked) {
      EXPECT_TRUE(same_file_as_streamed(finished, r.body))
          << i << ": " << r.body.size() << " of " << finished.size();
    } else {
      EXPECT_EQ(r.body, finished) << i;
    }
  }
  EXPECT_TRUE(readers[0].chunked);
  EXPECT_EQ(readers[0].body, readers[1].body);
  EXPECT_FALSE(temp_files_in(audio_dir));

  // Once whole, the file goes out with its length and in ranges.
  auto c = client(speechd.port());
  auto whole = c.Get("/tool/" + path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(finished.size()));
  EXPECT_EQ(whole->body, finished);
  auto part = c.Get("/tool/" + path, {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, finished.substr(100, 100));
  auto again = post(speechd.port(), 2, text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_header_value("X-Cache"), "hit");

  const auto audio = decode_mp3(finished);
  ASSERT_TRUE(audio);
  EXPECT_GT(audio->seconds(), 600.0);  // about 0.27 s a character
}

TEST(SpeechdStream, AKilledWorkerFailsOnlyItsOwnStreamAndNothingIsCached) {
  FreshSpeechd speechd({"--workers", "2"});
  const auto audio_dir = speechd.folder() / "data" / "audio";
  const pid_t service = speechd.process().pid();
  // Long enough that its synthesis is still going when the reader has its first 32 KB.
  const auto text = prose(8000, 2);
  auto res = post(speechd.port(), 1, text);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const auto path = res->body;

  // Another text made at the same time on the other child is not disturbed.
  auto other_text = prose(400, 3);
  auto other = post(speechd.port(), 2, other_text);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->status, 200);
  auto other_fetch = std::async(std::launch::async, [&] { return fetch(speechd.port(), other->body); });

  std::set<pid_t> killed;
  const auto reply = fetch(speechd.port(), path, [&](const std::string& body) {
    if (!killed.empty() || body.size() < 32 * 1024) return;
    // Every child goes: the one speaking the long text among them. Early in a long text its
    // child has not yet used more time than one that spoke a short text, so none is singled out.
    for (const auto child : children_of(service)) {
      if (::kill(child, SIGKILL) == 0) killed.insert(child);
    }
  });
  ASSERT_FALSE(killed.empty());
  EXPECT_FALSE(reply.ok && reply.status == 200) << "a cut stream looked like a whole file";
  EXPECT_FALSE(fs::exists(speechd.folder() / "data" / path));
  EXPECT_FALSE(temp_files_in(audio_dir));
  EXPECT_TRUE(alive(service));

  // The other text was either untouched or, if it happened to be the one killed, failed too.
  const auto other_reply = other_fetch.get();
  if (other_reply.ok && other_reply.status == 200) {
    EXPECT_TRUE(mp3_frames_whole(other_reply.body));
  }

  // The failure is not remembered: asked again, the text is made whole by a new child.
  auto retry = post(speechd.port(), 1, text);
  ASSERT_TRUE(retry);
  ASSERT_EQ(retry->status, 200);
  const auto redone = fetch(speechd.port(), path);
  ASSERT_TRUE(redone.ok);
  EXPECT_EQ(redone.status, 200);
  ASSERT_TRUE(fs::exists(speechd.folder() / "data" / path));
  EXPECT_TRUE(mp3_is_complete(read_file(speechd.folder() / "data" / path)));
  const auto now = children_of(service);
  for (const auto child : killed) EXPECT_EQ(std::count(now.begin(), now.end(), child), 0);
}

TEST(SpeechdStream, TextsThatCrashTheEngineFailOnlyThemselves) {
  FreshSpeechd speechd({"--workers", "2"});
  const pid_t service = speechd.process().pid();
  std::string dots;
  for (int i = 0; i < 100; ++i) dots += "b.";
  const std::vector<std::pair<int, std::string>> texts{
      {1, "我嘅電話號碼係1234567890123"}, {1, dots}, {2, dots}, {1, "我嘅電話號碼係1234567890123。" + dots}};
  for (const auto& [language, text] : texts) {
    auto res = post(speechd.port(), language, text);
    ASSERT_TRUE(res) << text;
    if (res->status == 200) {
      // Made after all, or failed after its first audio: then the stream ends in an error.
      const auto got = fetch(speechd.port(), res->body);
      if (got.ok && got.status == 200) {
        EXPECT_TRUE(mp3_frames_whole(got.body)) << text;
      }
    } else {
      EXPECT_EQ(res->status, 500) << text;
      EXPECT_NE(res->body.find("synthesis"), std::string::npos) << res->body;
    }
    // Whatever happened, the service answers the next client at once.
    auto fine = post(speechd.port(), language, "你好" + std::to_string(language) + text.substr(0, 3));
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200);
    EXPECT_TRUE(alive(service));
  }
}

TEST(SpeechdStream, ParallelUncachedTextsInBothLanguagesAreEachRight) {
  FreshSpeechd speechd({"--workers", "2"});
  struct Job {
    int language;
    std::string text;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back({i % 2 ? 1 : 2, prose(60 + 20 * i, 10 + i)});
  std::vector<std::future<std::string>> done;
  for (const auto& job : jobs) {
    done.push_back(std::async(std::launch::async, [&] {
      auto res = post(speechd.port(), job.language, job.text);
      if (!res || res->status != 200) return std::string();
      const auto got = fetch(speechd.port(), res->body);
      return got.ok && got.status == 200 ? res->body : std::string();
    }));
  }
  kantova::service::Synthesizer synthesizer;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto path = done[i].get();
    ASSERT_FALSE(path.empty()) << i;
    EXPECT_EQ(path, "audio/" + AudioCache::file_name_for(
                                   AudioCache::key_for(Language(jobs[i].language), jobs[i].text, {},
                                                       kantova::testing::service_readings_version())));
    const auto mp3 = read_file(speechd.folder() / "data" / path);
    EXPECT_EQ(id3_text(mp3, "TIT2"), jobs[i].text) << i;
    const auto served = decode_mp3(mp3);
    const auto alone =
        decode_mp3(kantova::service::render_mp3(synthesizer, Language(jobs[i].language), jobs[i].text));
    ASSERT_TRUE(served && alone) << i;
    // espeak-ng varies a little from run to run; a mix-up or cut is far larger.
    EXPECT_NEAR(served->seconds(), alone->seconds(), alone->seconds() * 0.03 + 0.05) << i;
    EXPECT_GT(served->rms(), 500) << i;
  }
}

TEST(SpeechdStream, TextsUpTo100000CharactersAreTaken) {
  FreshSpeechd speechd;
  // Blanks speak fast; the limit is on characters, whatever they are.
  std::string longest(99999, ' ');
  longest += "好";
  const auto body = [](const std::string& text) { return speech_body(2, encode_like_client(text)); };
  auto c = client(speechd.port());
  auto taken = c.Post("/tool/tts_player.php", body(longest), "application/x-www-form-urlencoded");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200) << taken->body;
  const auto got = fetch(speechd.port(), taken->body);
  EXPECT_TRUE(got.ok && got.status == 200);

  std::string han;
  for (int i = 0; i < 100000; ++i) han += "好";
  for (const auto& [text, status] : std::vector<std::pair<std::string, int>>{
           {longest + "好", 413}, {han + "好", 413}, {std::string(100001, 'a'), 413}}) {
    auto refused = c.Post("/tool/tts_player.php", body(text), "application/x-www-form-urlencoded");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, status);
    EXPECT_NE(refused->body.find("100000"), std::string::npos) << refused->body;
  }
  // A body of 100,000 of the longest characters, all escaped, is still read.
  std::string widest;
  for (int i = 0; i < 100000; ++i) widest += "\xF0\xA0\x80\x80";  // 𠀀, outside the BMP
  auto wide = c.Post("/tool/tts_player.php", body(widest), "application/x-www-form-urlencoded");
  ASSERT_TRUE(wide);
  EXPECT_NE(wide->status, 413) << wide->body;
}

}  // namespace
