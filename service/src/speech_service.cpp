#include "kantova/service/speech_service.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <span>
#include <deque>
#include <thread>
#include <vector>

#include "kantova/service/mp3_encoder.hpp"
#include "kantova/service/spoken_text.hpp"
#include "kantova/service/subtitles.hpp"
#include "kantova/utf8.hpp"

namespace kantova::service {

namespace {

constexpr std::string_view audio_prefix = protocol::audio_folder;

// Long enough for any player to treat it as real audio.
constexpr int silence_ms = 300;

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000: case 0x200B: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Pieces of PCM from the synthesis thread to the encoding thread.
class PcmQueue {
 public:
  void push(std::span<const std::int16_t> piece) {
    {
      std::lock_guard lock(mutex_);
      pieces_.emplace_back(piece.begin(), piece.end());
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
  }
  std::optional<std::vector<std::int16_t>> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !pieces_.empty(); });
    if (pieces_.empty()) return std::nullopt;
    auto piece = std::move(pieces_.front());
    pieces_.pop_front();
    return piece;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<std::int16_t>> pieces_;
  bool closed_ = false;
};

std::vector<std::int16_t> silence(int sample_rate) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(sample_rate * silence_ms / 1000), 0);
}

struct Rendered {
  std::string mp3;
  std::string srt;
};

// Same file as render_mp3, but LAME encodes on a second thread while espeak-ng still speaks, so
// a request takes about as long as the slower of the two rather than both. The subtitles come
// from where espeak-ng began each sentence, mapped back from the readings to the text.
Rendered render_mp3_overlapped(Synthesizer& synthesizer, Language language, std::string_view text,
                               const std::vector<readings::Segment>& segments, const Prosody& prosody,
                               BudgetMeter& meter) {
  std::vector<std::size_t> source_of;
  const auto spoken = spoken_text(language, segments, &source_of);
  if (says_nothing(spoken)) {
    return {encode_mp3(silence(synthesizer.sample_rate()), synthesizer.sample_rate(), text, language), {}};
  }
  std::vector<Synthesizer::SentenceStart> sentences;
  std::uint64_t samples = 0;
  PcmQueue queue;
  std::string mp3;
  std::exception_ptr encode_failure;
  std::thread encoder([&] {
    try {
      Mp3Stream stream(synthesizer.sample_rate(), text, language);
      std::size_t fed = 0;
      while (auto piece = queue.pop()) {
        fed += piece->size();
        stream.feed(*piece);
      }
      if (fed == 0) stream.feed(silence(synthesizer.sample_rate()));
      mp3 = stream.finish();
    } catch (...) {
      encode_failure = std::current_exception();
    }
  });
  try {
    synthesizer.synthesize_markup(
        language, spoken,
        [&](std::span<const std::int16_t> piece) {
          meter.add_samples(piece.size());
          samples += piece.size();
          queue.push(piece);
        },
        prosody, &sentences);
  } catch (...) {
    queue.close();
    encoder.join();
    throw;
  }
  queue.close();
  encoder.join();
  if (encode_failure) std::rethrow_exception(encode_failure);
  for (auto& start : sentences) {
    start.character = source_of.empty() ? 0 : source_of[std::min(start.character, source_of.size() - 1)];
  }
  return {std::move(mp3), make_srt(text, sentences, samples, synthesizer.sample_rate())};
}

}  // namespace

bool is_blank(std::string_view utf8_text) {
  for (std::size_t i = 0; i < utf8_text.size();) {
    if (!is_space(utf8::next(utf8_text, i))) return false;
  }
  return true;
}

std::string render_mp3(Synthesizer& synthesizer, Language language, std::string_view text, const Prosody& prosody) {
  std::vector<std::int16_t> samples;
  if (!is_blank(text)) {
    const readings::Lexicon lexicon(readings::Lexicon::default_path());
    const readings::FrontEnd front_end(lexicon, {});
    const auto spoken = spoken_text(language, front_end.segments(readings_language(language), text));
    if (!says_nothing(spoken)) {
      synthesizer.synthesize_markup(
          language, spoken,
          [&](std::span<const std::int16_t> piece) { samples.insert(samples.end(), piece.begin(), piece.end()); },
          prosody);
    }
  }
  if (samples.empty()) samples = silence(synthesizer.sample_rate());
  return encode_mp3(samples, synthesizer.sample_rate(), text, language);
}

SpeechService::SpeechService(const std::filesystem::path& data_dir, std::uint64_t cache_max_bytes,
                             const std::filesystem::path& dictionary_dir, Log log)
    : lexicon_(readings::Lexicon::default_path()),
      front_end_(lexicon_, dictionary_dir, std::move(log)),
      cache_(data_dir / "audio", cache_max_bytes),
      cache_max_bytes_(cache_max_bytes) {
  // LAME fills shared tables on first use; do that before requests run in parallel.
  encode_mp3(std::vector<std::int16_t>(1152, 0), synthesizer_.sample_rate(), "", Language::mandarin);
}

std::vector<readings::Segment> SpeechService::readings(Language language, std::string_view text) const {
  return front_end_.segments(readings_language(language), text);
}

SpeechService::Result SpeechService::speak(Language language, std::string_view text, const Prosody& prosody) {
  const auto segments = readings(language, text);
  // Text read with the person's own dictionary gets a file of its own, so an edit to the
  // dictionary is heard at once rather than hidden behind the cached file.
  const bool personal = std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.from_user; });
  const auto key = AudioCache::key_for(
      language, personal ? std::string(text) + '\0' + spoken_text(language, segments) : std::string(text), prosody);
  std::string path = std::string(audio_prefix) + AudioCache::file_name_for(key);
  if (cache_.contains(key)) return {std::move(path), Outcome::cached};

  std::promise<void> done;
  {
    std::unique_lock lock(inflight_mutex_);
    if (const auto it = inflight_.find(key); it != inflight_.end()) {
      auto pending = it->second;
      lock.unlock();
      pending.get();  // rethrows the other request's failure
      return {std::move(path), Outcome::shared};
    }
    // The file may have landed between the first look and taking the lock.
    if (cache_.contains(key)) return {std::move(path), Outcome::cached};
    inflight_.emplace(key, done.get_future().share());
  }

  try {
    BudgetMeter meter(budget_, text, synthesizer_.sample_rate(), cache_max_bytes_);
    const auto rendered = render_mp3_overlapped(synthesizer_, language, text, segments, prosody, meter);
    cache_.store(key, rendered.mp3, rendered.srt);
  } catch (...) {
    done.set_exception(std::current_exception());
    std::lock_guard lock(inflight_mutex_);
    inflight_.erase(key);
    throw;
  }
  done.set_value();
  std::lock_guard lock(inflight_mutex_);
  inflight_.erase(key);
  return {std::move(path), Outcome::synthesized};
}

}  // namespace kantova::service
