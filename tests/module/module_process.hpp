#pragma once
// An output module (sd_kantova, or Debian's sd_espeak-ng beside it) as speech-dispatcher runs
// it: a child process spoken to over its standard input and output.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kantova::testing {

class ModuleProcess {
 public:
  // Starts `program` with `config` as its configuration file (may not exist).
  explicit ModuleProcess(const std::string& program, const std::string& config = "/dev/null");
  ~ModuleProcess();
  ModuleProcess(const ModuleProcess&) = delete;
  ModuleProcess& operator=(const ModuleProcess&) = delete;
  ModuleProcess(ModuleProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        to_child_(std::exchange(other.to_child_, -1)),
        from_child_(std::exchange(other.from_child_, -1)),
        buffer_(std::move(other.buffer_)),
        exited_(std::exchange(other.exited_, true)) {}

  void send(const std::string& bytes);
  // As when the server goes away.
  void close_input();

  // One reply or event: its lines up to the one with a blank after the code. An audio event's
  // samples are decoded into `samples`.
  struct Message {
    int code = 0;
    std::vector<std::string> lines;  // without the "NNN-" / "NNN " prefix
    std::vector<std::int16_t> samples;
    int sample_rate = 0;
    std::string text() const { return lines.empty() ? "" : lines.back(); }
  };
  // Nothing when none arrives in `wait` or the module has ended.
  std::optional<Message> read(std::chrono::milliseconds wait = std::chrono::seconds(30));

  // INIT, AUDIO through the server, and a SET; true when all three were accepted.
  bool start_up(const std::string& settings = "language=zh\n");

  // Everything up to and with the message's last event (702, 703 or 704).
  struct Speech {
    std::vector<Message> events;  // without the audio
    std::vector<std::int16_t> samples;
    int sample_rate = 0;
    int end = 0;  // 702, 703 or 704; 0 when none came
    std::vector<std::string> marks() const;
  };
  Speech collect(std::chrono::milliseconds wait = std::chrono::seconds(60));

  // SPEAK (or CHAR, KEY, SOUND_ICON) of `data`; returns the reply to the data ("200 OK
  // SPEAKING" or an error).
  std::optional<Message> speak(const std::string& data, const std::string& command = "SPEAK");

  pid_t pid() const { return pid_; }
  // Waits for the module to end; its exit status, or -1.
  int wait_exit(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  bool fill(std::chrono::steady_clock::time_point until);
  std::optional<std::string> line(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  bool exited_ = false;
};

}  // namespace kantova::testing
