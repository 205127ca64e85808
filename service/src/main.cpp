// kantova-speechd: the local speech and update service of the Kantova desktop program.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kantova/service/activity.hpp"
#include "kantova/service/request_guard.hpp"
#include "kantova/service/server.hpp"
#include "kantova/service/speech_service.hpp"
#include "kantova/service/synthesis_budget.hpp"
#include "kantova/service/synthesis_workers.hpp"

namespace {

namespace fs = std::filesystem;

// Port used when --port is not given; parse_args also accepts 0 here, in which case the port bind
// returns is the one printed.
constexpr int default_port = 17361;

// Command-line settings with their defaults. An empty data_dir or dictionary_dir is filled in by
// parse_args only after every option has been read.
struct Args {
  std::string bind = "127.0.0.1";
  int port = default_port;
  fs::path data_dir;
  fs::path dictionary_dir;
  std::uint64_t cache_max_mb = 500;
  int threads = 32;
  // hardware_concurrency may report 0 when it cannot tell, which the clamp turns into one worker;
  // large machines are held to 64, the same ceiling --workers accepts.
  int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 64);
  std::vector<std::string> public_hosts;
  int grace_seconds = 10;
  int head_seconds = 10;
  // Taken from SynthesisBudget's own default so the help text, the option and the budget agree
  // when the option is not given.
  double audio_per_char = kantova::service::SynthesisBudget{}.audio_seconds_per_char;
  std::chrono::seconds idle_exit{0};  // 0: serve until stopped
};

// Printed to stdout for --help and to stderr after a rejected option.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: kantova-speechd [--port N] [--bind ADDRESS] [--data-dir DIR]\n"
               "                       [--cache-max-mb N] [--threads N] [--workers N]\n"
               "                       [--public-host NAME]...\n"
               "                       [--grace-seconds N] [--request-seconds N]\n"
               "                       [--audio-per-char SECONDS] [--dictionary-dir DIR]\n"
               "                       [--idle-exit TIME]\n"
               "  --port N          port to listen on (default %d; 0 picks a free one)\n"
               "  --bind ADDRESS    address to listen on (default 127.0.0.1)\n"
               "  --data-dir DIR    where audio is cached (default $XDG_CACHE_HOME/kantova-speechd\n"
               "                    or ~/.cache/kantova-speechd)\n"
               "  --cache-max-mb N  cache size cap in MB (default 500)\n"
               "  --threads N       speech request threads (default 32)\n"
               "  --workers N       synthesis processes, the texts spoken at once (default: one\n"
               "                    per core)\n"
               "  --public-host NAME  also answer to this host name (NAME or NAME:PORT), as when\n"
               "                    behind a proxy; may be repeated. Loopback names always work.\n"
               "  --grace-seconds N on SIGTERM, how long requests in progress may still take\n"
               "                    (default 10)\n"
               "  --request-seconds N  time a client has to send a whole request, head and body\n"
               "                    (default 10)\n"
               "  --audio-per-char SECONDS  audio a text may make per character, beyond 10 s\n"
               "                    (default %.2f); longer audio is refused\n"
               "  --dictionary-dir DIR  where readings-mandarin.txt and readings-cantonese.txt are\n"
               "                    (default $XDG_CONFIG_HOME/kantova or ~/.config/kantova)\n"
               "  --idle-exit TIME  end after TIME without requests: seconds, or with a suffix\n"
               "                    s, m or h (e.g. 30m); 0 never ends (the default)\n",
               default_port, kantova::service::SynthesisBudget{}.audio_seconds_per_char);
}

// Accepts only a whole base-10 integer: "", "12x" and "+5" all give nothing, as does a value
// outside long long.
std::optional<long long> to_number(std::string_view s) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Same whole-string rule for reals: "0.05" gives 0.05, "0.05s" gives nothing.
std::optional<double> to_real(std::string_view s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "90", "90s", "30m", "2h".
std::optional<std::chrono::seconds> to_duration(std::string_view s) {
  // A bare number counts as seconds. Example: "30m" sets unit 60 and leaves "30", giving 1800 s;
  // "2h" gives 7200 s; "s" alone leaves "" and fails.
  long long unit = 1;
  if (!s.empty() && (s.back() == 's' || s.back() == 'm' || s.back() == 'h')) {
    unit = s.back() == 'h' ? 3600 : s.back() == 'm' ? 60 : 1;
    s.remove_suffix(1);
  }
  const auto n = to_number(s);
  // A week is far past any sensible idle time and keeps the arithmetic far from overflow.
  if (!n || *n < 0 || *n * unit > 7 * 24 * 3600) return std::nullopt;
  return std::chrono::seconds(*n * unit);
}

// XDG_CACHE_HOME counts only when it is set, non-empty and absolute; a relative value falls
// through to HOME, then to the system temporary directory.
fs::path default_data_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "kantova-speechd";
  }
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".cache" / "kantova-speechd";
  return fs::temp_directory_path() / "kantova-speechd";
}

// Same order as the data directory, but with no temporary fallback: the path stays empty when
// neither variable is usable.
fs::path default_dictionary_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "kantova";
  }
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "kantova";
  return {};
}

// Returns nothing and prints why when the command line is wrong.
std::optional<Args> parse_args(int argc, char** argv) {
  // Every option takes a value, either as --name=value or as the next argument; anything unknown
  // or out of range is rejected in the final branch.
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view opt = argv[i];
    // Help exits at once with status 0, whatever else is on the command line.
    if (opt == "-h" || opt == "--help") {
      usage(stdout);
      std::exit(0);
    }
    std::string_view value;
    if (const auto eq = opt.find('='); opt.starts_with("--") && eq != std::string_view::npos) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "kantova-speechd: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    // Parsed once for all numeric options; text options ignore it, and an option whose number
    // failed to parse falls through to the error branch.
    const auto number = to_number(value);
    if (opt == "--port" && number && *number >= 0 && *number <= 65535) {
      args.port = static_cast<int>(*number);
    } else if (opt == "--bind" && !value.empty()) {
      args.bind = value;
    } else if (opt == "--data-dir" && !value.empty()) {
      args.data_dir = value;
    } else if (opt == "--dictionary-dir" && !value.empty()) {
      args.dictionary_dir = value;
    } else if (opt == "--cache-max-mb" && number && *number > 0 && *number <= (1ll << 30)) {
      args.cache_max_mb = static_cast<std::uint64_t>(*number);
    } else if (opt == "--idle-exit" && to_duration(value)) {
      args.idle_exit = *to_duration(value);
    } else if (opt == "--threads" && number && *number >= 1 && *number <= 1024) {
      args.threads = static_cast<int>(*number);
    } else if (opt == "--workers" && number && *number >= 1 && *number <= 64) {
      args.workers = static_cast<int>(*number);
    } else if (opt == "--public-host" && kantova::service::is_valid_public_host(value)) {
      args.public_hosts.emplace_back(value);
    } else if (opt == "--request-seconds" && number && *number >= 1 && *number <= 600) {
      args.head_seconds = static_cast<int>(*number);
    } else if (opt == "--audio-per-char" && to_real(value) && *to_real(value) > 0 && *to_real(value) <= 60) {
      args.audio_per_char = *to_real(value);
    } else if (opt == "--grace-seconds" && number && *number >= 0 && *number <= 3600) {
      args.grace_seconds = static_cast<int>(*number);
    } else {
      std::fprintf(stderr, "kantova-speechd: bad option or value: %s %s\n", std::string(opt).c_str(),
                   std::string(value).c_str());
      usage(stderr);
      return std::nullopt;
    }
  }
  // Filled in after the loop so an explicit option wins wherever it appears; the dictionary
  // directory may still end up empty.
  if (args.data_dir.empty()) args.data_dir = default_data_dir();
  if (args.dictionary_dir.empty()) args.dictionary_dir = default_dictionary_dir();
  return args;
}

}  // namespace

// The process has two roles. With the worker flag as its only argument it runs one synthesis
// worker over the fixed child descriptor; otherwise it parses options, builds the speech service
// and HTTP server, serves until a signal or the idle limit stops it, and picks the exit status.
// Exit codes: 2 for a bad command line, 1 for a failure while serving or setting up, 0 otherwise.
int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == kantova::service::worker_flag)
    return kantova::service::run_synthesis_worker(kantova::service::wire::child_fd);
  const auto args = parse_args(argc, argv);
  // A bad command line has already been reported by parse_args.
  if (!args) return 2;

  // Audio buffers run to megabytes. A fixed threshold keeps them in their own mappings, handed
  // back when freed, instead of glibc raising the threshold and keeping them in per-thread
  // heaps: memory stays flat from one burst of requests to the next.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Limits glibc to four malloc arenas, so the many request threads share a few heaps instead of
  // each pool of them growing its own.
  mallopt(M_ARENA_MAX, 4);

  // Every thread inherits this mask, so SIGINT/SIGTERM reach only the waiter below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must run before SpeechService or Server start any thread, or those threads would keep the
  // signals unblocked and could take them instead of the waiter.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that hangs up mid-reply must not end the service.
  signal(SIGPIPE, SIG_IGN);

  try {
    namespace service = kantova::service;
    // One stderr sink, serialized, shared by the speech service and the server so their lines
    // never mix.
    const service::Log log =
        service::serialized([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });

    service::SpeechOptions speech_options;
    speech_options.data_dir = args->data_dir;
    // Megabytes to bytes; the option's cap of 2^30 MB keeps this at most 2^50, well within uint64.
    speech_options.cache_max_bytes = args->cache_max_mb * 1024 * 1024;
    // Children run this very file, even if the installed one is replaced while we run.
    speech_options.worker_program = "/proc/self/exe";
    speech_options.workers = args->workers;
    speech_options.dictionary_dir = args->dictionary_dir;
    speech_options.budget.audio_seconds_per_char = args->audio_per_char;
    speech_options.log = log;
    service::SpeechService speech(std::move(speech_options));

    // The server records request times here and the idle watcher reads them; it is declared before
    // the server so it is destroyed after it.
    service::Activity activity;
    service::ServerOptions options;
    options.activity = &activity;
    options.threads = args->threads;
    options.public_hosts = args->public_hosts;
    options.grace = std::chrono::seconds(args->grace_seconds);
    options.head_deadline = std::chrono::seconds(args->head_seconds);
    options.log = log;
    service::Server server(std::move(options), speech);
    // Returns the port actually bound, which differs from the requested one when 0 was asked for.
    const int port = server.bind(args->bind, args->port);

    // Set once run returns, so late wake-ups of the waiter or idle watcher do not stop a server
    // that has already ended.
    std::atomic<bool> finished{false};
    // sigwait takes one of the blocked stop signals synchronously; the set is captured by value.
    std::thread waiter([&server, &finished, stop_signals] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      // After serving ended on its own, the SIGTERM main sends only releases this thread; finished
      // is already true, so stop is skipped.
      if (!finished) server.stop();
    });

    // Ends the service once no request has come for the idle time. Requests under way finish:
    // stopping only closes the listening socket and waits for the workers.
    std::mutex idle_mutex;
    std::condition_variable idle_wake;
    std::thread idle_watch;
    // Only started for a positive idle limit; otherwise idle_watch stays empty and is not joined.
    if (args->idle_exit.count() > 0) {
      idle_watch = std::thread([&] {
        // A quarter of the limit, at most one second: 2 s gives 500 ms, 30 min gives 1 s. The
        // shortest limit, 1 s, gives 250 ms.
        const auto tick = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), args->idle_exit / 4);
        std::unique_lock lock(idle_mutex);
        while (!finished) {
          if (activity.idle() >= args->idle_exit) {
            std::fprintf(stderr, "kantova-speechd: idle for %llds, ending\n",
                         static_cast<long long>(args->idle_exit.count()));
            // Keeps calling stop every 20 ms until main reports that run has returned, then leaves
            // the loop.
            while (!finished) {
              server.stop();
              idle_wake.wait_for(lock, std::chrono::milliseconds(20));
            }
            break;
          }
          idle_wake.wait_for(lock, tick);
        }
      });
    }

    // IPv6 addresses need brackets in a URL: "::1" prints as "[::1]".
    const std::string host = args->bind.find(':') != std::string::npos ? "[" + args->bind + "]" : args->bind;
    std::printf("listening on http://%s:%d\n", host.c_str(), port);
    std::printf("data dir %s\n", args->data_dir.c_str());
    // stdout is fully buffered when it is not a terminal, so without the flush a parent reading a
    // pipe would not see the port until exit.
    std::fflush(stdout);

    // Blocks until the server is stopped; its result decides the exit status.
    const bool ok = server.run();
    {
      std::lock_guard lock(idle_mutex);
      // Set under idle_mutex so the idle watcher cannot check finished and then miss this notify
      // before it waits.
      finished = true;
    }
    idle_wake.notify_all();
    if (idle_watch.joinable()) idle_watch.join();
    // Wake the waiter if serving ended on its own.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    // Work still running after the grace period that the server could not end.
    if (const int left = server.unfinished(); left > 0) {
      // Synthesis cannot be interrupted from outside; ending the process is the bound. Files
      // only ever appear complete, so nothing half-made is left to serve.
      std::fprintf(stderr,
                   "kantova-speechd: stopped; %d request(s) or text(s) being spoken cut off after the %d s "
                   "grace period\n",
                   left, args->grace_seconds);
      std::fflush(stderr);
      // std::_Exit ends the process without unwinding, so the destructors of server and speech
      // never run over the cut-off work; the status is still 0.
      std::_Exit(0);
    }
    std::fprintf(stderr, "kantova-speechd: stopped\n");
    // A failure reported by run gives status 1 even after a clean stop.
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kantova-speechd: %s\n", e.what());
    // An exception thrown while setting up, for example by bind, is printed and gives status 1.
    return 1;
  }
}
