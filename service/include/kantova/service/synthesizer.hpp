#pragma once
// In-process espeak-ng. The library keeps process-wide state and is not thread-safe, so one
// Synthesizer exists per process and it serialises every call.

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kantova/service/form.hpp"

namespace kantova::service {

class Synthesizer {
 public:
  // Loads espeak-ng from its default data path. Throws std::runtime_error when espeak-ng
  // cannot start or a second Synthesizer is alive.
  Synthesizer();
  ~Synthesizer();
  Synthesizer(const Synthesizer&) = delete;
  Synthesizer& operator=(const Synthesizer&) = delete;

  int sample_rate() const { return sample_rate_; }

  using Sink = std::function<void(std::span<const std::int16_t>)>;

  // An SSML <mark name="number"/> reached: the sample of the audio it is heard at.
  struct Mark {
    std::uint32_t number;
    std::uint64_t sample;
  };
  using MarkSink = std::function<void(const Mark&)>;

  // 16-bit mono PCM at sample_rate(), handed to the sink piece by piece as espeak-ng makes it
  // (on the calling thread). Throws std::runtime_error on failure.
  void synthesize(Language language, std::string_view utf8_text, const Sink& sink,
                  const Prosody& prosody = {});
  std::vector<std::int16_t> synthesize(Language language, std::string_view utf8_text,
                                       const Prosody& prosody = {});

  // The espeak-ng parameters a prosody sets (rate in words/min, pitch and range 0..100, volume
  // 0..200).
  struct EngineParameters {
    int rate;
    int pitch;
    int range;
    int volume;
  };
  static EngineParameters engine_parameters(const Prosody& prosody);

  // SSML whose text is romanized readings, in the language's reading voice; the SSML chooses
  // any other voice (spoken_text), not the prosody. Marks with a number
  // for a name go to `marks` as espeak-ng reaches them, before the samples that follow them.
  void synthesize_markup(Language language, std::string_view ssml, const Sink& sink,
                         const Prosody& prosody = {}, const MarkSink* marks = nullptr);
  static std::string_view reading_voice_of(Language language);

 private:
  void run(std::string_view voice, const std::string& text, unsigned flags, const Sink& sink,
           const Prosody& prosody, const MarkSink* marks);

  std::mutex mutex_;
  int sample_rate_ = 0;
  std::string current_voice_;
};

}  // namespace kantova::service
