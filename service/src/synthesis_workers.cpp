/*
 * Runs speech synthesis in separate processes, each talking to the service over its own Unix
 * socket pair. On the service side, SynthesisWorkers starts children on demand up to count_, keeps
 * finished ones idle for reuse, and lends one to each synthesize call through acquire and release
 * under mutex_; busy_ holds the lent pids so shut_down can kill them. On the child side,
 * run_synthesis_worker sends hello with its sample rate, then serves one job at a time, streaming
 * mark and pcm messages and ending each with done, over_budget or failed. A child that stalls,
 * passes its deadline or sends a malformed message is killed rather than reused.
 */
#include "kantova/service/synthesis_workers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "kantova/service/synthesis_wire.hpp"
#include "kantova/service/synthesizer.hpp"

namespace kantova::service {

namespace {

using Clock = std::chrono::steady_clock;
using namespace wire;

// Samples come every few hundredths of a second; a child silent for this long is stuck.
constexpr auto silence_limit = std::chrono::seconds(20);

// Every read from a child allows at most silence_limit between arrivals, as well as the caller's
// deadline.
bool read_until(int fd, void* data, std::size_t size, Clock::time_point deadline) {
  return wire::read_until(fd, data, size, deadline, silence_limit);
}

std::string describe_exit(int status) {
  if (WIFSIGNALED(status))
    return "synthesis process was killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "synthesis process exited with status " + std::to_string(WEXITSTATUS(status));
  return "synthesis process ended";
}

}  // namespace

// Returns 1 when the synthesizer cannot be made or the parent sends a malformed job, and 0 once
// the parent closes the socket or can no longer be written to.
int run_synthesis_worker(int fd) {
  // Stopping is the parent's call: it lets work in progress finish, then ends its children.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Synthesizer> synthesizer;
  try {
    synthesizer = std::make_unique<Synthesizer>();
  } catch (const std::exception& e) {
    // A failed message sent instead of hello lets start report this reason rather than a generic
    // one.
    send_message(fd, failed, e.what(), std::strlen(e.what()));
    return 1;
  }
  const std::int32_t rate = synthesizer->sample_rate();
  if (!send_message(fd, hello, &rate, sizeof rate)) return 1;

  std::string spoken;
  std::string text;
  for (JobHead head{}; read_all(fd, &head, sizeof head);) {
    // A header that is not a job, or sizes over the limit, end the process, since the stream could
    // not be resynchronised.
    if (head.type != job || head.text_bytes > max_message_bytes || head.spoken_bytes > max_message_bytes)
      return 1;
    spoken.resize(head.spoken_bytes);
    text.resize(head.text_bytes);
    if (!read_all(fd, spoken.data(), spoken.size()) || !read_all(fd, text.data(), text.size())) return 1;
    const auto prosody = prosody_of(head);
    const auto language = language_of(head);
    const auto budget = budget_of(head);
    // Tells a failed write to the parent apart from a synthesizer error, so no failed message is
    // written into a closed socket.
    bool parent_gone = false;
    try {
      BudgetMeter meter(budget, text, rate, head.cache_max_bytes);
      // Sent as espeak-ng reaches them, ahead of the samples after them, so the parent knows where
      // each sentence starts while the audio is still streaming.
      const Synthesizer::MarkSink marks = [&](const Synthesizer::Mark& m) {
        const MarkWire at{m.number, m.sample};
        if (!send_message(fd, mark, &at, sizeof at)) {
          parent_gone = true;
          throw std::runtime_error("parent gone");
        }
      };
      synthesizer->synthesize_markup(
          language, spoken,
          [&](std::span<const std::int16_t> piece) {
            // Counted before sending, so the piece that passes the audio limit is never sent.
            meter.add_samples(piece.size());
            if (!send_message(fd, pcm, piece.data(), piece.size_bytes())) {
              parent_gone = true;
              throw std::runtime_error("parent gone");
            }
          },
          prosody, &marks);
      if (!send_message(fd, done, nullptr, 0)) return 0;
    } catch (const BudgetExceeded& e) {
      if (!send_message(fd, over_budget, e.what(), std::strlen(e.what()))) return 0;
    } catch (const std::exception& e) {
      if (parent_gone || !send_message(fd, failed, e.what(), std::strlen(e.what()))) return 0;
    }
  }
  return 0;
}

// One child starts at once, so a bad program fails the constructor and sample_rate_ is fixed
// before any job; the rest start in acquire as needed.
SynthesisWorkers::SynthesisWorkers(std::filesystem::path program, int count)
    : program_(std::move(program)), count_(std::max(1, count)) {
  idle_.push_back(start());
  running_ = 1;
}

SynthesisWorkers::Child SynthesisWorkers::start() {
  auto child = spawn();
  MessageHead head{};
  std::int32_t rate = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The child must answer within 20 s with exactly a hello carrying a positive 32-bit rate, and
  // each later child must match the first child's rate.
  if (!read_until(child.fd, &head, sizeof head, deadline) || head.type != hello ||
      head.bytes != sizeof rate || !read_until(child.fd, &rate, sizeof rate, deadline) || rate <= 0 ||
      (sample_rate_ && rate != sample_rate_)) {
    std::string why;
    // A reason is read only from a failed message under 4096 bytes.
    if (head.type == failed && head.bytes < 4096) {
      why.resize(head.bytes);
      if (!read_until(child.fd, why.data(), why.size(), deadline)) why.clear();
    }
    end(child);
    throw std::runtime_error(why.empty() ? "the synthesis process did not start" : why);
  }
  if (sample_rate_ == 0) sample_rate_ = rate;  // only the first child, in the constructor
  return child;
}

SynthesisWorkers::~SynthesisWorkers() {
  std::lock_guard lock(mutex_);
  for (auto& child : idle_) end(child);
}

// Forks the program with the worker flag and its socket end at child_fd; the parent keeps fds[0].
SynthesisWorkers::Child SynthesisWorkers::spawn() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error(std::string("cannot start a synthesis process: ") + std::strerror(errno));
  }
  const std::string program = program_.string();
  const std::string flag(worker_flag);
  // Named for what it is in process lists, whatever path started it.
  char name[] = "kantova-speechd";
  char* const argv[] = {name, const_cast<char*>(flag.c_str()), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The child must not outlive us.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG only takes effect from here on; a parent that already died before it was
    // set shows as a changed parent pid.
    if (::getppid() != parent) ::_exit(127);
    // dup2 onto the same descriptor would leave close-on-exec set, so the flag is cleared directly
    // instead.
    if (fds[1] == child_fd) {
      ::fcntl(child_fd, F_SETFD, 0);
    } else if (::dup2(fds[1], child_fd) < 0) {
      ::_exit(127);
    }
    ::close_range(child_fd + 1, ~0U, 0);
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw std::runtime_error(std::string("cannot start a synthesis process: ") + std::strerror(errno));
  }
  return {pid, fds[0]};
}

// Kills and reaps the process, retrying waitpid on EINTR so no zombie stays; resetting child makes
// a second end do nothing.
void SynthesisWorkers::end(Child& child) {
  if (child.fd >= 0) ::close(child.fd);
  if (child.pid > 0) {
    ::kill(child.pid, SIGKILL);
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  child = {};
}

void SynthesisWorkers::shut_down() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  for (auto& child : idle_) end(child);
  idle_.clear();
  // The busy ones are reaped by the threads waiting on them.
  for (const auto pid : busy_) ::kill(pid, SIGKILL);
  // Waiters in acquire wake, see shut_down_ and throw.
  free_.notify_all();
}

SynthesisWorkers::Child SynthesisWorkers::acquire() {
  std::unique_lock lock(mutex_);
  free_.wait(lock, [&] { return shut_down_ || !idle_.empty() || running_ < count_; });
  if (shut_down_) throw std::runtime_error("the service is stopping");
  Child child;
  if (!idle_.empty()) {
    child = idle_.back();
    idle_.pop_back();
  } else {
    // running_ is raised before unlocking, so callers in parallel cannot start more than count_
    // children; a failed start takes the slot back and wakes one other waiter.
    ++running_;
    lock.unlock();
    try {
      child = start();
    } catch (...) {
      lock.lock();
      --running_;
      free_.notify_one();
      throw;
    }
    lock.lock();
  }
  busy_.push_back(child.pid);
  // A child started while shut_down ran was not yet in busy_ for it to kill, so it is killed here.
  if (shut_down_) ::kill(child.pid, SIGKILL);
  return child;
}

// pid is the pid that was lent, because child.pid is -1 once the child was ended; a child with no
// pid frees its slot.
void SynthesisWorkers::release(Child child, pid_t pid) {
  {
    std::lock_guard lock(mutex_);
    busy_.erase(std::remove(busy_.begin(), busy_.end(), pid), busy_.end());
    if (child.pid > 0 && shut_down_) {
      end(child);
      --running_;
    } else if (child.pid > 0) {
      idle_.push_back(child);
    } else {
      --running_;  // a replacement starts with the next job that needs one
    }
  }
  free_.notify_one();
}

void SynthesisWorkers::synthesize(Language language, std::string_view spoken, std::string_view text,
                                  const Prosody& prosody, const SynthesisBudget& budget,
                                  std::uint64_t cache_max_bytes, const Sink& sink,
                                  const Synthesizer::MarkSink* marks) {
  if (text.size() > max_message_bytes || spoken.size() > max_message_bytes) {
    throw std::runtime_error("text too long for synthesis");
  }
  auto child = acquire();
  // Whatever leaves early, the child is either back in a clean state or gone.
  bool clean = false;
  // On any exit before clean is set, the child is ended so a process left mid-message is never
  // lent again.
  struct Return {
    SynthesisWorkers& self;
    Child& child;
    bool& clean;
    pid_t pid;
    ~Return() {
      if (!clean) self.end(child);
      self.release(child, pid);
    }
  } give_back{*this, child, clean, child.pid};

  const auto head = job_head(language, spoken, text, prosody, budget, cache_max_bytes);

  // The child checks its own CPU time as samples come; this bounds a child that stops making
  // samples altogether, with room for a machine busier than the child's share.
  const auto cpu_limit = budget.cpu_seconds_for(count_chars(text));
  // Wall-clock bound: a CPU limit of 4 s gives 4 × 3 + 10 = 22 s.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(cpu_limit * 3 + 10));
  const auto child_failed = [&](const std::string& what) {
    int status = 0;
    ::kill(child.pid, SIGKILL);
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    // A passed deadline is named first, then the given reason, then how the process ended.
    return std::runtime_error(Clock::now() >= deadline ? "synthesis took too long; stopped"
                              : what.empty()           ? describe_exit(status)
                                                       : what);
  };

  if (!write_all(child.fd, &head, sizeof head) || !write_all(child.fd, spoken.data(), spoken.size()) ||
      !write_all(child.fd, text.data(), text.size())) {
    throw child_failed("");
  }
  std::vector<std::int16_t> samples;
  std::string reason;
  for (;;) {
    MessageHead msg{};
    if (!read_until(child.fd, &msg, sizeof msg, deadline)) throw child_failed("");
    // Checked before any resize, so a corrupt size cannot make a huge buffer.
    if (msg.bytes > max_message_bytes) throw child_failed("synthesis process sent garbage");
    if (msg.type == pcm) {
      samples.resize(msg.bytes / sizeof(std::int16_t));
      if (msg.bytes % sizeof(std::int16_t) != 0 ||
          !read_until(child.fd, samples.data(), msg.bytes, deadline)) {
        throw child_failed("");
      }
      // A sink that throws leaves the child mid-job: it cannot be told to stop, so it goes.
      sink(samples);
    } else if (msg.type == mark && msg.bytes == sizeof(MarkWire)) {
      MarkWire at{};
      if (!read_until(child.fd, &at, sizeof at, deadline)) throw child_failed("");
      if (marks) (*marks)({at.number, at.sample});
    } else if (msg.type == done && msg.bytes == 0) {
      // The child finished the job and is returned to the idle list.
      clean = true;
      return;
    } else if (msg.type == over_budget || msg.type == failed) {
      reason.resize(msg.bytes);
      if (!read_until(child.fd, reason.data(), reason.size(), deadline)) throw child_failed("");
      // After over_budget or failed the child has closed the job and waits for the next one, so it
      // is kept.
      clean = true;
      if (msg.type == over_budget) throw BudgetExceeded(reason);
      throw std::runtime_error(reason);
    } else {
      throw child_failed("synthesis process sent garbage");
    }
  }
}

}  // namespace kantova::service
