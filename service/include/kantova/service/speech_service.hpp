#pragma once
// Text in, path of an MP3 out. Synthesis runs once per distinct (language, text), also when
// several requests for it arrive at the same time, in child processes, while the file is
// already being served; the cache gets the file only once it is complete.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"
#include "kantova/service/audio_cache.hpp"
#include "kantova/service/audio_stream.hpp"
#include "kantova/service/form.hpp"
#include "kantova/service/log.hpp"
#include "kantova/service/speech_failure.hpp"
#include "kantova/service/synthesis_budget.hpp"
#include "kantova/service/synthesis_workers.hpp"
#include "kantova/service/synthesizer.hpp"
#include "kantova/service/work_pool.hpp"

namespace kantova::service {

// The MP3 for a text from the readings front-end (built-in data only), espeak-ng and then LAME,
// one after the other, with no cache: what the service's files are checked against, and the floor
// its speed is measured beside.
std::string render_mp3(Synthesizer& synthesizer, Language language, std::string_view text,
                       const Prosody& prosody = {});

// Blanks of every kind, or nothing at all.
bool is_blank(std::string_view utf8_text);

struct SpeechOptions {
  // The audio cache is the folder "audio" in it.
  std::filesystem::path data_dir;
  std::uint64_t cache_max_bytes = 500ull * 1024 * 1024;
  // The synthesis processes, and the program they run (see synthesis_workers.hpp).
  std::filesystem::path worker_program;
  int workers = 2;
  // The person's pronunciation dictionaries (readings-<language>.txt); empty: none.
  std::filesystem::path dictionary_dir;
  // What one speech request may cost.
  SynthesisBudget budget;
  // Failures of synthesis, of the cache and of the dictionaries; called from any thread.
  Log log;
};

class SpeechService {
 public:
  enum class Outcome { cached, synthesized, shared };  // shared: joined another request's audio
  struct Result {
    std::string path;  // relative to "/tool/", e.g. "audio/<key>.mp3"
    Outcome outcome;
  };

  // Throws std::runtime_error when espeak-ng or the data folder cannot be used.
  explicit SpeechService(SpeechOptions options);
  ~SpeechService();
  SpeechService(const SpeechService&) = delete;
  SpeechService& operator=(const SpeechService&) = delete;

  // Starts making the audio, or joins the request already making it, and returns its path once
  // the first audio is there (or after a short wait when every synthesis process is busy): the
  // file is then served while it grows. Short texts wait for their whole file instead. A
  // failure known by then (over budget from the start, a crash on the first sentence, too many
  // texts waiting) is the answer instead.
  std::variant<Result, SpeechFailure> speak(Language language, std::string_view text,
                                            const Prosody& prosody = {});

  // The audio still being made under a file name from a Result's path, or null.
  std::shared_ptr<AudioStream> in_progress(std::string_view file_name);

  // The files named in a Result's path after "audio/", and those beside them.
  AudioCache& cache() { return cache_; }

  // Texts being made or waiting to be.
  int making() const { return making_.load(); }

  // What synthesis of this text speaks, segment by segment.
  std::vector<readings::Segment> readings(Language language, std::string_view text) const;
  // The person's dictionary those readings use; empty when there is none.
  std::filesystem::path dictionary_file(Language language) const {
    return front_end_.dictionary_file(language);
  }

 private:
  void make(const std::string& key, Language language, const std::string& text,
            const std::vector<readings::Segment>& segments, const Prosody& prosody,
            std::shared_ptr<AudioStream> stream);

  SpeechOptions options_;
  readings::Lexicon lexicon_;
  readings::FrontEnd front_end_;
  std::string readings_version_;
  AudioCache cache_;
  SynthesisWorkers workers_;
  std::mutex inflight_mutex_;
  std::unordered_map<std::string, std::shared_ptr<AudioStream>> inflight_;
  std::atomic<int> making_{0};
  // Last: its threads use everything above, and are joined first.
  std::unique_ptr<WorkPool> jobs_;
};

}  // namespace kantova::service
