#pragma once
// Moves a voice up or down by whole semitones while keeping its timing, on PCM as it streams.

#include <cstdint>
#include <functional>
#include <span>

namespace kantova::service {

class PitchShift {
 public:
  using Sink = std::function<void(std::span<const std::int16_t>)>;

  // Throws std::bad_alloc when the stream cannot be made.
  PitchShift(int sample_rate, int semitones, Sink sink);
  ~PitchShift();
  PitchShift(const PitchShift&) = delete;
  PitchShift& operator=(const PitchShift&) = delete;

  void feed(std::span<const std::int16_t> samples);
  // Hands over what is still held back; the output is then as long as the input was.
  void finish();

 private:
  void drain();

  void* stream_;
  Sink sink_;
};

}  // namespace kantova::service
