#pragma once
// Output files that appear whole or not at all.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kantova::say {

// Ctrl-C, hang-up and termination end the program at once, except while output is being
// written: then right after it, so no temporary file is left behind. Signals are taken on a
// thread of its own; make this before starting any other thread.
class Interrupts {
 public:
  Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // False once interrupted: write nothing then.
  bool begin_write();
  // Ends the program if an interrupt came while writing.
  void end_write();
  // A file that goes if the program is interrupted (a temporary one being played).
  void remove_on_interrupt(std::filesystem::path path);

 private:
  void wait_for_signal();
  [[noreturn]] void leave_locked();

  std::mutex mutex_;
  int writing_ = 0;
  bool interrupted_ = false;
  std::vector<std::filesystem::path> temporary_;
};

struct OutputFile {
  std::filesystem::path path;
  std::string_view bytes;
};

// Writes every file under a temporary name in its own folder, flushes, then renames them all.
// On failure nothing new is left behind (a rename already done is undone only for new names,
// never by deleting what was there before). Returns the reason on failure.
std::optional<std::string> write_all_or_nothing(const std::vector<OutputFile>& files, Interrupts& interrupts);

// "<yyyyMMddHHmmss>.mp3" (or another extension) in `dir` at local time, with "-2", "-3"... when
// that name is taken, so two runs in the same second keep both.
std::filesystem::path date_time_name(const std::filesystem::path& dir, std::string_view extension = ".mp3");

}  // namespace kantova::say
