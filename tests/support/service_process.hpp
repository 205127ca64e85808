#pragma once
// The one launcher of the real kantova-speechd for every test and benchmark: a temporary folder,
// the service as a child process on a free loopback port, and raw HTTP to it.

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
  // host:port, as the desktop program's addresses name it.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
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

// kantova-speechd with a data folder of its own that goes with it.
class FreshSpeechd {
 public:
  explicit FreshSpeechd(std::vector<std::string> extra_args = {})
      : process_(dir_.path() / "data", std::move(extra_args)) {}
  Speechd& process() { return process_; }
  std::string host() const { return process_.host(); }
  int port() const { return process_.port(); }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  Speechd process_;
};

// Runs kantova-speechd to completion (for start-up failures); returns exit status and log.
struct RunResult {
  int status;
  std::string output;
};
RunResult run_speechd_expecting_exit(std::vector<std::string> args, std::chrono::milliseconds timeout);

// The body the desktop program posts (see the protocol header); ASCII stays, every other byte
// becomes %XX.
std::string encode_like_client(std::string_view utf8);
std::string speech_body(int language, std::string_view encoded_text);

// A connected socket to the loopback port, or -1.
int connect_loopback(int port);

// Ordinary prose of about `chars` characters, numbered so that every n gives a text not yet in
// the cache.
std::string prose(int chars, int n);

// One request on a fresh connection; returns the whole reply (the server closes after it).
std::string raw_http(int port, std::string_view request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
int status_of(std::string_view raw_reply);

std::string read_file(const std::filesystem::path& path);

}  // namespace kantova::testing
