#pragma once
// A message in, PCM and marks out, in the order they are heard: the service's readings
// front-end and espeak-ng synthesis, one sentence at a time so a stop is heard at once and the
// first audio of a long text comes as soon as its first sentence is made.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "kantova/module/message.hpp"
#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"
#include "kantova/service/synthesizer.hpp"

namespace kantova::module {

class Speaker {
 public:
  struct Events {
    virtual ~Events() = default;
    virtual void audio(std::span<const std::int16_t> samples) = 0;
    virtual void mark(const std::string& name) = 0;
    // Asked between pieces of audio; true ends the message where it is.
    virtual bool cancelled() = 0;
  };

  // Loads readings.dat from where the service finds it, the person's dictionaries from
  // dictionary_dir (empty: none) and espeak-ng. Throws std::runtime_error when one is missing.
  explicit Speaker(const std::filesystem::path& dictionary_dir);

  int sample_rate() const { return synthesizer_.sample_rate(); }

  // Returns false when cancelled; marks after the last word are reported once all is said.
  bool speak(Language language, const Message& message, const Prosody& prosody, Events& events);

 private:
  bool speak_sentence(Language language, std::string_view text, const std::vector<Mark>& marks,
                      const Prosody& prosody, Events& events);

  readings::Lexicon lexicon_;
  readings::FrontEnd front_end_;
  service::Synthesizer synthesizer_;
};

// Where the service looks for the person's readings-<language>.txt.
std::filesystem::path default_dictionary_dir();

}  // namespace kantova::module
