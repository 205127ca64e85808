#pragma once
// A whole request (head and body) must arrive within a deadline, however slowly its bytes trickle in: a
// per-read timeout alone lets a client hold a connection forever with one byte every few
// seconds. Connections past their deadline are shut down (the HTTP layer then closes them).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace kantova::service {

class HeadDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  // The per-request marks are atomics: they change on every request, the list only per
  // connection, and the reaper reads them while holding the list.
  struct Entry {
    explicit Entry(int fd) : fd(fd), waiting_since(Clock::now().time_since_epoch().count()) {}
    int fd;
    std::atomic<Clock::rep> waiting_since;
    std::atomic<bool> in_request{false};
    bool shut = false;
  };
  using Handle = std::list<Entry>::iterator;

  explicit HeadDeadlines(std::chrono::milliseconds deadline);
  ~HeadDeadlines();
  HeadDeadlines(const HeadDeadlines&) = delete;
  HeadDeadlines& operator=(const HeadDeadlines&) = delete;

  // A new connection starts waiting for its first head.
  Handle opened(int fd);
  // Its head and body arrived: no deadline while the request is handled.
  void head_received(Handle h);
  // The reply went out: waiting for the next head (keep-alive) starts now.
  void request_done(Handle h);
  // Must be called before the socket is closed, so it is never shut down after reuse.
  void closed(Handle h);

 private:
  void reap_loop();

  std::chrono::milliseconds deadline_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::list<Entry> entries_;  // oldest waiting first is not guaranteed; the list is scanned
  std::thread reaper_;
};

}  // namespace kantova::service
