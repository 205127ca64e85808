#pragma once
// What one speech request may cost: audio length and CPU time grow with the text, so a short
// request of odd characters cannot buy hours of audio, a core for minutes, or much of the cache.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kantova::service {

struct SynthesisBudget {
  // Ordinary Chinese speaks at about 0.27 s a character; the slowest text found (letter-like
  // symbols, spelled out) at 0.56 s.
  double base_audio_seconds = 10;
  double audio_seconds_per_char = 0.75;
  // espeak-ng and LAME take a few milliseconds per character.
  double base_cpu_seconds = 2;
  double cpu_seconds_per_char = 0.02;
  // No single file may take more than this share of the cache: with the default cache, the
  // longest text of ordinary Chinese (100,000 characters, 7.5 hours) still fits.
  double max_cache_share = 0.5;

  double audio_seconds_for(std::size_t chars, std::uint64_t cache_max_bytes) const;
  double cpu_seconds_for(std::size_t chars) const;
};

// Refusal of a request over budget; the text is the reason given to the client.
class BudgetExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Code points in UTF-8 text (continuation bytes are not counted).
std::size_t count_chars(std::string_view utf8);

// Checks one synthesis as its samples arrive, on the synthesising thread.
class BudgetMeter {
 public:
  BudgetMeter(const SynthesisBudget& budget, std::string_view text, int sample_rate,
              std::uint64_t cache_max_bytes);
  // Throws BudgetExceeded once the audio or this thread's CPU time passes the budget.
  void add_samples(std::size_t count);

  double audio_seconds() const { return double(samples_) / sample_rate_; }

 private:
  double thread_cpu_seconds() const;

  int sample_rate_;
  std::uint64_t samples_ = 0;
  std::uint64_t max_samples_;
  double max_cpu_seconds_;
  double cpu_at_start_;
};

}  // namespace kantova::service
