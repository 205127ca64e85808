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
  entries_.push_front(Entry{fd, Clock::now()});
  return entries_.begin();
}

void HeadDeadlines::head_received(Handle h) {
  std::lock_guard lock(mutex_);
  h->in_request = true;
}

void HeadDeadlines::request_done(Handle h) {
  std::lock_guard lock(mutex_);
  h->in_request = false;
  h->waiting_since = Clock::now();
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
      if (e.in_request || e.shut || now - e.waiting_since < deadline_) continue;
      // Shut down, not closed: the fd stays ours to refer to until closed() is called.
      ::shutdown(e.fd, SHUT_RDWR);
      e.shut = true;
    }
  }
}

}  // namespace kantova::service
