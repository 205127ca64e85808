/*
 * Limits the audio and CPU time one text may cost, both growing with its length in code points,
 * and checks them as samples arrive. A BudgetMeter is made per job on the thread that synthesizes,
 * since it reads that thread's CPU clock when built; add_samples then throws BudgetExceeded once
 * either limit is passed.
 */
#include "kantova/service/synthesis_budget.hpp"

#include <algorithm>
#include <cstdio>

#include "kantova/utf8.hpp"

namespace kantova::service {

namespace {

// The cache's files are 64 kbit/s mono.
constexpr double mp3_bytes_per_second = 64000.0 / 8;

}  // namespace

double SynthesisBudget::audio_seconds_for(std::size_t chars, std::uint64_t cache_max_bytes) const {
  const double by_text = base_audio_seconds + audio_seconds_per_char * double(chars);
  // The cache limit in bytes becomes seconds at 8000 bytes a second: a share of 0.1 of 80,000,000
  // bytes allows 8,000,000 / 8000 = 1000 s.
  const double by_cache = max_cache_share * double(cache_max_bytes) / mp3_bytes_per_second;
  return std::min(by_text, by_cache);
}

double SynthesisBudget::cpu_seconds_for(std::size_t chars) const {
  return base_cpu_seconds + cpu_seconds_per_char * double(chars);
}

std::size_t count_chars(std::string_view utf8) { return kantova::utf8::length(utf8); }

// A rate of zero or less is taken as 1, so the seconds reported in add_samples never divide by
// zero.
BudgetMeter::BudgetMeter(const SynthesisBudget& budget, std::string_view text, int sample_rate,
                         std::uint64_t cache_max_bytes)
    : sample_rate_(sample_rate > 0 ? sample_rate : 1),
      max_samples_(static_cast<std::uint64_t>(budget.audio_seconds_for(count_chars(text), cache_max_bytes) *
                                              sample_rate_)),
      max_cpu_seconds_(budget.cpu_seconds_for(count_chars(text))),
      cpu_at_start_(thread_cpu_seconds()) {}

double BudgetMeter::thread_cpu_seconds() const {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BudgetMeter::add_samples(std::size_t count) {
  samples_ += count;
  char reason[160];
  if (samples_ > max_samples_) {
    std::snprintf(reason, sizeof reason,
                  "text would make more than %.0f s of audio, the limit for its length",
                  double(max_samples_) / sample_rate_);
    throw BudgetExceeded(reason);
  }
  // CPU is only checked when samples arrive, so a thread that makes no samples is never stopped
  // here.
  if (thread_cpu_seconds() - cpu_at_start_ > max_cpu_seconds_) {
    std::snprintf(reason, sizeof reason,
                  "text needs more than %.1f s of processing, the limit for its length", max_cpu_seconds_);
    throw BudgetExceeded(reason);
  }
}

}  // namespace kantova::service
