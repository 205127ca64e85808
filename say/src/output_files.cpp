/*
 * Writes output files so that an interrupt or a failure never leaves a half-written file under its
 * final name, and picks unused date-and-time names. Interrupts blocks SIGINT, SIGTERM and SIGHUP
 * in the constructing thread, a mask that later threads inherit, and a detached thread waits for
 * those signals with sigwait. begin_write and end_write bracket each write_all_or_nothing call. A
 * signal during a write only sets interrupted_, and the last end_write then removes the registered
 * temporary files and exits with 130. With no write running, the waiting thread does so at once.
 */
#include "output_files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "kantova/protocol.hpp"

namespace kantova::say {

namespace fs = std::filesystem;

namespace {

std::string reason(const fs::path& path, int err) { return path.string() + ": " + std::strerror(err); }

}  // namespace

Interrupts::Interrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([this] { wait_for_signal(); }).detach();
}

void Interrupts::wait_for_signal() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  int sig = 0;
  // Loops until sigwait succeeds; a single signal is enough to end the program.
  while (::sigwait(&set, &sig) != 0) {
  }
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  if (writing_ == 0) leave_locked();
}

void Interrupts::leave_locked() {
  for (const auto& path : temporary_) ::unlink(path.c_str());
  std::fputs("\nkantova-say: interrupted\n", stderr);
  std::fflush(stderr);
  ::_exit(130);
}

bool Interrupts::begin_write() {
  std::lock_guard lock(mutex_);
  // Once interrupted, no new write starts, and the caller gets "interrupted".
  if (interrupted_) return false;
  ++writing_;
  return true;
}

void Interrupts::end_write() {
  std::lock_guard lock(mutex_);
  if (--writing_ == 0 && interrupted_) leave_locked();
}

void Interrupts::remove_on_interrupt(fs::path path) {
  std::lock_guard lock(mutex_);
  temporary_.push_back(std::move(path));
}

std::optional<std::string> write_all_or_nothing(const std::vector<OutputFile>& files,
                                                Interrupts& interrupts) {
  if (!interrupts.begin_write()) return "interrupted";
  // Ends the write on every return path, which is where a pending interrupt takes effect.
  struct EndWrite {
    Interrupts& interrupts;
    ~EndWrite() { interrupts.end_write(); }
  } end_write{interrupts};
  std::vector<fs::path> temps;
  auto discard = [&] {
    for (const auto& t : temps) ::unlink(t.c_str());
  };
  for (const auto& f : files) {
    const auto dir = f.path.parent_path().empty() ? fs::path(".") : f.path.parent_path();
    // The temporary is a hidden file in the target's own folder. The final rename therefore stays
    // on one filesystem and replaces the target in one step.
    std::string temp = (dir / ("." + f.path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
      const int err = errno;
      discard();
      return reason(f.path, err);
    }
    temps.emplace_back(temp);
    std::string_view rest = f.bytes;
    bool ok = true;
    while (ok && !rest.empty()) {
      const auto n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes, or any error other than EINTR, stops this file.
      if (n <= 0)
        ok = false;
      else
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Files people keep get the usual permissions, not mkstemp's private ones.
    static const mode_t mask = [] {
      // umask can only be read by setting it, so it is set to 0 and restored at once, a single
      // time per process. With umask 022 the files get 0644.
      const mode_t m = ::umask(0);
      ::umask(m);
      return m;
    }();
    ok = ok && ::fchmod(fd, 0666 & ~mask) == 0 && ::fsync(fd) == 0;
    const int err = errno;
    if (::close(fd) != 0 && ok) ok = false;
    if (!ok) {
      discard();
      // When errno is 0, the error reported is EIO.
      return reason(f.path, err ? err : EIO);
    }
  }
  // Renames happen only after every file is fully written and synced. On a failed rename, the
  // temporaries not yet renamed are removed.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::rename(temps[i].c_str(), files[i].path.c_str()) != 0) {
      const int err = errno;
      for (std::size_t j = i; j < temps.size(); ++j) ::unlink(temps[j].c_str());
      return reason(files[i].path, err);
    }
  }
  return std::nullopt;
}

fs::path date_time_name(const fs::path& dir) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  fs::path path = dir / (std::string(stamp).append(protocol::audio_extension));
  std::error_code ec;
  // Adds -2, -3 and so on to the stamp until neither the .mp3 nor the .srt of that name exists, so
  // a new pair never overwrites an earlier one. An error while checking for a file counts as the
  // name being free.
  for (int n = 2; fs::exists(path, ec) ||
                  fs::exists(fs::path(path).replace_extension(protocol::subtitles_extension), ec);
       ++n) {
    path = dir / (std::string(stamp) + "-" + std::to_string(n) + std::string(protocol::audio_extension));
  }
  return path;
}

}  // namespace kantova::say
