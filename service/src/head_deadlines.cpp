#include "kantova/service/head_deadlines.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace kantova::service {

HeadDeadlines::HeadDeadlines(std::chrono::milliseconds deadline)
    : deadline_(deadline), reaper_([this] { reap_loop(); }) {}

HeadDeadlines::~HeadDeadlines() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  reaper_.join();
}

HeadDeadlines::Handle HeadDeadlines::opened(int fd) {
  std::lock_guard lock(mutex_);
  entries_.emplace_front(fd);
  return entries_.begin();
}

void HeadDeadlines::head_received(Handle h) { h->in_request = true; }

void HeadDeadlines::request_done(Handle h) {
  h->waiting_since = Clock::now().time_since_epoch().count();
  h->in_request = false;
}

void HeadDeadlines::closed(Handle h) {
  std::lock_guard lock(mutex_);
  entries_.erase(h);
}

void HeadDeadlines::reap_loop() {
  // A tenth of the deadline keeps the overshoot small without busy waking.
  const auto tick = std::max(deadline_ / 10, std::chrono::milliseconds(20));
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, tick);
    const auto now = Clock::now();
    for (auto& e : entries_) {
      if (e.in_request || e.shut ||
          now - Clock::time_point(Clock::duration(e.waiting_since.load())) < deadline_) {
        continue;
      }
      // Shut down, not closed: the fd stays ours to refer to until closed() is called.
      ::shutdown(e.fd, SHUT_RDWR);
      e.shut = true;
    }
  }
}

}  // namespace kantova::service
