// sd_kantova: speech-dispatcher's output module protocol on standard input and output. Replies
// and events share standard output, so every message is written whole under one lock; speech
// runs on a thread of its own so STOP and PAUSE are read while it speaks.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kantova/module/message.hpp"
#include "kantova/module/speaker.hpp"
#include "kantova/utf8.hpp"

namespace {

using namespace kantova::module;

// Upstream's limit for one audio message.
constexpr std::size_t max_audio_bytes = 10000;
// A protocol line (a command or a setting) longer than this is not one.
constexpr std::size_t max_line_bytes = 4096;

// Serialises every write to standard output under one mutex, so a reply from the command loop and
// an event from the speech thread never interleave. It loops until the whole message is written,
// because write may take only part of it, and it retries a write that a signal interrupted.
class Output {
 public:
  void send(const std::string& message) {
    std::lock_guard lock(mutex_);
    const char* p = message.data();
    std::size_t left = message.size();
    while (left > 0) {
      const auto n = ::write(STDOUT_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        _exit(2);  // the server is gone
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
};

// Buffered reader over standard input. Bytes from pos_ up to end_ in buffer_ are read from the
// pipe but not yet handed out. Only the command loop and the block readers it calls use it.
class Input {
 public:
  // One line without its '\n'; `long_line` when it was longer than `limit` (the rest is read
  // and dropped). Nothing at the end of input.
  std::optional<std::string> line(std::size_t limit, bool* long_line = nullptr) {
    std::string out;
    bool too_long = false;
    for (;;) {
      if (pos_ == end_) {
        const auto n = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR) continue;
        // At end of input, any part of a line already gathered without its '\n' is dropped, not
        // returned.
        if (n <= 0) return std::nullopt;
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* start = buffer_ + pos_;
      const auto* nl = static_cast<const char*>(memchr(start, '\n', end_ - pos_));
      // `take` counts the bytes before the newline, or every unread byte when this chunk has no
      // newline and the line goes on into the next read.
      const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : end_ - pos_;
      if (!too_long) {
        // Once a line passes the limit, what was gathered is cleared and later chunks are skipped
        // up to the newline. A 5,000-byte line against a 4,096 limit comes back as "" with
        // long_line set.
        if (out.size() + take > limit) {
          too_long = true;
          out.clear();
        } else {
          out.append(start, take);
        }
      }
      // The newline is consumed too, so the next call starts on the following line.
      pos_ += take + (nl ? 1 : 0);
      if (nl) break;
    }
    if (long_line) *long_line = too_long;
    return out;
  }

 private:
  char buffer_[65536];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Only trailing CR and spaces go; leading blanks and tabs stay.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Defaults that stand when there is no config file or it lacks an option.
struct Config {
  std::filesystem::path sound_icons = "/usr/share/sounds/sound-icons";
  std::filesystem::path dictionary_dir = default_dictionary_dir();
};

// The few options of kantova.conf, in speech-dispatcher's "Name value" form.
Config read_config(const char* path) {
  Config config;
  if (!path) return config;
  // A file that cannot be opened fails the first getline, so the defaults are returned unchanged.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto sp = line.find_first_of(" \t");
    if (line.empty() || line[0] == '#' || sp == std::string::npos) continue;
    const auto name = line.substr(0, sp);
    // The value is the rest of the line after the run of blanks, with trailing blanks trimmed and
    // one pair of surrounding double quotes removed, so `Name "a b"` gives a b.
    auto value = trimmed(line.substr(line.find_first_not_of(" \t", sp)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (name == "KantovaSoundIconFolder") config.sound_icons = value;
    if (name == "KantovaDictionaryFolder") config.dictionary_dir = value;
  }
  return config;
}

enum class Kind { text, character, key, sound_icon };

class Module {
 public:
  explicit Module(Config config) : config_(std::move(config)) {}
  // Stops and joins any speech thread before the members it uses are destroyed.
  ~Module() { finish(); }

  // Returns 0 after QUIT, 1 when INIT fails, and 2 when input ends; main returns this as the exit
  // status.
  int run() {
    for (;;) {
      bool long_line = false;
      const auto got = input_.line(max_line_bytes, &long_line);
      if (!got) {
        finish();
        return 2;
      }
      const auto command = trimmed(*got);
      // An overlong line is refused without looking at its content.
      if (long_line) {
        out_.send("300 ERR UNKNOWN COMMAND\n");
      } else if (command == "INIT") {
        if (!init()) return 1;
      } else if (command == "QUIT") {
        finish();
        out_.send("210 OK QUIT\n");
        return 0;
      } else if (!speaker_) {
        out_.send("300-INIT comes first\n300 ERR UNKNOWN COMMAND\n");
      } else if (command == "SPEAK") {
        speak(Kind::text);
      } else if (command == "CHAR") {
        speak(Kind::character);
      } else if (command == "KEY") {
        speak(Kind::key);
      } else if (command == "SOUND_ICON") {
        speak(Kind::sound_icon);
      } else if (command == "STOP") {
        // STOP and PAUSE get no reply here; the speech thread reports the outcome as 703 or 704.
        request(Request::stop);
      } else if (command == "PAUSE") {
        request(Request::pause);
      } else if (command == "LIST VOICES") {
        std::string reply;
        // Each voice is a line with its name, its language and "none" for the variant, separated
        // by tabs.
        for (const auto& v : voices) reply += std::string("200-") + v.name + '\t' + v.language + "\tnone\n";
        out_.send(reply + "200 OK VOICE LIST SENT\n");
      } else if (command == "SET") {
        set();
      } else if (command == "AUDIO") {
        audio();
      } else if (command == "LOGLEVEL") {
        out_.send("207 OK RECEIVING LOGLEVEL SETTINGS\n");
        // The log level block is read and thrown away.
        if (!skip_block()) return 2;
        out_.send("203 OK LOGLEVEL SET\n");
      } else if (command == "DEBUG OFF" || command.starts_with("DEBUG ON ")) {
        out_.send(command == "DEBUG OFF" ? "200 OK DEBUGGING OFF\n" : "200 OK DEBUGGING ON\n");
      } else {
        out_.send("300 ERR UNKNOWN COMMAND\n");
      }
    }
  }

 private:
  enum class Request { none, stop, pause };

  // A second INIT is acknowledged without reloading anything.
  bool init() {
    if (speaker_) {
      out_.send("299-already initialised\n299 OK LOADED SUCCESSFULLY\n");
      return true;
    }
    try {
      speaker_ = std::make_unique<Speaker>(config_.dictionary_dir);
    } catch (const std::exception& e) {
      std::string why = e.what();
      // Keeps the exception text on the single "399-" line.
      std::replace(why.begin(), why.end(), '\n', ' ');
      out_.send("399-" + why + "\n399 ERR CANT INIT MODULE\n");
      return false;
    }
    out_.send("299-Kantova: Mandarin and Cantonese readings\n299 OK LOADED SUCCESSFULLY\n");
    return true;
  }

  // Reads a block up to its "." line; false at the end of input.
  bool skip_block() {
    for (;;) {
      const auto line = input_.line(max_line_bytes);
      if (!line) return false;
      if (trimmed(*line) == ".") return true;
    }
  }

  // name=value lines up to "."; `apply` returns false for a value it refuses.
  template <typename Apply>
  std::optional<std::string> read_settings(Apply apply) {
    // The first error wins, but reading goes on to "." so the whole block is consumed. Later lines
    // are still applied. The string "eof" tells the caller input ended, and nullopt means every
    // line was taken.
    std::optional<std::string> error;
    for (;;) {
      bool long_line = false;
      const auto got = input_.line(max_line_bytes, &long_line);
      if (!got) return "eof";
      const auto line = trimmed(*got);
      if (line == ".") return error;
      const auto eq = line.find('=');
      // A line with no '=', or with an empty name, is a syntax error.
      if (long_line || eq == std::string::npos || eq == 0) {
        if (!error) error = "302 ERROR BAD SYNTAX\n";
      } else if (!apply(std::string_view(line).substr(0, eq), std::string_view(line).substr(eq + 1))) {
        if (!error) error = "303 ERROR INVALID PARAMETER OR VALUE\n";
      }
    }
  }

  void set() {
    out_.send("203 OK RECEIVING SETTINGS\n");
    const auto error = read_settings(
        [&](std::string_view name, std::string_view value) { return apply_setting(settings_, name, value); });
    // At end of input no reply is sent; the command loop then gets nothing from line() and returns
    // 2.
    if (error && *error == "eof") return;
    out_.send(error ? *error : "203 OK SETTINGS RECEIVED\n");
  }

  void audio() {
    out_.send("207 OK RECEIVING AUDIO SETTINGS\n");
    // Audio goes through the server, so its AudioOutputMethod and devices hold; played here it
    // would not, so any other method is refused and the server keeps to its own.
    const auto error = read_settings([](std::string_view name, std::string_view value) {
      // Only audio_output_method is checked; any other name is accepted as is.
      return name != "audio_output_method" || value == "server";
    });
    if (error && *error == "eof") return;
    out_.send(error ? *error : "203 OK AUDIO INITIALIZED\n");
  }

  void speak(Kind kind) {
    out_.send("202 OK RECEIVING MESSAGE\n");
    std::string data;
    bool too_large = false;
    int lines = 0;
    for (;;) {
      bool long_line = false;
      // Each data line may be as long as a whole message. Past that, the line is dropped and
      // flagged.
      auto got = input_.line(max_message_bytes, &long_line);
      if (!got) return;
      if (*got == ".") break;
      std::string_view line = *got;
      // Undoes the doubling of a data line's leading dot (dot-stuffing).
      if (line.starts_with('.')) line.remove_prefix(1);  // a data line's leading dot is doubled
      ++lines;
      // The +1 is the newline that joins this line to the data. Once the size is exceeded, later
      // lines are still read to "." so the stream stays in step.
      if (long_line || data.size() + line.size() + 1 > max_message_bytes) too_large = true;
      if (!too_large) {
        if (!data.empty()) data.push_back('\n');
        data.append(line);
      }
    }
    const auto refuse = [&](const std::string& why) { out_.send("301-" + why + "\n301 ERROR CANT SPEAK\n"); };
    if (too_large) return refuse("message longer than " + std::to_string(max_message_bytes) + " bytes");
    // A CHAR may be only blanks, such as a space, but not empty.
    if (data.empty() || (kind != Kind::character && trimmed(data).empty())) return refuse("empty message");
    if (kind != Kind::text && lines > 1) return out_.send("305 DATA MORE THAN ONE LINE\n");

    std::optional<Message> message;
    // SPEAK is always parsed as SSML; CHAR, KEY and SOUND_ICON only when they start with <speak>,
    // otherwise the raw bytes are used after a UTF-8 check.
    if (kind == Kind::text || data.starts_with("<speak>")) {
      message = parse_ssml(data);
    } else if (kantova::utf8::is_valid(data)) {
      message = Message{data, {}};
    }
    if (!message) return refuse("not valid UTF-8");
    // A blank character is said by its name; a blank text or key says nothing.
    if (message->marks.empty() && (kind == Kind::text || kind == Kind::key) &&
        trimmed(message->text).find_first_not_of(" \t\n") == std::string::npos)
      return refuse("nothing to say");

    // The settings are copied now, so a SET during speech does not change this message.
    Job job{kind, *message, settings_};
    // Any earlier message is stopped and joined first, so its 703 STOP goes out before this 200
    // reply. Also, assigning to a thread that can still be joined would call std::terminate.
    finish();
    out_.send("200 OK SPEAKING\n");
    {
      // Set before the thread starts, so a STOP read right after the 200 reply is recorded.
      std::lock_guard lock(state_mutex_);
      request_ = Request::none;
      speaking_ = true;
    }
    worker_ = std::thread([this, job = std::move(job)] { run(job); });
  }

  // Ignored when nothing is speaking. While speaking, the last request wins, so a PAUSE after a
  // STOP turns it into a pause.
  void request(Request r) {
    std::lock_guard lock(state_mutex_);
    if (speaking_) request_ = r;
  }

  // Stops what is being said and waits for its thread.
  void finish() {
    request(Request::stop);
    if (worker_.joinable()) worker_.join();
  }

  struct Job {
    Kind kind;
    Message message;
    Settings settings;
  };

  // Turns Speaker events into protocol events. begun_ makes sure 701 BEGIN goes out once, before
  // the first audio or mark.
  class Reporter : public Speaker::Events {
   public:
    Reporter(Module& module, int rate) : module_(module), rate_(rate) {}
    void begin() {
      if (!begun_) module_.out_.send("701 BEGIN\n");
      begun_ = true;
    }
    void audio(std::span<const std::int16_t> samples) override {
      begin();
      // 10,000 bytes / 2 = 5,000 samples per message. For example, 12,000 samples go out as 5,000,
      // 5,000 and 2,000.
      constexpr std::size_t per_message = max_audio_bytes / sizeof(std::int16_t);
      for (std::size_t i = 0; i < samples.size(); i += per_message) {
        const auto piece = samples.subspan(i, std::min(per_message, samples.size() - i));
        std::string m = "705-bits=16\n705-num_channels=1\n705-sample_rate=" + std::to_string(rate_) +
                        "\n705-num_samples=" + std::to_string(piece.size()) +
                        "\n705-big_endian=" + (std::endian::native == std::endian::big ? "1" : "0") +
                        "\n705-AUDIO";
        // The NUL ends the header lines; the sample bytes follow it.
        m.push_back('\0');
        // Newlines and the escape byte itself are escaped, with bit 5 flipped.
        const auto* bytes = reinterpret_cast<const char*>(piece.data());
        for (std::size_t b = 0; b < piece.size() * sizeof(std::int16_t); ++b) {
          const char c = bytes[b];
          // 0x0a becomes 0x7d 0x2a, and 0x7d becomes 0x7d 0x5d.
          if (c == '\n' || c == 0x7d) {
            m.push_back(0x7d);
            m.push_back(static_cast<char>(c ^ 0x20));
          } else {
            m.push_back(c);
          }
        }
        m += "\n705 AUDIO\n";
        module_.out_.send(m);
      }
    }
    void mark(const std::string& name) override {
      begin();
      module_.out_.send("700-" + name + "\n700 INDEX MARK\n");
    }
    // True for both STOP and PAUSE, so either one ends the message at the next check.
    bool cancelled() override {
      std::lock_guard lock(module_.state_mutex_);
      return module_.request_ != Request::none;
    }

   private:
    Module& module_;
    int rate_;
    bool begun_ = false;
  };

  // Runs on the worker thread. Exceptions are logged to stderr so that a closing event is still
  // sent.
  void run(const Job& job) {
    Reporter reporter(*this, speaker_->sample_rate());
    try {
      const auto language = job.settings.voice();
      const auto prosody = job.settings.prosody();
      switch (job.kind) {
        case Kind::text: {
          auto message = with_punctuation_spoken(job.message, job.settings.punctuation);
          if (job.settings.spelling) message = spelled(message);
          speaker_->speak(language, message, prosody, reporter);
          break;
        }
        case Kind::character:
          speaker_->speak(language,
                          Message{character_words(job.message.text == "space" ? " " : job.message.text), {}},
                          prosody, reporter);
          break;
        case Kind::key:
          speaker_->speak(language, Message{key_words(job.message.text), {}}, prosody, reporter);
          break;
        case Kind::sound_icon: sound_icon(job.message.text, reporter); break;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sd_kantova: %s\n", e.what());
    }
    // The last word on a message: exactly one of these, decided under the lock so a STOP that
    // comes after the end changes nothing.
    std::lock_guard lock(state_mutex_);
    speaking_ = false;
    if (request_ == Request::stop) {
      out_.send("703 STOP\n");
    } else if (request_ == Request::pause) {
      out_.send("704 PAUSE\n");
    } else {
      // A message that ends without audio or marks still sends BEGIN before END.
      reporter.begin();
      out_.send("702 END\n");
    }
    request_ = Request::none;
  }

  // A file of the configured folder the server plays itself, or a short tone when there is none.
  void sound_icon(const std::string& name, Reporter& reporter) {
    // Accepts only a bare, non-empty file name: no slash, no leading dot and no newline. This
    // keeps the path inside the folder and the 706 reply on one line.
    const bool plain = !name.empty() && name.find('/') == std::string::npos && name.front() != '.' &&
                       name.find('\n') == std::string::npos;
    std::error_code ec;
    const auto file = config_.sound_icons / name;
    if (plain && std::filesystem::is_regular_file(file, ec)) {
      reporter.begin();
      out_.send("706-" + file.string() + "\n706 ICON\n");
      return;
    }
    const int rate = speaker_->sample_rate();
    // rate / 20 samples is 50 ms of tone.
    std::vector<std::int16_t> tone(static_cast<std::size_t>(rate / 20));
    for (std::size_t i = 0; i < tone.size(); ++i) {
      // Fades in and out linearly over rate / 400 samples (2.5 ms) at each end. The tone is an 880
      // Hz sine with a peak of 6000.
      const double fade = std::min(1.0, std::min(i, tone.size() - i) / (rate / 400.0));
      tone[i] = static_cast<std::int16_t>(6000 * fade * std::sin(2 * std::numbers::pi * 880 * i / rate));
    }
    reporter.audio(tone);
  }

  Config config_;
  Output out_;
  Input input_;
  Settings settings_;
  // Null until INIT succeeds.
  std::unique_ptr<Speaker> speaker_;
  std::thread worker_;
  // Guards request_ and speaking_, which the command loop and the speech thread share.
  std::mutex state_mutex_;
  Request request_ = Request::none;
  bool speaking_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe makes write fail instead of killing the
  // process, and Output then exits with status 2.
  signal(SIGPIPE, SIG_IGN);
  // The config path is the first argument; without one, the defaults are used.
  Module module(read_config(argc > 1 ? argv[1] : nullptr));
  return module.run();
}
