#include "kantova/service/synthesizer.hpp"

#include "kantova/service/pitch_shift.hpp"

#include <espeak-ng/speak_lib.h>

#include <atomic>
#include <optional>
#include <exception>
#include <stdexcept>

namespace kantova::service {

namespace {

// espeak-ng's state is the process's; a second owner would tear it down under the first.
std::atomic<bool>& engine_alive() {
  static std::atomic<bool> alive{false};
  return alive;
}

struct Collector {
  const Synthesizer::Sink* sink;
  std::vector<Synthesizer::SentenceStart>* sentences;
  std::uint64_t samples = 0;
};

int collect_samples(short* wav, int count, espeak_EVENT* events) {
  if (events == nullptr || events->user_data == nullptr) return 0;
  auto& collector = *static_cast<Collector*>(events->user_data);
  if (collector.sentences != nullptr) {
    // The events of a call belong to the samples it hands over: a sentence starts where the
    // audio stood before them plus its offset inside this piece.
    for (auto* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
      if (e->type != espeakEVENT_SENTENCE || e->text_position <= 0) continue;
      collector.sentences->push_back({static_cast<std::size_t>(e->text_position - 1),
                                      static_cast<std::uint64_t>(e->sample)});
    }
  }
  if (wav == nullptr || count <= 0) return 0;
  collector.samples += static_cast<std::uint64_t>(count);
  (*collector.sink)(std::span<const std::int16_t>(wav, static_cast<std::size_t>(count)));
  return 0;
}

}  // namespace

Synthesizer::Synthesizer() {
  if (engine_alive().exchange(true)) throw std::runtime_error("espeak-ng is already in use");
  // A null path lets espeak-ng find its data where the distribution put it.
  sample_rate_ = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (sample_rate_ <= 0) {
    engine_alive() = false;
    throw std::runtime_error("espeak-ng failed to initialise (is espeak-ng-data installed?)");
  }
  espeak_SetSynthCallback(collect_samples);
  for (auto language : {Language::cantonese, Language::mandarin}) {
    const std::string voice(voice_of(language));
    if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) {
      espeak_Terminate();
      engine_alive() = false;
      throw std::runtime_error("espeak-ng voice not found: " + voice);
    }
    current_voice_ = voice;
  }
}

Synthesizer::~Synthesizer() {
  espeak_Terminate();
  engine_alive() = false;
}

Synthesizer::EngineParameters Synthesizer::engine_parameters(const Prosody& prosody) {
  // Rate scales espeak-ng's normal words per minute; past its own maximum it speeds the audio up
  // with libsonic, so 3x still keeps the pitch. Volume already uses the same percent scale.
  // Pitch is not left to espeak-ng: its pitch and range settings move the measured voice only
  // about two thirds of the way (-12 semitones came out as -8.6), so the samples are shifted
  // instead (PitchShift) and espeak-ng keeps its own pitch.
  const int rate = (espeakRATE_NORMAL * prosody.rate_percent + 50) / 100;
  return {rate, 50, 50, prosody.volume_percent};
}

std::vector<std::int16_t> Synthesizer::synthesize(Language language, std::string_view utf8_text,
                                                  const Prosody& prosody) {
  std::vector<std::int16_t> samples;
  synthesize(
      language, utf8_text,
      [&](std::span<const std::int16_t> piece) { samples.insert(samples.end(), piece.begin(), piece.end()); },
      prosody);
  return samples;
}

void Synthesizer::synthesize(Language language, std::string_view utf8_text, const Sink& sink, const Prosody& prosody,
                             std::vector<SentenceStart>* sentences) {
  // espeak-ng reads a C string; control characters would end or confuse it.
  std::string text(utf8_text);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  std::lock_guard lock(mutex_);
  const auto voice = voice_of(language);
  if (current_voice_ != voice) {
    if (espeak_SetVoiceByName(std::string(voice).c_str()) != EE_OK) {
      current_voice_.clear();
      throw std::runtime_error("espeak-ng could not select voice " + std::string(voice));
    }
    current_voice_ = voice;
  }
  // A sink that throws must not unwind through espeak-ng's C frames.
  std::exception_ptr failure;
  const Sink guarded = [&](std::span<const std::int16_t> piece) {
    if (failure) return;
    try {
      sink(piece);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  // Set on every call: the engine keeps them from the previous request otherwise.
  const auto params = engine_parameters(prosody);
  if (espeak_SetParameter(espeakRATE, params.rate, 0) != EE_OK ||
      espeak_SetParameter(espeakPITCH, params.pitch, 0) != EE_OK ||
      espeak_SetParameter(espeakRANGE, params.range, 0) != EE_OK ||
      espeak_SetParameter(espeakVOLUME, params.volume, 0) != EE_OK) {
    throw std::runtime_error("espeak-ng refused the voice settings");
  }
  std::optional<PitchShift> shift;
  if (prosody.pitch_semitones != 0) shift.emplace(sample_rate_, prosody.pitch_semitones, guarded);
  const Sink shifted = [&](std::span<const std::int16_t> piece) {
    if (failure) return;
    try {
      shift->feed(piece);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  Collector collector{shift ? &shifted : &guarded, sentences};
  const auto rc = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                               nullptr, &collector);
  if (shift && !failure && rc == EE_OK) shift->finish();
  if (failure) std::rethrow_exception(failure);
  if (rc != EE_OK) throw std::runtime_error("espeak-ng synthesis failed");
}

}  // namespace kantova::service
