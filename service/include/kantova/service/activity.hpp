#pragma once
// When the service last saw a request: what an idle exit measures from.

#include <atomic>
#include <chrono>

namespace kantova::service {

class Activity {
 public:
  using Clock = std::chrono::steady_clock;

  Activity() { touch(); }
  // Safe from any thread; called as a request starts and as it ends.
  void touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::duration idle() const {
    return Clock::now() - Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> last_{0};
};

}  // namespace kantova::service
