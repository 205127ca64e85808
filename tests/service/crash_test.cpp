// kill -9 in the middle of synthesis, then a restart: no client ever receives a cut file and
// the cache afterwards holds only whole files.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kantova/service/audio_cache.hpp"
#include "mp3_checks.hpp"
#include "readings_version.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kantova::testing;
using namespace std::chrono_literals;
using kantova::service::AudioCache;
using kantova::service::Language;

std::string long_text(int n) {
  const std::string base = "天地玄黃宇宙洪荒日月盈昃辰宿列張寒來暑往秋收冬藏閏餘成歲律呂調陽雲騰致雨露結為霜";
  std::string text = "第" + std::to_string(n) + "段";
  while (text.size() < 3 * 2500) text += base;
  return text;
}

httplib::Result post(int port, int language, const std::string& text) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  return c.Post("/tool/tts_player.php", speech_body(language, encode_like_client(text)),
                "application/x-www-form-urlencoded");
}

// The path comes back once the audio starts; reading it to its end waits for the whole file.
httplib::Result post_and_hear(int port, int language, const std::string& text) {
  auto res = post(port, language, text);
  if (!res || res->status != 200) return res;
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  if (!c.Get("/tool/" + res->body)) return httplib::Result(nullptr, httplib::Error::Read);
  return res;
}

// A whole file, or a whole file as streamed before its end was known.
bool whole_reply(const httplib::Response& res) {
  return res.get_header_value("Transfer-Encoding") == "chunked" ? mp3_frames_whole(res.body)
                                                                : mp3_is_complete(res.body);
}

std::vector<fs::path> files_in(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().filename().string().ends_with(suffix)) out.push_back(f.path());
  }
  return out;
}

TEST(SpeechdCrash, KillDuringSynthesisNeverLeavesOrServesAHalfFile) {
  TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto audio_dir = data / "audio";
  // A whole file made before any kill, and the time one long text takes on this machine.
  const std::string done_text = long_text(100);
  std::string done_path;
  std::chrono::milliseconds synthesis{};
  // The two voices take different times for the same text; each round waits by its own.
  std::chrono::milliseconds synthesis_of[3]{};
  {
    Speechd speechd(data);
    for (const int language : {1, 2}) {
      const auto start = std::chrono::steady_clock::now();
      auto res = post_and_hear(speechd.port(), language, language == 2 ? done_text : long_text(101));
      synthesis_of[language] =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      if (language == 2) done_path = res->body;
    }
    synthesis = synthesis_of[2];
  }
  int killed_mid_request = 0;

  const std::vector<double> kill_at{0.05, 0.3, 0.55, 0.8};  // parts of one synthesis
  for (std::size_t round = 0; round < kill_at.size(); ++round) {
    Speechd speechd(data);
    const int language = round % 2 ? 1 : 2;
    const auto text = long_text(static_cast<int>(round));
    const auto path = "/tool/audio/" + AudioCache::file_name_for(AudioCache::key_for(
                                           Language(language), text, {}, service_readings_version()));

    std::atomic<bool> stop{false};
    std::atomic<int> cut_served{0}, whole_served{0};
    std::thread poller([&] {
      httplib::Client c("127.0.0.1", speechd.port());
      while (!stop) {
        auto res = c.Get(path);
        if (res && res->status == 200) (whole_reply(*res) ? whole_served : cut_served)++;
        std::this_thread::sleep_for(2ms);
      }
    });
    std::thread poster([&] { post(speechd.port(), language, text); });

    std::this_thread::sleep_for(synthesis_of[language] * kill_at[round]);
    speechd.kill_hard();
    stop = true;
    poster.join();
    poller.join();
    killed_mid_request += !fs::exists(data / path.substr(std::string("/tool/").size()));

    EXPECT_EQ(cut_served, 0) << "round " << round;
    for (const auto& f : files_in(audio_dir, ".mp3")) {
      EXPECT_TRUE(mp3_is_complete(read_file(f))) << f;
    }
  }
  // Timing on a busy machine varies; most kills must still land before the file is whole.
  EXPECT_GE(killed_mid_request, 3) << "synthesis took " << synthesis.count() << " ms";

  // What a kill in the middle of the write itself leaves behind.
  const auto whole = read_file(data / done_path);
  const auto planted_key =
      AudioCache::key_for(Language::mandarin, "寫到一半", {}, service_readings_version());
  const auto planted = audio_dir / ("." + planted_key + ".999.1.tmp");
  std::ofstream(planted, std::ios::binary) << whole.substr(0, whole.size() / 2);

  Speechd speechd(data);
  EXPECT_TRUE(files_in(audio_dir, ".tmp").empty()) << "temporary files survive a restart";
  httplib::Client c("127.0.0.1", speechd.port());
  auto missing = c.Get("/tool/audio/" + AudioCache::file_name_for(planted_key));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto kept = post(speechd.port(), 2, done_text);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, done_path);
  EXPECT_EQ(kept->get_header_value("X-Cache"), "hit");
  EXPECT_EQ(read_file(data / done_path), whole);

  // Each interrupted text is made again, whole.
  for (std::size_t round = 0; round < kill_at.size(); ++round) {
    const auto text = long_text(static_cast<int>(round));
    auto res = post_and_hear(speechd.port(), round % 2 ? 1 : 2, text);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    auto mp3 = c.Get("/tool/" + res->body);
    ASSERT_TRUE(mp3);
    EXPECT_TRUE(mp3_is_complete(mp3->body)) << round;
    EXPECT_EQ(id3_text(mp3->body, "TIT2"), text.substr(0, text.find("天") + 3 * (200 - 3))) << round;
  }
}

}  // namespace
