#pragma once
// The HTTP face of the service: speech requests, the audio files, the version file and the
// small pages the desktop program's links open.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kantova::service {

class Activity;
class SpeechService;

struct ServerOptions {
  std::filesystem::path data_dir;
  std::uint64_t cache_max_bytes = 500ull * 1024 * 1024;
  int threads = 32;
  // One line per request, without the line break. Called from worker threads, one at a time.
  std::function<void(const std::string&)> log;
  // Touched as each request starts and ends, when given.
  Activity* activity = nullptr;
};

class Server {
 public:
  // Throws std::runtime_error when espeak-ng or the data folder cannot be used.
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; port 0 picks a free port. Returns the port. Throws std::runtime_error.
  int bind(const std::string& address, int port);
  // Serves until stop(); returns false when serving failed.
  bool run();
  // Safe from any thread.
  void stop();

  SpeechService& speech();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kantova::service
