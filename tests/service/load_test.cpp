// Load against the real service on loopback, bounded in time: cached traffic from wrk at 64
// connections, then bursts of distinct uncached texts in both languages.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "kantova/service/speech_service.hpp"
#include "mp3_checks.hpp"
#include "service_process.hpp"

namespace {

using namespace kantova::testing;
using namespace std::chrono_literals;
using kantova::service::Language;

// Writes every byte as a three-digit decimal Lua escape, so "A" becomes "\065". Form bodies with
// %, quotes, newlines or UTF-8 therefore pass into the script literal unchanged.
std::string lua_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03d", c);
    out += buf;
  }
  return out + "\"";
}

// Runs cmd through the shell and returns all of its output. If popen fails, the result is empty,
// and the regex assertion later reports that empty output.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Members are built in declaration order, so the temporary directory exists before the service is
// started with its data inside it.
class SpeechdLoad : public ::testing::Test {
 protected:
  TempDir tmp;
  Speechd speechd{tmp.path() / "data"};

  // Each call uses a fresh client. The 120 s read timeout leaves room for synthesis that is not
  // yet cached.
  httplib::Result post(int language, const std::string& text) {
    httplib::Client c("127.0.0.1", speechd.port());
    c.set_read_timeout(120, 0);
    return c.Post("/tool/tts_player.php", speech_body(language, encode_like_client(text)),
                  "application/x-www-form-urlencoded");
  }
};

TEST_F(SpeechdLoad, CachedRequestsAt64ConnectionsFor30SecondsWithoutErrors) {
  std::vector<std::string> bodies, paths;
  // Appending the index makes four distinct texts. i%2 alternates both the text and the language,
  // so each language gets two cached files.
  for (int i = 0; i < 4; ++i) {
    const std::string text = i % 2 ? "今天天氣很好" : "我們去公園散步吧";
    auto res = post(1 + i % 2, text + std::to_string(i));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // Read once to the end, so that the run below finds the finished files.
    ASSERT_TRUE(httplib::Client("127.0.0.1", speechd.port()).Get("/tool/" + res->body));
    // The body is rebuilt from the same language and text as the POST above, so every POST sent by
    // wrk hits the cache.
    bodies.push_back(speech_body(1 + i % 2, encode_like_client(text + std::to_string(i))));
    paths.push_back("/tool/" + res->body);
  }
  // The script keeps a counter n and picks k = floor(n/2) % 4 + 1. It POSTs on even n and GETs on
  // odd n. Thus n=2 and n=3 both give k=2: a POST of text 2 and then a GET of its file. done()
  // prints the RESULT line that is parsed below.
  const auto script = tmp.path() / "cached.lua";
  {
    // The surrounding braces close the stream, so the script is flushed to disk before wrk reads
    // it.
    std::ofstream lua(script);
    lua << "local bodies = {";
    for (const auto& b : bodies) lua << lua_string(b) << ",";
    lua << "}\nlocal paths = {";
    for (const auto& p : paths) lua << lua_string(p) << ",";
    lua << "}\n"
           "local n = 0\n"
           "request = function()\n"
           "  n = n + 1\n"
           "  local k = math.floor(n / 2) % #bodies + 1\n"
           "  if n % 2 == 0 then\n"
           "    return wrk.format(\"POST\", \"/tool/tts_player.php\",\n"
           "      {[\"Content-Type\"] = \"application/x-www-form-urlencoded\"}, bodies[k])\n"
           "  end\n"
           "  return wrk.format(\"GET\", paths[k])\n"
           "end\n"
           "done = function(summary, latency, requests)\n"
           "  io.write(string.format(\"RESULT requests=%d connect=%d read=%d write=%d status=%d "
           "timeout=%d\\n\",\n"
           "    summary.requests, summary.errors.connect, summary.errors.read, summary.errors.write,\n"
           "    summary.errors.status, summary.errors.timeout))\n"
           "end\n";
  }

  // Samples resident memory once a second during the run. rss is read only after join, so the
  // vector needs no lock.
  std::atomic<bool> running{true};
  std::vector<long> rss;
  std::thread sampler([&] {
    while (running) {
      rss.push_back(speechd.rss_kib());
      std::this_thread::sleep_for(1s);
    }
  });
  // wrk runs with 2 threads, 64 connections and 30 s, with a 5 s limit per request. The script
  // path is quoted in case it contains spaces, and stderr is merged so that wrk's errors show up
  // in out.
  const auto out = run_capture(std::string(WRK_PATH) + " -t2 -c64 -d30s --timeout 5s -s '" + script.string() +
                               "' http://127.0.0.1:" + std::to_string(speechd.port()) + " 2>&1");
  // The flag is cleared and the sampler joined before rss is read, so no sample is still being
  // written.
  running = false;
  sampler.join();

  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex(R"(RESULT requests=(\d+) connect=(\d+) read=(\d+) write=(\d+) status=(\d+) timeout=(\d+))")))
      << out;
  // More than 10000 requests must complete in 30 s. Groups 2 to 6 are wrk's connect, read, write,
  // status and timeout error counts, and every one must be zero.
  EXPECT_GT(std::stol(m[1]), 10000) << out;
  for (int i = 2; i <= 6; ++i) EXPECT_EQ(m[i], "0") << out;
  std::printf("%s", out.c_str());

  // Flat: after the first seconds (threads and buffers set up) resident memory no longer grows.
  ASSERT_GE(rss.size(), 20u);
  // The sixth sample, about 5 s in, is the baseline. Any later peak may exceed it by less than 4
  // MiB.
  const long settled = rss[5];
  const long peak = *std::max_element(rss.begin() + 5, rss.end());
  std::printf("rss settled %ld KiB, peak %ld KiB, end %ld KiB\n", settled, peak, rss.back());
  EXPECT_LT(peak - settled, 4 * 1024);
}

TEST_F(SpeechdLoad, BurstsOfDistinctUncachedTextsAreAllCorrect) {
  // These are 48 CJK characters of 3 bytes each in UTF-8, so substr(0, 3*chars) always cuts
  // between characters.
  const std::string base =
      "天地玄黃宇宙洪荒日月盈昃辰宿列張寒來暑往秋收冬藏閏餘成歲律呂調陽雲騰致雨露結為霜金生麗水玉出崑岡";
  struct Job {
    Language language;
    std::string text;
    double expected_seconds = 0;
  };
  auto make_burst = [&](int burst) {
    std::vector<Job> jobs;
    for (int i = 0; i < 40; ++i) {
      // The length varies from 10 to 39 characters. For example, i=5 gives 10 + 35 % 30 = 15
      // characters. The burst-index prefix makes every text new to the cache, in both bursts.
      const std::size_t chars = 10 + (i * 7) % 30;
      jobs.push_back({i % 2 ? Language::cantonese : Language::mandarin,
                      std::to_string(burst) + "-" + std::to_string(i) + base.substr(0, 3 * chars)});
    }
    return jobs;
  };
  std::vector<std::vector<Job>> bursts{make_burst(1), make_burst(2)};
  {
    // Renders each job in process first, to learn the duration the service's reply is expected to
    // have.
    kantova::service::Synthesizer synthesizer;
    for (auto& burst : bursts) {
      for (auto& job : burst) {
        auto audio = decode_mp3(kantova::service::render_mp3(synthesizer, job.language, job.text));
        ASSERT_TRUE(audio);
        job.expected_seconds = audio->seconds();
      }
    }
  }

  std::vector<long> rss_after;
  for (const auto& burst : bursts) {
    // Sixteen client threads take job indexes from one atomic counter, so each job is sent once.
    // Each thread writes only got[i] and failure[i] at its own index, and the main thread reads
    // them only after join.
    std::atomic<std::size_t> next{0};
    std::vector<std::string> got(burst.size()), failure(burst.size());
    std::vector<std::thread> clients;
    const auto burst_start = std::chrono::steady_clock::now();
    for (int t = 0; t < 16; ++t) {
      clients.emplace_back([&] {
        httplib::Client c("127.0.0.1", speechd.port());
        c.set_read_timeout(120, 0);
        // i is assigned from the counter before the comparison, so a thread stops as soon as the
        // counter passes the end.
        for (std::size_t i; (i = next++) < burst.size();) {
          auto res =
              c.Post("/tool/tts_player.php",
                     speech_body(static_cast<int>(burst[i].language), encode_like_client(burst[i].text)),
                     "application/x-www-form-urlencoded");
          if (!res || res->status != 200) {
            failure[i] = res ? "POST " + std::to_string(res->status) + " " + res->body
                             : "POST " + httplib::to_string(res.error());
            failure[i] += " after " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - burst_start)
                                             .count()) +
                          " ms";
            // A failed POST leaves got[i] empty, so the check after join stops there and reports
            // the recorded reason with the service log.
            continue;
          }
          auto mp3 = c.Get("/tool/" + res->body);
          // Streamed while it was made: whole frames to a proper end; the finished file follows.
          if (mp3 && mp3->status == 200 && mp3->get_header_value("Transfer-Encoding") == "chunked") {
            if (!mp3_frames_whole(mp3->body)) {
              failure[i] = "streamed audio not whole";
              continue;
            }
            mp3 = c.Get("/tool/" + res->body);
          }
          if (mp3 && mp3->status == 200) {
            got[i] = mp3->body;
          } else {
            failure[i] =
                mp3 ? "GET " + std::to_string(mp3->status) : "GET " + httplib::to_string(mp3.error());
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    // Every reply must be a complete MP3 whose TIT2 tag is the sent text and which is not silent
    // (RMS above 500). Its length must match the in-process rendering within 3% plus 50 ms; for a
    // 4 s text that is 0.17 s.
    for (std::size_t i = 0; i < burst.size(); ++i) {
      ASSERT_FALSE(got[i].empty()) << "request " << i << " failed: " << failure[i] << "\n" << speechd.log();
      EXPECT_TRUE(mp3_is_complete(got[i])) << i;
      EXPECT_EQ(id3_text(got[i], "TIT2"), burst[i].text) << i;
      auto audio = decode_mp3(got[i]);
      ASSERT_TRUE(audio) << i;
      EXPECT_NEAR(audio->seconds(), burst[i].expected_seconds, burst[i].expected_seconds * 0.03 + 0.05) << i;
      EXPECT_GT(audio->rms(), 500) << i;
    }
    // Memory is sampled after each burst. The second burst may add less than 4 MiB over the first.
    rss_after.push_back(speechd.rss_kib());
  }
  std::printf("rss after burst 1: %ld KiB, after burst 2: %ld KiB\n", rss_after[0], rss_after[1]);
  EXPECT_LT(rss_after[1] - rss_after[0], 4 * 1024) << "memory grows from burst to burst";
}

}  // namespace
