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

#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"
#include "kantova/service/audio_cache.hpp"
#include "kantova/service/audio_stream.hpp"
#include "kantova/service/form.hpp"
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

class SpeechService {
 public:
  enum class Outcome { cached, synthesized, shared };  // shared: joined another request's audio
  struct Result {
    std::string path;  // relative to "/tool/", e.g. "audio/<key>.mp3"
    Outcome outcome;
  };

  using Log = std::function<void(const std::string&)>;
  // dictionary_dir: where the person's readings-<language>.txt files are (empty: none);
  // program and workers: the synthesis processes (see synthesis_workers.hpp).
  SpeechService(const std::filesystem::path& data_dir, std::uint64_t cache_max_bytes,
                std::filesystem::path program, int workers, const std::filesystem::path& dictionary_dir = {},
                Log log = {});
  ~SpeechService();

  // Starts making the audio, or joins the request already making it, and returns its path once
  // the first audio is there (or after a short wait when every synthesis process is busy): the
  // file is then served while it grows. Short texts wait for their whole file instead. Throws
  // BudgetExceeded / std::runtime_error when the synthesis failed before that, and QueueFull
  // when too many texts are waiting.
  Result speak(Language language, std::string_view text, const Prosody& prosody = {});

  // The audio still being made under a file name from a Result's path, or null.
  std::shared_ptr<AudioStream> in_progress(std::string_view file_name);

  // The file named in a Result's path after "audio/".
  std::optional<std::string> read_audio(std::string_view file_name) { return cache_.read(file_name); }
  // Its subtitles, by the same name with ".srt" for ".mp3".
  std::optional<std::string> read_subtitles(std::string_view srt_name) {
    return cache_.read_subtitles(srt_name);
  }

  AudioCache& cache() { return cache_; }

  // Texts being made or waiting to be.
  int making() const { return making_.load(); }

  // Set before serving starts.
  void set_budget(const SynthesisBudget& budget) { budget_ = budget; }
  // Called with one line when a synthesis fails; set before serving starts.
  void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }

  class QueueFull : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // What synthesis of this text speaks, segment by segment.
  std::vector<readings::Segment> readings(Language language, std::string_view text) const;

 private:
  void make(const std::string& key, Language language, const std::string& text,
            const std::vector<readings::Segment>& segments, const Prosody& prosody,
            std::shared_ptr<AudioStream> stream);

  readings::Lexicon lexicon_;
  readings::FrontEnd front_end_;
  std::string readings_version_;
  AudioCache cache_;
  std::uint64_t cache_max_bytes_;
  SynthesisBudget budget_;
  SynthesisWorkers workers_;
  std::function<void(const std::string&)> log_;
  std::mutex inflight_mutex_;
  std::unordered_map<std::string, std::shared_ptr<AudioStream>> inflight_;
  std::atomic<int> making_{0};
  // Last: its threads use everything above, and are joined first.
  std::unique_ptr<WorkPool> jobs_;
};

}  // namespace kantova::service
