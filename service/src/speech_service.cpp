#include "kantova/service/speech_service.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kantova/service/mp3_encoder.hpp"
#include "kantova/service/sentence_timings.hpp"
#include "kantova/service/spoken_text.hpp"
#include "kantova/service/subtitles.hpp"
#include "kantova/utf8.hpp"

namespace kantova::service {

namespace {

constexpr std::string_view audio_prefix = protocol::audio_folder;

// Long enough for any player to treat it as real audio.
constexpr int silence_ms = 300;

std::vector<std::int16_t> silence(int sample_rate) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(sample_rate * silence_ms / 1000), 0);
}

// Speaking less than this waits no more for the first audio: the path goes back and the file
// follows when a synthesis process is free.
constexpr auto first_audio_wait = std::chrono::milliseconds(1000);
// Texts up to this many characters take a tenth of a second or so: their path comes back with
// the whole file, which players can then show the length of and seek in from the start.
constexpr std::size_t whole_reply_chars = 100;
constexpr auto whole_reply_wait = std::chrono::seconds(10);
// Texts waiting for a synthesis process; past this, 503.
constexpr std::size_t max_waiting_texts = 256;
constexpr std::size_t stream_piece_bytes = 4096;

}  // namespace

bool is_blank(std::string_view utf8_text) {
  for (std::size_t i = 0; i < utf8_text.size();) {
    if (!utf8::is_blank(utf8::next(utf8_text, i))) return false;
  }
  return true;
}

std::string render_mp3(Synthesizer& synthesizer, Language language, std::string_view text,
                       const Prosody& prosody) {
  std::vector<std::int16_t> samples;
  if (!is_blank(text)) {
    const readings::Lexicon lexicon(readings::Lexicon::default_path());
    const readings::FrontEnd front_end(lexicon, {});
    const auto spoken = spoken_text(language, front_end.segments(readings_language(language), text));
    if (!says_nothing(spoken)) {
      synthesizer.synthesize_markup(
          language, spoken,
          [&](std::span<const std::int16_t> piece) {
            samples.insert(samples.end(), piece.begin(), piece.end());
          },
          prosody);
    }
  }
  if (samples.empty()) samples = silence(synthesizer.sample_rate());
  return encode_mp3(samples, synthesizer.sample_rate(), text, language);
}

SpeechService::SpeechService(SpeechOptions options)
    : options_(std::move(options)),
      lexicon_(readings::Lexicon::default_path()),
      front_end_(lexicon_, options_.dictionary_dir, options_.log),
      readings_version_(front_end_.readings_version()),
      cache_(options_.data_dir / "audio", options_.cache_max_bytes, options_.log),
      workers_(options_.worker_program, options_.workers) {
  // LAME fills shared tables on first use; do that before requests run in parallel.
  encode_mp3(std::vector<std::int16_t>(1152, 0), workers_.sample_rate(), "", Language::mandarin);
  jobs_ = std::make_unique<WorkPool>(static_cast<std::size_t>(workers_.count()), max_waiting_texts);
}

SpeechService::~SpeechService() {
  // Work in progress is cut short (nothing of it is cached), queued work fails at once.
  workers_.shut_down();
  jobs_.reset();
}

std::vector<readings::Segment> SpeechService::readings(Language language, std::string_view text) const {
  return front_end_.segments(readings_language(language), text);
}

std::shared_ptr<AudioStream> SpeechService::in_progress(std::string_view file_name) {
  if (!AudioCache::is_audio_file_name(file_name)) return nullptr;
  const std::string key(file_name.substr(0, file_name.size() - 4));
  std::lock_guard lock(inflight_mutex_);
  const auto it = inflight_.find(key);
  return it == inflight_.end() ? nullptr : it->second;
}

std::variant<SpeechService::Result, SpeechFailure> SpeechService::speak(Language language,
                                                                        std::string_view text,
                                                                        const Prosody& prosody) {
  // Text read with the person's own dictionary gets a file of its own, so an edit to the
  // dictionary is heard at once rather than hidden behind the cached file.
  const auto segments = readings(language, text);
  const bool personal =
      std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.from_user; });
  const auto key = AudioCache::key_for(
      language, personal ? std::string(text) + '\0' + spoken_text(language, segments) : std::string(text),
      prosody, readings_version_);
  std::string path = std::string(audio_prefix) + AudioCache::file_name_for(key);
  if (cache_.contains(key)) return Result{std::move(path), Outcome::cached};

  std::shared_ptr<AudioStream> stream;
  Outcome outcome = Outcome::synthesized;
  {
    std::unique_lock lock(inflight_mutex_);
    if (const auto it = inflight_.find(key); it != inflight_.end()) {
      stream = it->second;
      outcome = Outcome::shared;
    } else {
      // The file may have landed between the first look and taking the lock.
      if (cache_.contains(key)) return Result{std::move(path), Outcome::cached};
      stream = std::make_shared<AudioStream>();
      inflight_.emplace(key, stream);
      ++making_;
      const bool queued =
          jobs_->try_submit([this, key, language, text = std::string(text), segments, prosody, stream] {
            make(key, language, text, segments, prosody, stream);
            --making_;
          });
      if (!queued) {
        --making_;
        inflight_.erase(key);
        return SpeechFailure{SpeechFailure::Kind::busy,
                             "too many texts waiting to be spoken; try again shortly"};
      }
    }
  }
  // Early failures (a text over its budget from the start, a crash on its first sentence) are
  // still the request's own answer.
  const auto state = count_chars(text) <= whole_reply_chars ? stream->wait_ended(whole_reply_wait)
                                                            : stream->wait_started(first_audio_wait);
  if (state == AudioStream::State::failed) {
    if (auto failure = stream->failure()) return *std::move(failure);
  }
  return Result{std::move(path), outcome};
}

void SpeechService::make(const std::string& key, Language language, const std::string& text,
                         const std::vector<readings::Segment>& segments, const Prosody& prosody,
                         std::shared_ptr<AudioStream> stream) {
  const auto forget = [&] {
    std::lock_guard lock(inflight_mutex_);
    inflight_.erase(key);
  };
  try {
    const int rate = workers_.sample_rate();
    const auto to_ms = [rate](std::uint64_t sample) {
      return sample * 1000 / static_cast<std::uint64_t>(rate);
    };
    Mp3Stream mp3(rate, text, language);
    std::uint64_t samples = 0;
    // Handed on in pieces of a few KB: a fraction of a second of audio each, few enough that
    // hours of audio stay a manageable number of pieces.
    std::string pending;
    // A mark where each sentence starts speaking; espeak-ng says where in the audio it got there.
    const auto plan = is_blank(text) ? SentencePlan{} : plan_sentences(segments);
    stream->set_sentences(plan.sentences);
    const Synthesizer::MarkSink marks = [&](const Synthesizer::Mark& m) {
      stream->sentence_started(m.number, to_ms(m.sample));
    };
    const auto spoken = spoken_text(language, segments, &plan.first_segment);
    if (!says_nothing(spoken)) {
      workers_.synthesize(
          language, spoken, text, prosody, options_.budget, options_.cache_max_bytes,
          [&](std::span<const std::int16_t> piece) {
            samples += piece.size();
            mp3.feed(piece);
            pending += mp3.take();
            if (pending.size() >= stream_piece_bytes) stream->append(std::exchange(pending, std::string()));
          },
          &marks);
    }
    if (samples == 0) {
      const auto quiet = silence(rate);
      samples = quiet.size();
      mp3.feed(quiet);
    }
    auto ending = mp3.finish_stream();
    stream->append(pending + ending.tail);

    const auto duration_ms = std::max<std::uint64_t>(to_ms(samples), 1);
    const auto timings = stream->timings();
    const auto srt = make_srt(text, timings.known(duration_ms));
    const auto timings_json = timings.json(duration_ms);

    // The cache's copy gets the Info frame over the placeholder, so players know its exact
    // length; the bytes before and after it are the ones already streamed.
    const auto streamed = stream->pieces();
    std::vector<std::string_view> parts;
    std::string head;
    std::size_t at = 0;
    const auto head_end = ending.info.empty() ? 0 : ending.info_offset + ending.info.size();
    for (auto piece : streamed) {
      if (at < head_end) {
        const auto n = std::min(piece.size(), head_end - at);
        head.append(piece.substr(0, n));
        at += n;
        piece.remove_prefix(n);
        if (at == head_end) {
          head.replace(ending.info_offset, ending.info.size(), ending.info);
          parts.push_back(head);
        }
      }
      if (!piece.empty()) parts.push_back(piece);
    }
    cache_.store(key, parts, srt, timings_json);
  } catch (const BudgetExceeded& e) {
    forget();
    stream->fail({SpeechFailure::Kind::over_budget, e.what()});
    return;
  } catch (const std::exception& e) {
    forget();
    if (options_.log) options_.log(std::string("speech failed: ") + e.what());
    stream->fail({SpeechFailure::Kind::failed, std::string("speech synthesis failed: ") + e.what()});
    return;
  }
  // Stored first, then forgotten: a reader finds the file or the stream, never neither.
  forget();
  stream->complete();
}

}  // namespace kantova::service
