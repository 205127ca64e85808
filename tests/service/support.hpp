#pragma once
// Shared helpers for the service tests: a temporary folder, the real kantova-speechd as a child
// process, raw HTTP, and MP3 inspection through mpg123.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kantova::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// kantova-speechd on a free loopback port; stderr goes to log_path().
class Speechd {
 public:
  explicit Speechd(std::filesystem::path data_dir, std::vector<std::string> extra_args = {});
  ~Speechd();
  Speechd(const Speechd&) = delete;
  Speechd& operator=(const Speechd&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string log() const;
  const std::filesystem::path& log_path() const { return log_path_; }

  // Sends a signal and waits; returns the exit status, or -1 when it did not end in time.
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill_hard();
  // Resident memory in KiB, from /proc.
  long rss_kib() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_path_;
};

// Runs kantova-speechd to completion (for start-up failures); returns exit status and log.
struct RunResult {
  int status;
  std::string output;
};
RunResult run_speechd_expecting_exit(std::vector<std::string> args, std::chrono::milliseconds timeout);

// Encodes text as the desktop program does: ASCII stays, every other byte becomes %XX.
std::string encode_like_client(std::string_view utf8);
std::string speech_body(int language, std::string_view encoded_text);

// One request on a fresh connection; returns the whole reply (the server closes after it).
std::string raw_http(int port, std::string_view request, std::chrono::milliseconds timeout = std::chrono::seconds(10));
int status_of(std::string_view raw_reply);

struct Audio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;
  double seconds() const { return sample_rate ? double(samples.size()) / channels / sample_rate : 0; }
  double rms() const;
};

// Decodes with mpg123; nothing when mpg123 reports an error.
std::optional<Audio> decode_mp3(const std::string& bytes);

// True when the file ends exactly where its Info frame says the stream ends, and every frame
// header in between is intact: a cut or padded file fails.
bool mp3_is_complete(const std::string& bytes);

// ID3v2 text frame (e.g. "TIT2", "TLAN") as UTF-8; for "COMM" the comment text.
std::optional<std::string> id3_text(const std::string& bytes, std::string_view frame_id);

std::string read_file(const std::filesystem::path& path);

}  // namespace kantova::testing
