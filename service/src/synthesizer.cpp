#include "kantova/service/synthesizer.hpp"

#include <espeak-ng/speak_lib.h>

#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>

#include "kantova/service/pitch_shift.hpp"
#include "kantova/voices.hpp"

namespace kantova::service {

namespace {

// espeak-ng's state is the process's; a second owner would tear it down under the first.
std::atomic<bool>& engine_alive() {
  static std::atomic<bool> alive{false};
  return alive;
}

// One synthesis call: where its samples and marks go, and what stopped it.
struct Call {
  const Synthesizer::Sink* sink;
  const Synthesizer::MarkSink* marks;
  std::exception_ptr failure;
};

std::optional<std::uint32_t> mark_number(const char* name) {
  if (name == nullptr || *name == 0) return std::nullopt;
  std::uint64_t n = 0;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9' || n > 0xFFFFFFF) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(*name - '0');
  }
  return static_cast<std::uint32_t>(n);
}

// A sink that throws must not unwind through espeak-ng's C frames; returning 1 makes espeak-ng
// stop at once instead of speaking the rest of the text for nothing.
int collect_samples(short* wav, int count, espeak_EVENT* events) {
  if (events == nullptr || events->user_data == nullptr) return 0;
  auto& call = *static_cast<Call*>(events->user_data);
  if (call.failure) return 1;
  try {
    if (call.marks != nullptr) {
      // A mark's sample counts from the start of the call's audio, whatever piece it comes with.
      for (auto* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        if (e->type != espeakEVENT_MARK || e->sample < 0) continue;
        if (const auto number = mark_number(e->id.name))
          (*call.marks)({*number, static_cast<std::uint64_t>(e->sample)});
      }
    }
    if (wav == nullptr || count <= 0) return 0;
    (*call.sink)(std::span<const std::int16_t>(wav, static_cast<std::size_t>(count)));
  } catch (...) {
    call.failure = std::current_exception();
    return 1;
  }
  return 0;
}

// The language's voice with the chosen variant laid over it.
std::string with_variant(std::string_view voice, std::size_t choice) {
  if (choice >= protocol::voice_choices.size()) throw std::runtime_error("no such voice");
  std::string name(voice);
  if (const auto variant = protocol::voice_choices[choice].variant; !variant.empty()) {
    name += '+';
    name += variant;
  }
  return name;
}

// espeak-ng reads a C string; control characters would end or confuse it.
std::string without_controls(std::string_view in) {
  std::string text(in);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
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
  for (const auto language : {Language::cantonese, Language::mandarin}) {
    for (const auto v : {voice_of(language), reading_voice_of(language)}) {
      for (std::size_t choice = 0; choice < protocol::voice_choices.size(); ++choice) {
        const std::string voice = with_variant(v, choice);
        if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) {
          espeak_Terminate();
          engine_alive() = false;
          throw std::runtime_error("espeak-ng voice not found: " + voice);
        }
        current_voice_ = voice;
      }
    }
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

void Synthesizer::synthesize(Language language, std::string_view utf8_text, const Sink& sink,
                             const Prosody& prosody) {
  run(with_variant(voice_of(language), prosody.voice), without_controls(utf8_text), 0, sink, prosody,
      nullptr);
}

std::string_view Synthesizer::reading_voice_of(Language language) {
  // Romanized readings: tone-numbered pinyin, or Jyutping with tones 1-6.
  return language == Language::mandarin ? "cmn-latn-pinyin" : "yue-Latn-jyutping";
}

void Synthesizer::synthesize_markup(Language language, std::string_view ssml, const Sink& sink,
                                    const Prosody& prosody, const MarkSink* marks) {
  run(std::string(reading_voice_of(language)), without_controls(ssml), espeakSSML, sink, prosody, marks);
}

void Synthesizer::run(std::string_view voice, const std::string& text, unsigned flags, const Sink& sink,
                      const Prosody& prosody, const MarkSink* marks) {
  std::lock_guard lock(mutex_);
  // Selected before every text: SSML leaves state behind (prosody, the voice stack) that would
  // make the next text sound different, and a file must not depend on what came before it.
  const std::string name(voice);
  if (espeak_SetVoiceByName(name.c_str()) != EE_OK) {
    current_voice_.clear();
    throw std::runtime_error("espeak-ng could not select voice " + name);
  }
  current_voice_ = name;
  // Set on every call: the engine keeps them from the previous request otherwise.
  const auto params = engine_parameters(prosody);
  if (espeak_SetParameter(espeakRATE, params.rate, 0) != EE_OK ||
      espeak_SetParameter(espeakPITCH, params.pitch, 0) != EE_OK ||
      espeak_SetParameter(espeakRANGE, params.range, 0) != EE_OK ||
      espeak_SetParameter(espeakVOLUME, params.volume, 0) != EE_OK) {
    throw std::runtime_error("espeak-ng refused the voice settings");
  }
  std::optional<PitchShift> shift;
  if (prosody.pitch_semitones != 0) shift.emplace(sample_rate_, prosody.pitch_semitones, sink);
  const Sink shifted = [&](std::span<const std::int16_t> piece) { shift->feed(piece); };
  Call call{shift ? &shifted : &sink, marks, nullptr};
  const auto rc = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | flags,
                               nullptr, &call);
  if (call.failure) std::rethrow_exception(call.failure);
  if (rc != EE_OK) throw std::runtime_error("espeak-ng synthesis failed");
  if (shift) shift->finish();
}

}  // namespace kantova::service
