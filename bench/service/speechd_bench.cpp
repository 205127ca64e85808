// Speed of kantova-speechd against the real program on loopback, beside its floor:
//   cached round trip (POST + GET of the MP3), uncached 100-character requests in each
//   language next to espeak-ng + LAME alone on the same texts, cached requests per second
//   with several clients, and resident memory when idle.
//
// Usage: speechd_bench [--quick] [--uncached-only]
// Prints a table, then lines "name  value  floor  ratio" for the summary script.

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kantova/service/mp3_encoder.hpp"
#include "kantova/service/speech_service.hpp"
#include "kantova/service/synthesizer.hpp"
#include "service_process.hpp"

#include <kantova/protocol.hpp>
#include <kantova/text.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kantova::service::Language;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string body_for(Language language, const std::string& text) {
  return kantova::protocol::speech_form_body(static_cast<kantova::Language>(language),
                                             kantova::text::percent_encode(text));
}

// 100 characters; each variant a rotation, so all have the same syllables and length.
std::string text100(int variant) {
  const std::u32string base =
      U"天地玄黃宇宙洪荒日月盈昃辰宿列張寒來暑往秋收冬藏閏餘成歲律呂調陽雲騰致雨露結為霜金生麗水玉出崑岡劍號"
      U"巨闕珠稱夜光"
      U"果珍李柰菜重芥薑海鹹河淡鱗潛羽翔龍師火帝鳥官人皇始制文字乃服衣裳推位讓國有虞陶唐弔民伐罪周發殷湯坐朝"
      U"問道";
  std::string out;
  for (int i = 0; i < 100; ++i) {
    const char32_t c = base[(static_cast<std::size_t>(i + variant * 7)) % base.size()];
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

struct Line {
  std::string name;
  double value;
  double floor;
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, uncached_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    if (a == "--uncached-only") uncached_only = true;
  }
  const int samples = quick ? 5 : 15;
  std::vector<Line> lines;

  kantova::testing::FreshSpeechd fresh;
  kantova::testing::Speechd& service = fresh.process();
  httplib::Client client("127.0.0.1", service.port());
  client.set_read_timeout(120, 0);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as the desktop program's HTTP stack does
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idle_rss = service.rss_kib();

  auto post = [&](Language language, const std::string& text) {
    auto res =
        client.Post("/tool/tts_player.php", body_for(language, text), "application/x-www-form-urlencoded");
    if (!res || res->status != 200) throw std::runtime_error("request failed");
    return res->body;
  };

  // Uncached: the same texts in the service and in espeak-ng + LAME alone, interleaved so that
  // both see the same machine.
  {
    kantova::service::Synthesizer synthesizer;
    for (auto language : {Language::mandarin, Language::cantonese}) {
      std::vector<double> service_ms, floor_ms;
      // Warm both sides on a text that is not measured.
      post(language, text100(999));
      kantova::service::render_mp3(synthesizer, language, text100(998));
      for (int i = 0; i < samples; ++i) {
        const auto text = text100(i);
        auto t = Clock::now();
        kantova::service::render_mp3(synthesizer, language, text);
        floor_ms.push_back(ms_since(t));
        t = Clock::now();
        post(language, text);
        service_ms.push_back(ms_since(t));
      }
      lines.push_back(
          {std::string("uncached_100ch_ms_") + (language == Language::mandarin ? "mandarin" : "cantonese"),
           median(service_ms), median(floor_ms)});
    }
  }

  if (!uncached_only) {
    // Cached round trip: what the desktop program does on a repeated text.
    for (const auto& [name, text] :
         {std::pair<std::string, std::string>{"4ch", "漢語你好"}, {"100ch", text100(0)}}) {
      const auto path = "/tool/" + post(Language::mandarin, text);
      std::vector<double> ms;
      std::size_t bytes = 0;
      for (int i = 0; i < samples * 20; ++i) {
        const auto t = Clock::now();
        const auto again = post(Language::mandarin, text);
        auto mp3 = client.Get(("/tool/" + again).c_str());
        if (!mp3 || mp3->status != 200 || "/tool/" + again != path)
          throw std::runtime_error("cached request failed");
        bytes = mp3->body.size();
        ms.push_back(ms_since(t));
      }
      std::printf("cached %s: MP3 of %zu bytes\n", name.c_str(), bytes);
      lines.push_back({"cached_roundtrip_ms_" + name, median(ms), 0});
    }

    // Cached requests per second, several keep-alive clients, POST and GET alternating.
    {
      const std::string text = "漢語你好";
      const auto path = "/tool/" + post(Language::cantonese, text);
      const auto body = body_for(Language::cantonese, text);
      const int clients = 8;
      const auto duration = std::chrono::seconds(quick ? 3 : 10);
      std::atomic<long> done{0}, failed{0};
      std::vector<std::thread> threads;
      const auto start = Clock::now();
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
          httplib::Client cl("127.0.0.1", service.port());
          cl.set_keep_alive(true);
          cl.set_tcp_nodelay(true);
          while (Clock::now() - start < duration) {
            auto p = cl.Post("/tool/tts_player.php", body, "application/x-www-form-urlencoded");
            auto g = cl.Get(path.c_str());
            (p && p->status == 200 && g && g->status == 200) ? done += 2 : failed += 2;
          }
        });
      }
      for (auto& t : threads) t.join();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("cached requests with %d clients: %ld in %.1f s, %ld failed\n", clients, done.load(),
                  seconds, failed.load());
      lines.push_back({"cached_requests_per_s_8_clients", double(done) / seconds, 0});
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    lines.push_back({"idle_rss_mb_at_start", idle_rss / 1024.0, 0});
    lines.push_back({"idle_rss_mb_after_load", service.rss_kib() / 1024.0, 0});
  }

  std::printf("\n%-36s %12s %12s %8s\n", "name", "value", "floor", "ratio");
  for (const auto& l : lines) {
    if (l.floor > 0) {
      std::printf("%-36s %12.2f %12.2f %8.3f\n", l.name.c_str(), l.value, l.floor, l.value / l.floor);
    } else {
      std::printf("%-36s %12.2f %12s %8s\n", l.name.c_str(), l.value, "-", "-");
    }
  }
  return 0;
}
