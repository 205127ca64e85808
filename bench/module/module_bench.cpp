// sd_kantova beside Debian's sd_espeak-ng, each driven over the output module protocol the way
// speech-dispatcher drives it, on the same texts in the same run:
//   speak to BEGIN for short sentences (median), STOP to its 703 in the middle of a long text
//   (median), and the module's resident memory while it speaks.
// usage: module_bench SD_KANTOVA SD_ESPEAK_NG [rounds]
// Prints "RESULT <name> <value>" lines.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "module_process.hpp"

namespace {

using kantova::testing::ModuleProcess;
using Clock = std::chrono::steady_clock;

const char* const sentences[] = {
    "你好。",           "今天天气很好。",   "我们一起去公园吧。", "请打开文件。", "明天早上八点见。",
    "这本书很有意思。", "电脑已经关机了。", "谢谢你的帮助。",     "现在几点了？", "会议推迟到下午。",
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

struct Figures {
  double begin_ms;
  double stop_ms;
  long rss_kb;
};

Figures measure(const std::string& program, int rounds) {
  ModuleProcess m(program);
  if (!m.start_up("language=zh\nrate=0\npitch=0\nvolume=0\npunctuation_mode=none\n")) {
    std::fprintf(stderr, "%s did not start\n", program.c_str());
    std::exit(1);
  }
  std::vector<double> begins;
  // One round unmeasured: first use loads what each engine loads lazily.
  for (int round = 0; round <= rounds; ++round) {
    for (const auto* s : sentences) {
      m.send("SPEAK\n");
      m.read();
      const auto sent = Clock::now();
      m.send(std::string("<speak>") + s + "</speak>\n.\n");
      double begin = -1;
      for (;;) {
        const auto e = m.read();
        if (!e) std::exit(1);
        if (e->code == 701) begin = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (e->code == 702 || e->code == 703) break;
      }
      if (round > 0) begins.push_back(begin);
    }
  }

  std::string long_text = "<speak>";
  for (int i = 0; i < 300; ++i) long_text += "今天天气很好，我们一起去公园散步，看看湖边的柳树和花。";
  long_text += "</speak>";
  std::vector<double> stops;
  long rss = 0;
  for (int round = 0; round < rounds * 2; ++round) {
    m.speak(long_text);
    // Into the text for a while, as a person listening would be.
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < until) {
      m.read(std::chrono::milliseconds(20));
      rss = std::max(rss, rss_kb(m.pid()));
    }
    const auto sent = Clock::now();
    m.send("STOP\n");
    for (;;) {
      const auto e = m.read();
      if (!e) std::exit(1);
      if (e->code == 703 || e->code == 702) {
        stops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        break;
      }
    }
  }
  return {median(begins), median(stops), rss};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: module_bench SD_KANTOVA SD_ESPEAK_NG [rounds]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const auto kantova = measure(argv[1], rounds);
  const auto espeak = measure(argv[2], rounds);
  std::printf("RESULT module_begin_ms %.2f\n", kantova.begin_ms);
  std::printf("RESULT espeak_module_begin_ms %.2f\n", espeak.begin_ms);
  std::printf("RESULT module_stop_ms %.2f\n", kantova.stop_ms);
  std::printf("RESULT espeak_module_stop_ms %.2f\n", espeak.stop_ms);
  std::printf("RESULT module_rss_kb %ld\n", kantova.rss_kb);
  std::printf("RESULT espeak_module_rss_kb %ld\n", espeak.rss_kb);
  return 0;
}
