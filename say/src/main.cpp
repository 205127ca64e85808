// kantova-say: speaks Chinese text through the local Kantova speech service from a terminal,
// a script or a desktop hotkey.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kantova/protocol.hpp"
#include "kantova/typed_subtitles.hpp"
#include "output_files.hpp"
#include "say_options.hpp"
#include "service_client.hpp"
#include "text_sources.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kantova::say;
namespace protocol = kantova::protocol;

void error_line(const std::string& message) { std::fprintf(stderr, "kantova-say: %s\n", message.c_str()); }

// Asks the shell whether mpg123, and then ffplay, is on the path. The first one found gets its
// quiet options plus the file as its last argument. Returns nothing when neither is installed.
std::optional<std::vector<std::string>> player_for(const fs::path& file) {
  for (std::vector<std::string> p :
       {std::vector<std::string>{"mpg123", "-q"},
        std::vector<std::string>{"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet"}}) {
    const std::string probe = "command -v " + p[0] + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) {
      p.push_back(file.string());
      return p;
    }
  }
  return std::nullopt;
}

// Runs the player as a child process and waits for it. Returns an error text, or nothing when the
// player exited with status 0.
std::optional<std::string> play(const fs::path& file) {
  auto argv = player_for(file);
  if (!argv) return "cannot play: install mpg123";
  const pid_t pid = ::fork();
  if (pid < 0) return "cannot play: fork failed";
  if (pid == 0) {
    // Signals this program takes on a thread of its own are the child's to act on.
    sigset_t none;
    // Interrupts blocks SIGINT, SIGTERM and SIGHUP, and a blocked mask survives both fork and
    // exec. Without clearing it here, the player could not be stopped by those signals.
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (auto& a : *argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // Retries while a signal interrupts the wait, so the status read below is really the child's.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A player killed by a signal or exiting nonzero is reported as failed; this includes status 127
  // when exec itself failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the player (" + (*argv)[0] + ") failed";
  return std::nullopt;
}

Voice voice_of(const Options& o) { return {o.language, o.rate_percent, o.pitch_semitones, o.volume_percent}; }

// Speaks one text from the chosen source. It reads and checks the text, maps it to Traditional for
// the service, and turns the returned subtitles back into the typed characters. It then writes the
// audio, and the subtitles if asked, together, and plays them if asked.
int run_single(const Options& o, const ServiceClient& client, Interrupts& interrupts) {
  TextResult read;
  std::string origin;
  switch (o.source) {
    case Source::text: read = o.text; break;
    case Source::standard_input:
      read = read_standard_input();
      origin = "standard input: ";
      break;
    case Source::clipboard:
      read = read_clipboard(false);
      origin = "clipboard: ";
      break;
    case Source::selection:
      read = read_clipboard(true);
      origin = "selection: ";
      break;
    case Source::files:
      read = read_text_file(o.inputs.front());
      origin = o.inputs.front().string() + ": ";
      break;
  }
  // A read error carries its own message; origin prefixes only problems found in the text itself.
  if (const auto* e = std::get_if<TextError>(&read)) return error_line(e->message), 1;
  const auto& text = std::get<std::string>(read);
  if (auto problem = check_text(text)) return error_line(origin + problem->message), 1;

  // Played and not asked to keep: a private file that goes when playing is done.
  const bool keep = o.output || !o.play;
  // There are three cases. An output path is used as given. A kept file without a path gets a
  // date-and-time name in the current folder. A played-only file gets a per-process name in
  // XDG_RUNTIME_DIR or the temp folder, and is removed on interrupt as well as after playing.
  fs::path mp3_path;
  if (o.output) {
    mp3_path = *o.output;
  } else if (keep) {
    mp3_path = date_time_name(fs::path());
  } else {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path dir = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path();
    mp3_path = dir / ("kantova-say-" + std::to_string(::getpid()) + std::string(protocol::audio_extension));
    interrupts.remove_on_interrupt(mp3_path);
  }
  // By default the subtitles take the audio's path with .srt in place of its extension.
  const fs::path srt_path =
      o.srt_path ? *o.srt_path : fs::path(mp3_path).replace_extension(protocol::subtitles_extension);

  const Traditional traditional;
  const auto sent = traditional.map(text);
  auto spoken = client.speak(sent, voice_of(o), o.srt);
  if (const auto* e = std::get_if<std::string>(&spoken)) return error_line(*e), 1;
  const auto& audio = std::get<Spoken>(spoken);
  const auto srt = kantova::protocol::subtitles_as_typed(audio.srt, text, sent);

  std::vector<OutputFile> files{{mp3_path, audio.mp3}};
  if (o.srt) files.push_back({srt_path, srt});
  // Both files are written or neither is; a failure names the file concerned.
  if (auto failed = write_all_or_nothing(files, interrupts)) return error_line("cannot write " + *failed), 1;
  if (keep) {
    // Paths of kept files go to standard output, one per line.
    for (const auto& f : files) std::printf("%s\n", f.path.c_str());
  }
  if (o.play) {
    const auto failed = play(mp3_path);
    // The temporary file is removed whether or not playing succeeded.
    if (!keep) ::unlink(mp3_path.c_str());
    if (failed) return error_line(*failed), 1;
  }
  return 0;
}

// The bar and the error lines share the terminal; one writer at a time.
class Progress {
 public:
  // The bar is drawn only when standard error is a terminal; otherwise only error lines appear.
  Progress(std::size_t total) : total_(total), tty_(::isatty(2) == 1) {}

  // A failed file is done with too: the bar counts files dealt with, not files converted.
  void failed(const std::string& line) {
    std::lock_guard lock(mutex_);
    // Erases the bar's line first, so the error line does not land after the bar.
    if (tty_) std::fputs("\r\033[K", stderr);
    error_line(line);
    ++done_;
    draw_locked();
  }
  void done(const std::string& name) {
    std::lock_guard lock(mutex_);
    ++done_;
    last_ = name;
    draw_locked();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    if (tty_) std::fputs("\r\033[K", stderr);
  }

 private:
  // The caller holds mutex_. filled is the share of 30 columns: 3 of 4 files gives 90 / 4 = 22
  // marks. With no files the bar is full.
  void draw_locked() {
    if (!tty_) return;
    constexpr int width = 30;
    const int filled = total_ ? static_cast<int>(done_ * width / total_) : width;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, '.');
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s", bar.c_str(), done_, total_, last_.c_str());
    std::fflush(stderr);
  }

  std::mutex mutex_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::string last_;
  bool tty_;
};

// Converts many text files into out_dir on several threads. Each input gets one .mp3 named after
// it, plus an .srt if asked. Returns 1 if any file failed.
int run_batch(const Options& o, const ServiceClient& client, Interrupts& interrupts) {
  const auto inputs = expand_inputs(o.inputs);
  if (inputs.empty()) return error_line("no .txt files in the folder given"), 1;
  const fs::path out_dir = o.out_dir ? *o.out_dir : fs::path(".");
  std::error_code ec;
  // Errors from creating the folder are ignored here; what counts is whether it is a folder
  // afterwards.
  fs::create_directories(out_dir, ec);
  if (!fs::is_directory(out_dir, ec))
    return error_line("cannot use " + out_dir.string() + " as the output folder"), 1;

  // Two inputs with one name would overwrite each other's audio: the later one fails instead.
  std::vector<std::optional<std::string>> clash(inputs.size());
  // Keyed by output path. For a/x.txt and b/x.txt, the second finds out_dir/x.mp3 already taken
  // and is marked with the first one's name.
  std::map<fs::path, fs::path> taken;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto out = out_dir / inputs[i].filename().replace_extension(protocol::audio_extension);
    if (auto [it, fresh] = taken.emplace(out, inputs[i]); !fresh) {
      clash[i] = "same output name as " + it->second.string() + "; not converted";
    }
  }

  const Traditional traditional;
  const Voice voice = voice_of(o);
  Progress progress(inputs.size());
  // Each worker claims the next unclaimed index with an atomic increment. Every input is therefore
  // handled by exactly one thread, and faster threads take more inputs.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failures{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < inputs.size();) {
      const auto& input = inputs[i];
      const auto mp3_path = out_dir / input.filename().replace_extension(protocol::audio_extension);
      auto fail = [&](const std::string& why) {
        ++failures;
        progress.failed(input.string() + ": " + why);
      };
      if (clash[i]) {
        fail(*clash[i]);
        continue;
      }
      auto read = read_text_file(input);
      if (const auto* e = std::get_if<TextError>(&read)) {
        // A read error's message is reported as it is, without the input prefix that fail adds.
        ++failures;
        progress.failed(e->message);
        continue;
      }
      const auto& text = std::get<std::string>(read);
      if (auto problem = check_text(text)) {
        fail(problem->message);
        continue;
      }
      const auto sent = traditional.map(text);
      auto spoken = client.speak(sent, voice, o.srt);
      if (const auto* e = std::get_if<std::string>(&spoken)) {
        fail(*e);
        continue;
      }
      const auto& audio = std::get<Spoken>(spoken);
      const auto srt = kantova::protocol::subtitles_as_typed(audio.srt, text, sent);
      std::vector<OutputFile> files{{mp3_path, audio.mp3}};
      if (o.srt) files.push_back({fs::path(mp3_path).replace_extension(protocol::subtitles_extension), srt});
      if (auto failed = write_all_or_nothing(files, interrupts)) {
        fail("cannot write " + *failed);
        continue;
      }
      progress.done(input.filename().string());
    }
  };
  std::vector<std::thread> workers;
  // The calling thread is one of the n workers, so only n-1 threads are started. With jobs at 0 or
  // 1, the calling thread does all the work alone.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(o.jobs), inputs.size());
  for (std::size_t i = 1; i < n; ++i) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  // Clears the bar before the summary line is printed.
  progress.finish();

  const auto failed = failures.load();
  // Prints a summary such as "3 of 4 files converted into out, 1 failed".
  std::fprintf(stderr, "kantova-say: %zu of %zu files converted into %s%s\n", inputs.size() - failed,
               inputs.size(), out_dir.c_str(),
               failed ? (", " + std::to_string(failed) + " failed").c_str() : "");
  return failed ? 1 : 0;
}

}  // namespace

// Parses the options and makes sure a speech service answers. Unless told not to, it starts the
// local service kept beside this program. It then runs either the single or the batch path.
int main(int argc, char** argv) {
  // A closed pipe on standard output must not kill us halfway through writing a file.
  ::signal(SIGPIPE, SIG_IGN);
  const auto parsed = parse_options(argc, argv, KANTOVA_SPEECH_HOST);
  if (!parsed.options) {
    // A result without options but with exit code 0 carries text meant for standard output; any
    // other code is an error.
    if (parsed.exit_code == 0) {
      std::fputs(parsed.message.c_str(), stdout);
    } else {
      error_line(parsed.message);
    }
    return parsed.exit_code;
  }
  const Options& o = *parsed.options;
  // Created before the service client and any worker threads, so threads started later inherit its
  // blocked signals.
  Interrupts interrupts;

  ServiceClient client(o.host);
  if (!client.answers()) {
    if (!o.start_service) {
      error_line("no speech service answers at " + o.host +
                 " (start kantova-speechd, or leave out --no-start)");
      return 1;
    }
    // The callback reports the started service's process id on standard error.
    const auto failed = client.start(speechd_beside_this_program(), o.idle_exit, [&](int pid) {
      std::fprintf(stderr, "kantova-say: started kantova-speechd (pid %d) at %s\n", pid, o.host.c_str());
    });
    if (failed) return error_line(*failed), 1;
  }
  return o.batch() ? run_batch(o, client, interrupts) : run_single(o, client, interrupts);
}
