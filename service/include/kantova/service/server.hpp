#pragma once
// The HTTP face of the service: speech requests, the audio files, the version file and the
// small pages the desktop program's links open.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kantova/service/log.hpp"

namespace kantova::service {

class Activity;
class SpeechService;

struct ServerOptions {
  // Threads for speech requests (synthesis and cache look-ups); bytes move on their own threads.
  int threads = 32;
  // Host names served under behind a proxy, besides the loopback names (see request_guard.hpp).
  std::vector<std::string> public_hosts;
  // After stop(), how long requests in progress may take to finish.
  std::chrono::milliseconds grace{10000};
  // A request, head and body, must arrive whole within this time.
  std::chrono::milliseconds head_deadline{10000};
  // One line per request; called from several threads at once (see serialized()).
  Log log;
  // Touched as each request starts and ends, when given.
  Activity* activity = nullptr;
};

class Server {
 public:
  // Serves speech, which must outlive the Server.
  Server(ServerOptions options, SpeechService& speech);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; port 0 picks a free port. Returns the port. Throws std::runtime_error.
  int bind(const std::string& address, int port);
  // Serves until stop(), then lets requests in progress finish for up to the grace period.
  // Returns false when serving failed. When work is still running after the grace period,
  // run() returns anyway and unfinished() says so: the process should then exit without
  // destroying the Server (nothing is half-written: cache files appear only when complete).
  bool run();
  // Stops accepting connections; safe from any thread and from before run().
  void stop();
  // Requests still in progress.
  int unfinished() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kantova::service
