#pragma once
// Speech synthesis in child processes. espeak-ng keeps its state process-wide and aborts on some
// texts, so each child owns one engine and the service only ever loses the request a child was
// working on. A child that dies, hangs or passes its budget is killed and replaced.
//
// The child is this program again, started with worker_flag; what the two say to each other is in
// synthesis_wire.hpp.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kantova/service/form.hpp"
#include "kantova/service/synthesis_budget.hpp"
#include "kantova/service/synthesis_wire.hpp"
#include "kantova/service/synthesizer.hpp"

namespace kantova::service {

using wire::worker_flag;

// The child's side: serves jobs on fd until it is closed. Returns the exit status.
int run_synthesis_worker(int fd);

class SynthesisWorkers {
 public:
  using Sink = std::function<void(std::span<const std::int16_t>)>;

  // Starts one child at once to learn the sample rate and to fail early when espeak-ng cannot
  // start (throws std::runtime_error); the others start when first needed.
  SynthesisWorkers(std::filesystem::path program, int count);
  ~SynthesisWorkers();
  SynthesisWorkers(const SynthesisWorkers&) = delete;
  SynthesisWorkers& operator=(const SynthesisWorkers&) = delete;

  int sample_rate() const { return sample_rate_; }
  int count() const { return count_; }

  // Waits for a free child, has it speak the text and hands the samples to the sink on this
  // thread, in order. Throws BudgetExceeded when the text passes its budget, and
  // std::runtime_error when the child fails; either way the child is in a clean state or
  // replaced afterwards.
  // `spoken` is the SSML of readings the child hands espeak-ng; `text` is what the person sent,
  // which the budget is measured against. With `marks`, the SSML marks of `spoken` as the child
  // reaches them, in order with the samples.
  void synthesize(Language language, std::string_view spoken, std::string_view text, const Prosody& prosody,
                  const SynthesisBudget& budget, std::uint64_t cache_max_bytes, const Sink& sink,
                  const Synthesizer::MarkSink* marks = nullptr);

  // Kills every child, busy or not; jobs in progress and later ones fail at once.
  void shut_down();

 private:
  struct Child {
    pid_t pid = -1;
    int fd = -1;
  };
  Child spawn();
  Child start();  // spawned and said hello
  void end(Child& child);
  Child acquire();
  void release(Child child, pid_t pid);

  std::filesystem::path program_;
  int count_;
  int sample_rate_ = 0;

  std::mutex mutex_;
  std::condition_variable free_;
  std::vector<Child> idle_;
  int running_ = 0;  // children alive, idle or busy
  std::vector<pid_t> busy_;
  bool shut_down_ = false;
};

}  // namespace kantova::service
