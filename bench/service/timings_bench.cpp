// What sentence timings cost: espeak-ng speaking a text with a mark at each sentence, plus the
// plan, the timings JSON and the subtitles, beside the same text spoken without marks, as a share
// of the synthesis time. CPU time of this thread, rounds alternating which goes first.
//
// Usage: timings_bench [rounds]   (default 15)
// Prints a table, then "RESULT name value" lines for the figures script.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"
#include "kantova/service/sentence_timings.hpp"
#include "kantova/service/spoken_text.hpp"
#include "kantova/service/subtitles.hpp"
#include "kantova/service/synthesizer.hpp"
#include "kantova/utf8.hpp"
#include "service_process.hpp"

namespace {

using namespace kantova::service;

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const kantova::readings::Lexicon lexicon(kantova::readings::Lexicon::default_path());
  const kantova::readings::FrontEnd front_end(lexicon, {});
  Synthesizer synthesizer;
  const int rate = synthesizer.sample_rate();

  std::printf("%-10s %8s %12s %12s %14s %8s\n", "language", "chars", "plain ms", "timed ms", "bookkeeping ms",
              "cost %");
  double worst = 0;
  for (const auto language : {Language::mandarin, Language::cantonese}) {
    // Ordinary prose: a sentence every six characters or so, more marks than most texts.
    const auto text = kantova::testing::prose(1000, 42);
    const auto segments = front_end.segments(readings_language(language), text);
    std::vector<double> plain_ms, timed_ms, bookkeeping_ms;
    std::size_t sentences = 0;

    const auto plain = [&] {
      std::uint64_t samples = 0;
      const auto t = cpu_ms();
      synthesizer.synthesize_markup(language, spoken_text(language, segments),
                                    [&](std::span<const std::int16_t> piece) { samples += piece.size(); });
      plain_ms.push_back(cpu_ms() - t);
    };
    const auto timed = [&] {
      std::uint64_t samples = 0;
      const auto t = cpu_ms();
      const auto plan = plan_sentences(segments);
      SentenceTimings timings(plan.sentences);
      const Synthesizer::MarkSink marks = [&](const Synthesizer::Mark& m) {
        timings.started(m.number, m.sample * 1000 / static_cast<std::uint64_t>(rate));
      };
      const auto spoken = spoken_text(language, segments, &plan.first_segment);
      const auto before_synthesis = cpu_ms();
      synthesizer.synthesize_markup(
          language, spoken, [&](std::span<const std::int16_t> piece) { samples += piece.size(); }, {},
          &marks);
      const auto after_synthesis = cpu_ms();
      const auto duration_ms = samples * 1000 / static_cast<std::uint64_t>(rate);
      const auto json = timings.json(duration_ms);
      const auto srt = make_srt(text, timings.known(duration_ms));
      const auto end = cpu_ms();
      timed_ms.push_back(end - t);
      bookkeeping_ms.push_back((before_synthesis - t) + (end - after_synthesis));
      sentences = timings.known(duration_ms).size();
      if (json.empty() || srt.empty()) std::abort();
    };
    plain();  // warm the voice and its dictionary
    for (int r = 0; r < rounds; ++r) {
      if (r % 2) {
        plain();
        timed();
      } else {
        timed();
        plain();
      }
    }
    const double p = median(plain_ms), t = median(timed_ms), b = median(bookkeeping_ms);
    const double cost = (t - p) / p * 100;
    worst = std::max(worst, cost);
    const char* name = language == Language::mandarin ? "mandarin" : "cantonese";
    std::printf("%-10s %8zu %12.1f %12.1f %14.2f %8.2f   (%zu sentences)\n", name,
                kantova::utf8::length(text), p, t, b, cost, sentences);
    std::printf("RESULT timings_plain_ms_%s %.1f\nRESULT timings_timed_ms_%s %.1f\n", name, p, name, t);
  }
  std::printf("RESULT timings_cost_percent %.2f\n", worst);
}
