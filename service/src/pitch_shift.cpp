/*
 * Shifts the pitch of a mono 16-bit stream with the sonic library and hands each resulting block
 * to a sink callback. The factor is 2^(semitones/12): +12 doubles it, -12 halves it, 0 gives 1.0.
 * feed writes samples in and drains whatever sonic has ready; finish flushes the held-back
 * remainder and drains again, so it belongs after the last feed.
 */
#include "kantova/service/pitch_shift.hpp"

#include <sonic.h>

#include <cmath>
#include <new>
#include <vector>

namespace kantova::service {

PitchShift::PitchShift(int sample_rate, int semitones, Sink sink) : sink_(std::move(sink)) {
  auto* s = sonicCreateStream(sample_rate, 1);
  if (s == nullptr) throw std::bad_alloc();
  sonicSetPitch(s, static_cast<float>(std::exp2(semitones / 12.0)));
  stream_ = s;
}

PitchShift::~PitchShift() { sonicDestroyStream(static_cast<sonicStream>(stream_)); }

void PitchShift::feed(std::span<const std::int16_t> samples) {
  if (samples.empty()) return;
  // sonic takes a non-const pointer but only reads from it.
  if (!sonicWriteShortToStream(static_cast<sonicStream>(stream_), const_cast<short*>(samples.data()),
                               static_cast<int>(samples.size()))) {
    throw std::bad_alloc();
  }
  drain();
}

void PitchShift::finish() {
  sonicFlushStream(static_cast<sonicStream>(stream_));
  drain();
}

void PitchShift::drain() {
  auto* s = static_cast<sonicStream>(stream_);
  std::vector<std::int16_t> out;
  while (const int available = sonicSamplesAvailable(s)) {
    out.resize(static_cast<std::size_t>(available));
    const int n = sonicReadShortFromStream(s, out.data(), available);
    // A read that yields nothing ends the drain, even if sonic still reported samples available.
    if (n <= 0) break;
    sink_(std::span<const std::int16_t>(out.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace kantova::service
