#pragma once
// Text in, path of a cached MP3 out. Synthesis runs once per distinct (language, text), also
// when several requests for it arrive at the same time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"
#include "kantova/service/audio_cache.hpp"
#include "kantova/service/form.hpp"
#include "kantova/service/synthesis_budget.hpp"
#include "kantova/service/synthesizer.hpp"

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
  enum class Outcome { cached, synthesized, shared };  // shared: waited for another request
  struct Result {
    std::string path;  // relative to "/tool/", e.g. "audio/<key>.mp3"
    Outcome outcome;
  };

  using Log = std::function<void(const std::string&)>;
  // dictionary_dir: where the person's readings-<language>.txt files are (empty: none).
  SpeechService(const std::filesystem::path& data_dir, std::uint64_t cache_max_bytes,
                const std::filesystem::path& dictionary_dir = {}, Log log = {});

  // Throws BudgetExceeded when the text costs more than its budget (nothing is stored), and
  // std::runtime_error / std::system_error when synthesis or storing fails.
  Result speak(Language language, std::string_view text, const Prosody& prosody = {});

  // The file named in a Result's path after "audio/".
  std::optional<std::string> read_audio(std::string_view file_name) { return cache_.read(file_name); }
  // Its subtitles, by the same name with ".srt" for ".mp3".
  std::optional<std::string> read_subtitles(std::string_view srt_name) { return cache_.read_subtitles(srt_name); }

  AudioCache& cache() { return cache_; }

  // Set before serving starts.
  void set_budget(const SynthesisBudget& budget) { budget_ = budget; }

  // What synthesis of this text speaks, segment by segment.
  std::vector<readings::Segment> readings(Language language, std::string_view text) const;

 private:
  readings::Lexicon lexicon_;
  readings::FrontEnd front_end_;
  Synthesizer synthesizer_;
  AudioCache cache_;
  std::uint64_t cache_max_bytes_;
  SynthesisBudget budget_;
  std::mutex inflight_mutex_;
  std::unordered_map<std::string, std::shared_future<void>> inflight_;
};

}  // namespace kantova::service
