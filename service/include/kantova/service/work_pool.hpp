#pragma once
// A fixed set of threads for slow work (synthesis), so it never runs on the threads that move
// bytes. The queue is bounded: past it, callers are told to refuse rather than pile up.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kantova::service {

class WorkPool {
 public:
  WorkPool(std::size_t threads, std::size_t max_waiting);
  ~WorkPool();  // runs what is queued, then joins
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False when the queue is full.
  bool try_submit(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_waiting_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kantova::service
