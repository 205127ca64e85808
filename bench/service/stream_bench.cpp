// Long texts against the real kantova-speechd on loopback, each beside its floor:
//   time from POST to the first 16 KB of audio for a fresh 5,000-character text, beside the time
//   espeak-ng + LAME alone take to make all of it;
//   uncached texts per second with 2 synthesis processes, beside 1.
//
// Usage: stream_bench [rounds]
// Prints a table, then "RESULT name value" lines for the summary script.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kantova/service/speech_service.hpp"
#include "kantova/service/synthesizer.hpp"
#include "service_process.hpp"

#include <kantova/protocol.hpp>
#include <kantova/text.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using kantova::service::Language;
using kantova::testing::prose;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string body_for(Language language, const std::string& text) {
  return kantova::protocol::speech_form_body(static_cast<kantova::Language>(language),
                                             kantova::text::percent_encode(text));
}

// POST, then read the audio to its end; returns ms to the first 16 KB (or -1).
double first_16k(int port, const std::string& text) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(300, 0);
  const auto start = Clock::now();
  auto res =
      c.Post("/tool/tts_player.php", body_for(Language::mandarin, text), "application/x-www-form-urlencoded");
  if (!res || res->status != 200) return -1;
  double at = -1;
  std::size_t got = 0;
  auto audio = c.Get("/tool/" + res->body, [&](const char*, std::size_t n) {
    got += n;
    if (at < 0 && got >= 16 * 1024) at = ms_since(start);
    return true;
  });
  return audio && audio->status == 200 ? at : -1;
}

// Uncached texts per second: `clients` at once, each POST + GET to the end.
double texts_per_second(int workers, int texts, int clients, int chars) {
  kantova::testing::FreshSpeechd service({"--workers", std::to_string(workers)});
  std::atomic<int> next{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      httplib::Client c("127.0.0.1", service.port());
      c.set_read_timeout(300, 0);
      for (int i; (i = next++) < texts;) {
        auto res = c.Post(
            "/tool/tts_player.php",
            body_for(i % 2 ? Language::cantonese : Language::mandarin, prose(chars, 100 * workers + i)),
            "application/x-www-form-urlencoded");
        if (!res || res->status != 200 || !c.Get("/tool/" + res->body)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = ms_since(start) / 1000;
  if (failed) std::fprintf(stderr, "%d requests failed with %d workers\n", failed.load(), workers);
  return texts / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  // The floor: the whole text made by espeak-ng and LAME alone, in this process.
  std::vector<double> whole;
  {
    kantova::service::Synthesizer synthesizer;
    for (int i = 0; i < std::min(rounds, 3); ++i) {
      const auto start = Clock::now();
      kantova::service::render_mp3(synthesizer, Language::mandarin, prose(5000, 900 + i));
      whole.push_back(ms_since(start));
    }
  }
  std::vector<double> first;
  {
    kantova::testing::FreshSpeechd service;
    for (int i = 0; i < rounds; ++i) first.push_back(first_16k(service.port(), prose(5000, i)));
  }
  const double one = texts_per_second(1, 16, 4, 300);
  const double two = texts_per_second(2, 16, 4, 300);

  std::printf("long texts, median of %d\n", rounds);
  std::printf("  %-52s %9.1f ms\n", "POST to first 16 KB, fresh 5,000 characters", median(first));
  std::printf("  %-52s %9.1f ms\n", "espeak-ng + LAME alone, all 5,000 characters", median(whole));
  std::printf("  %-52s %9.2f /s\n", "uncached 300-character texts, 2 workers", two);
  std::printf("  %-52s %9.2f /s\n", "uncached 300-character texts, 1 worker", one);
  std::printf("RESULT stream_first16k_ms %.2f\nRESULT stream_whole_ms %.2f\n", median(first), median(whole));
  std::printf("RESULT uncached_2_workers_per_s %.3f\nRESULT uncached_1_worker_per_s %.3f\n", two, one);
  return 0;
}
