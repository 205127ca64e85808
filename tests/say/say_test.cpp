// kantova-say run as a person or a script runs it: real process, real service, real files.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kantova/protocol.hpp"
#include "readings_version.hpp"
#include "kantova/service/audio_cache.hpp"
#include "kantova/typed_subtitles.hpp"
#include "mp3_checks.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kantova::testing;
using namespace std::chrono_literals;
using kantova::service::AudioCache;
using kantova::service::Language;
using kantova::service::Prosody;

// The outcome of one kantova-say run. status stays -1 when the pipes could not be made or the
// child did not exit normally; out and err hold everything the child wrote to each stream.
struct SayRun {
  int status = -1;
  std::string out, err;
};

// Runs kantova-say in `cwd` with `input` on standard input.
SayRun say(const std::vector<std::string>& args, const fs::path& cwd, const std::string& input = "",
           const std::vector<std::string>& env = {}) {
  // Three pipes become the child's standard input, output and error. If any pipe fails, the empty
  // SayRun is returned and nothing is started.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Each of the six original descriptors must be closed after dup2. A child still holding
    // in_pipe[1] would never see the end of its own input, and extra copies of the write ends
    // would keep the parent from seeing hangup on stdout and stderr.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    // 126 for a working folder that cannot be entered and 127 for a failed execv. No test expects
    // either status from kantova-say.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Each entry is a whole "NAME=value" string. putenv keeps the pointer itself, and env outlives
    // the call in this child until execv replaces it.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    // argv[0] is the built program's path, the arguments follow, and execv needs the closing null
    // pointer.
    std::vector<char*> argv{const_cast<char*>(KANTOVA_SAY_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Input is written from its own thread while this thread drains stdout and stderr. Either side
  // could otherwise fill a pipe and wait forever on the other. Closing fd at the end, or after a
  // failed write, gives the child end of input.
  std::thread feeder([fd = in_pipe[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const auto n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  SayRun run;
  // Index 0 is stdout and index 1 is stderr; the append below picks the string by that index. The
  // loop ends when both are closed, when poll fails, or after 120 s with nothing to read.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && ::poll(fds, 2, 120000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // poll ignores entries whose fd is negative. POLLHUP is accepted so that a pipe closed with
      // no data left is read once, returns 0 and is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const auto n = ::read(fds[i].fd, buf, sizeof buf);
      // A zero or negative read means end of file or an error. The descriptor is closed and set to
      // -1 so poll skips it, and open_fds counts down to end the loop.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // The feeder is joined before waitpid, so its copy of the input pipe is closed by the time the
  // child is reaped.
  feeder.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Example: a normal exit(2) gives 2, while a child killed by a signal gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Returns the sorted bare names of the direct entries of dir. std::filesystem::directory_iterator
// throws when dir does not exist.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Binary mode writes the bytes exactly as given, including a BOM, "\r\n" and invalid UTF-8. Any
// existing file is truncated.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// sin_port is left at 0 by the value-initialised a{}, which asks the kernel to choose an unused
// loopback port. Closing the socket leaves that port with no listener, as the no-service and
// start-the-service tests need.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // ntohs turns the port from network byte order into a plain number.
  return ntohs(a.sin_port);
}

// The arguments a process was started with, after its name.
std::vector<std::string> command_line_of(pid_t pid) {
  // /proc/<pid>/cmdline holds the arguments each ended by a NUL byte, so each getline with '\0'
  // yields one argument. When there is no such process the stream fails and the result is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// R running, S sleeping, Z ended and not yet reaped...; 0 when there is no such process.
char state_of(pid_t pid) {
  // A /proc/<pid>/stat line reads "pid (name) state ...". The name itself may hold spaces or
  // parentheses, so the last ')' is searched from the end. Example: in "42 (kantova-speechd) S 1"
  // the letter two places after ')' is 'S'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Errors are one line naming the program.
void expect_one_error_line(const SayRun& r) {
  // regex_match must cover the whole of stderr. Because [^\n] excludes newlines, two lines or a
  // missing final newline fail.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("kantova-say: [^\n]+\n"))) << r.err;
}

// One FreshSpeechd is shared by every test in the suite: it is created before the first test and
// deleted after the last. Each test gets a new TempDir as dir_, which serves as kantova-say's
// working folder.
class SayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { speechd_ = new FreshSpeechd; }
  static void TearDownTestSuite() { delete speechd_; }

  // The three options go before the test's own arguments, so every run uses the suite's service
  // and never starts one.
  std::vector<std::string> with_host(std::vector<std::string> args) {
    args.insert(args.begin(), {"--host", speechd_->host(), "--no-start"});
    return args;
  }
  // The service's own file for a text, to compare what kantova-say wrote with.
  static std::string service_file(Language language, const std::string& traditional,
                                  const Prosody& prosody = {}) {
    // The file is fetched by its cache key, built from the language, the Traditional text, the
    // prosody and the readings version. A text not mapped to Traditional gets a different key and
    // misses. On any failure a marker string is returned that cannot equal MP3 bytes, so the
    // comparison fails with a readable message.
    httplib::Client c("127.0.0.1", speechd_->port());
    auto res = c.Get("/tool/audio/" + AudioCache::key_for(language, traditional, prosody, kantova::testing::service_readings_version()) + ".mp3");
    return res && res->status == 200 ? res->body : "(not in the service's cache)";
  }

  TempDir dir_;
  static FreshSpeechd* speechd_;
};

// The static member's definition; SetUpTestSuite fills it.
FreshSpeechd* SayTest::speechd_ = nullptr;

TEST_F(SayTest, HelpDocumentsEveryOption) {
  const auto r = say({"--help"}, dir_.path());
  EXPECT_EQ(r.status, 0);
  for (const char* option :
       {"--lang",      "--rate",      "--pitch",     "--volume", "-o",        "--srt",    "-f",
        "--out-dir",   "--clipboard", "--selection", "--play",   "--jobs",    "--host",   "--no-start",
        "--idle-exit", "mandarin",    "cantonese",   "0.5 to 3", "-12 to 12", "0 to 200", "Exit status"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(r.err.empty());
}

TEST_F(SayTest, BadCommandLinesExitTwoWithOneLineAndWriteNothing) {
  write(dir_.path() / "a.txt", "一");
  write(dir_.path() / "b.txt", "二");
  // Every case must exit 2 with one error line, and the last check below proves that no case
  // created a file.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--rate", "5", "你好"},
      {"--rate", "1.234", "你好"},
      {"--pitch", "13", "你好"},
      {"--volume", "-1", "你好"},
      {"--lang", "klingon", "你好"},
      {"--bogus", "你好"},
      {"你好", "-f", "a.txt"},
      {"-", "--clipboard"},
      {"-o", "x.mp3", "-f", "a.txt", "-f", "b.txt"},
      {"--play", "-f", "a.txt", "-f", "b.txt"},
      {"--out-dir", "out", "你好"},
      {"--jobs", "0", "-f", "a.txt"},
      {"--play=yes", "你好"},
      {"--idle-exit", "0", "你好"},
      {"--idle-exit", "1h", "你好"},
      {"-o"},
  };
  for (const auto& args : cases) {
    const auto r = say(with_host(args), dir_.path());
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args) << r.err;
    expect_one_error_line(r);
  }
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST_F(SayTest, TextGoesToADateTimeNameAndNeverOverwrites) {
  const auto first = say(with_host({"汉语", "是", "一种语言"}), dir_.path());
  const auto second = say(with_host({"汉语", "是", "一种语言"}), dir_.path());
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  // Fourteen digits, an optional "-N" suffix, ".mp3" and a newline. The two runs must print
  // different names and leave two files, so the second did not overwrite the first.
  const std::regex stamped(R"(\d{14}(-\d+)?\.mp3\n)");
  EXPECT_TRUE(std::regex_match(first.out, stamped)) << first.out;
  EXPECT_TRUE(std::regex_match(second.out, stamped)) << second.out;
  EXPECT_NE(first.out, second.out);
  EXPECT_EQ(names_in(dir_.path()).size(), 2u);
  // Words are joined with spaces and mapped to Traditional, as the window sends them, so both
  // share the service's cache.
  const auto mp3 = read_file(dir_.path() / first.out.substr(0, first.out.size() - 1));
  EXPECT_TRUE(mp3_is_complete(mp3));
  EXPECT_EQ(mp3, service_file(Language::mandarin, "漢語 是 一種語言"));
}

TEST_F(SayTest, FileAndStandardInputWithVoiceSettingsAndSubtitles) {
  write(dir_.path() / "in.txt", "\xEF\xBB\xBF今天天气很好。我们去公园吧！\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    Language language;
    Prosody prosody;
  };
  // --rate 1.5 becomes Prosody rate 150, with pitch and volume passed through, so {150, -3, 80}.
  // The file input starts with a UTF-8 BOM, and the stdin input ends in "\r\n\n". Both cases must
  // reach the service as the same text.
  const std::vector<Case> cases = {
      {{"-f", "in.txt", "-o", "out.mp3", "--srt", "subs.srt"}, "", Language::mandarin, {}},
      {{"--lang", "cantonese", "--rate", "1.5", "--pitch", "-3", "--volume", "80", "-o", "out.mp3", "--srt",
        "subs.srt", "-f", "in.txt"},
       "",
       Language::cantonese,
       {150, -3, 80}},
      {{"--lang=cantonese", "--pitch=+2", "-o", "out.mp3", "--srt=subs.srt", "-"},
       "今天天气很好。我们去公园吧！\r\n\n",
       Language::cantonese,
       {100, 2, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = say(with_host(c.args), dir_.path(), c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "out.mp3\nsubs.srt\n");
    const auto mp3 = read_file(dir_.path() / "out.mp3");
    // All three cases compare against one service text, so the BOM, the carriage return and the
    // trailing blank line must not reach the service.
    EXPECT_EQ(mp3, service_file(c.language, "今天天氣很好。我們去公園吧！", c.prosody));
    const auto srt = read_file(dir_.path() / "subs.srt");
    // The cues hold the text as typed, not as mapped for the service.
    EXPECT_TRUE(std::regex_match(srt, std::regex("1\n00:00:00,000 --> [0-9:,]+\n今天天气很好。\n\n"
                                                 "2\n[0-9:,]+ --> [0-9:,]+\n我们去公园吧！\n\n")))
        << srt;
    // Both outputs are removed so that the next case starts with no out.mp3 or subs.srt.
    fs::remove(dir_.path() / "out.mp3");
    fs::remove(dir_.path() / "subs.srt");
  }
}

TEST_F(SayTest, BatchGoesOnPastBadFilesAndSaysSo) {
  const auto in = dir_.path() / "texts";
  const auto out = dir_.path() / "out";
  fs::create_directories(in);
  write(in / "a.txt", "第一个文件。");
  write(in / "b.txt", "第二个文件。第二句。");
  write(in / "bad.txt", "\xFF\xFE not UTF-8");
  write(in / "blank.txt", " \n\n");
  // 15003 ASCII characters, just over the 5000-character limit named in the expected error.
  write(in / "long.txt", std::string(5001 * 3, 'a'));
  write(in / "notes.md", "not a .txt file, left alone");
  // Six inputs are counted: the five .txt files in texts plus missing.txt. notes.md is skipped.
  // Four of them fail, giving "2 of 6" and five stderr lines in total.
  const auto r = say(with_host({"-f", in.string(), "-f", (dir_.path() / "missing.txt").string(), "--out-dir",
                                out.string(), "--srt", "-j", "3"}),
                     dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(names_in(out), (std::set<std::string>{"a.mp3", "a.srt", "b.mp3", "b.srt"})) << "no partial files";
  for (const char* bad : {"bad.txt: not UTF-8", "blank.txt: no text", "long.txt: over 5000 characters",
                          "missing.txt: cannot open"}) {
    EXPECT_NE(r.err.find(bad), std::string::npos) << bad << " in " << r.err;
  }
  EXPECT_NE(r.err.find("2 of 6 files converted"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << "one line per failure and the summary:\n"
                                                             << r.err;
  EXPECT_EQ(read_file(out / "b.mp3"), service_file(Language::mandarin, "第二個文件。第二句。"));
  // b.txt has two sentences, so its subtitles need a second cue numbered 2.
  EXPECT_NE(read_file(out / "b.srt").find("2\n"), std::string::npos);

  // All good: exit 0.
  fs::remove_all(out);
  // Without --srt only MP3 files are written, and with no failure the status is 0.
  const auto ok = say(
      with_host({"-f", (in / "a.txt").string(), "-f", (in / "b.txt").string(), "--out-dir", out.string()}),
      dir_.path());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(names_in(out), (std::set<std::string>{"a.mp3", "b.mp3"}));
}

TEST_F(SayTest, FailuresLeaveNoFileBehind) {
  write(dir_.path() / "keep.mp3", "what was there before");
  // Each run fails after keep.mp3 exists: a missing input, a missing output folder for the MP3 or
  // the SRT, and a 5001-character text. keep.mp3 must stay byte for byte and no other name may
  // appear.
  const std::vector<std::vector<std::string>> cases = {
      {"-f", "missing.txt", "-o", "keep.mp3"},    {"-f", "missing.txt"},
      {"-o", "no/such/folder/x.mp3", "你好"},     {"-o", "keep.mp3", "--srt", "no/such/folder/x.srt", "你好"},
      {"-o", "keep.mp3", std::string(5001, 'a')},
  };
  for (const auto& args : cases) {
    const auto r = say(with_host(args), dir_.path());
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    expect_one_error_line(r);
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"keep.mp3"}) << ::testing::PrintToString(args);
    EXPECT_EQ(read_file(dir_.path() / "keep.mp3"), "what was there before");
  }
}

TEST_F(SayTest, NoServiceRunning) {
  const auto host = "127.0.0.1:" + std::to_string(free_port());
  // Nothing listens on the port from free_port, and --no-start forbids starting a service, so the
  // run must fail and name the address.
  const auto r = say({"--host", host, "--no-start", "你好"}, dir_.path());
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r);
  EXPECT_NE(r.err.find("no speech service answers at " + host), std::string::npos) << r.err;
  EXPECT_TRUE(names_in(dir_.path()).empty());

  // A service that answers but fails: its reason reaches the person.
  httplib::Server broken;
  // This server answers any GET path with 200 and "V1.0", and any POST with 500 and a reason. The
  // run must pass on that reason together with the HTTP status.
  broken.Get(".*",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("V1.0", "text/plain"); });
  broken.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("speech synthesis failed", "text/plain");
  });
  const int port = broken.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { broken.listen_after_bind(); });
  while (!broken.is_running()) std::this_thread::sleep_for(10ms);
  const auto refused = say({"--host", "127.0.0.1:" + std::to_string(port), "你好"}, dir_.path());
  broken.stop();
  serving.join();
  EXPECT_EQ(refused.status, 1);
  expect_one_error_line(refused);
  EXPECT_NE(refused.err.find("speech synthesis failed (HTTP 500)"), std::string::npos) << refused.err;
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(SayTest, StartsTheServiceBesideItWhenNoneAnswers) {
  const auto home = dir_.path() / "home";
  fs::create_directories(home);
  // No --no-start here. XDG_CACHE_HOME and HOME point inside dir_, so the started service's cache
  // is created there and can be checked.
  const int port = free_port();
  const auto r = say({"--host", "127.0.0.1:" + std::to_string(port), "-o", "a.mp3", "你好"}, dir_.path(), "",
                     {"XDG_CACHE_HOME=" + (home / "cache").string(), "HOME=" + home.string()});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(started kantova-speechd \(pid (\d+)\))"))) << r.err;
  const pid_t pid = std::stoi(m[1]);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(mp3_is_complete(read_file(dir_.path() / "a.mp3")));
  // It keeps running for the next caller, with the cache where the window's service keeps it,
  // and ends after the same idle time as one the window starts.
  EXPECT_TRUE(fs::exists(home / "cache" / "kantova-speechd" / "audio"));
  EXPECT_EQ(command_line_of(pid), kantova::protocol::speechd_arguments("127.0.0.1", port));
  const auto again =
      say({"--host", "127.0.0.1:" + std::to_string(port), "--no-start", "-o", "b.mp3", "你好"}, dir_.path());
  EXPECT_EQ(again.status, 0) << again.err;
  ::kill(pid, SIGTERM);
  // The wait is at most 200 × 50 ms, that is 10 s, for the process to disappear.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the service it started does not stop on SIGTERM";
}

TEST_F(SayTest, TheServiceItStartsEndsWhenIdle) {
  const auto home = dir_.path() / "home";
  fs::create_directories(home);
  const int port = free_port();
  const auto r =
      say({"--host", "127.0.0.1:" + std::to_string(port), "--idle-exit", "2", "-o", "a.mp3", "你好"},
          dir_.path(), "", {"XDG_CACHE_HOME=" + (home / "cache").string(), "HOME=" + home.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(started kantova-speechd \(pid (\d+)\))"))) << r.err;
  const pid_t pid = std::stoi(m[1]);
  EXPECT_EQ(command_line_of(pid),
            kantova::protocol::speechd_arguments("127.0.0.1", port, std::chrono::seconds(2)));
  // Nobody stops it: it ends by itself (gone, or only waiting to be reaped).
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    std::this_thread::sleep_for(100ms);
    // kill(pid, 0) still succeeds on a zombie, so the 'Z' state is checked as well. The wait is at
    // most 300 × 100 ms, that is 30 s.
    ended = ::kill(pid, 0) != 0 || state_of(pid) == 'Z';
  }
  EXPECT_TRUE(ended) << "still running after 30 s";
  if (!ended) ::kill(pid, SIGTERM);
}

// Ctrl-C in the middle of a batch: what was written is whole, nothing temporary stays.
TEST_F(SayTest, InterruptedBatchLeavesOnlyWholeFiles) {
  const auto in = dir_.path() / "in";
  fs::create_directories(in);
  // 40 inputs give at most 80 outputs with --srt, one MP3 and one SRT each, and the bound below
  // relies on that.
  for (int i = 0; i < 40; ++i)
    write(in / (std::to_string(i) + ".txt"),
          "第" + std::to_string(i) + "个文件，说得长一些，好让它花点时间。");
  // The program is forked here rather than run through say(), because it must be signalled while
  // it runs. Its stderr is discarded.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const auto host = speechd_->host();
    const auto out = (dir_.path() / "out").string();
    ::execl(KANTOVA_SAY_PATH, KANTOVA_SAY_PATH, "--host", host.c_str(), "--no-start", "-f", in.c_str(),
            "--out-dir", out.c_str(), "--srt", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Once a few files are there, interrupt.
  for (int i = 0; i < 400; ++i) {
    std::error_code ec;
    // The error_code overload keeps exists from throwing while out is being created. The loop
    // waits at most 4 s before interrupting anyway.
    if (fs::exists(dir_.path() / "out", ec) && names_in(dir_.path() / "out").size() >= 4) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 plus SIGINT's number 2.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const auto written = names_in(dir_.path() / "out");
  EXPECT_LT(written.size(), 80u) << "finished before the interrupt; the test needs more files";
  for (const auto& name : written) {
    EXPECT_NE(name[0], '.') << "temporary file left: " << name;
    // The stem is the name up to its last dot: "7.mp3" gives "7", and that stem must have both an
    // .mp3 and an .srt.
    const auto stem = name.substr(0, name.rfind('.'));
    EXPECT_TRUE(written.count(stem + ".mp3") && written.count(stem + ".srt")) << name << " without its pair";
    if (name.ends_with(".mp3")) {
      EXPECT_TRUE(mp3_is_complete(read_file(dir_.path() / "out" / name))) << name;
    }
  }
}

// On a terminal a batch draws a bar, and clears it before each error line and the summary.
TEST_F(SayTest, BatchShowsProgressOnATerminal) {
  write(dir_.path() / "a.txt", "第一。");
  write(dir_.path() / "b.txt", "\xFF");
  write(dir_.path() / "c.txt", "第三。");
  int terminal = -1;
  // forkpty gives the child a pseudo-terminal as its standard streams, so kantova-say writes to a
  // terminal. terminal is the master side the test reads.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
    const auto host = speechd_->host();
    ::execl(KANTOVA_SAY_PATH, KANTOVA_SAY_PATH, "--host", host.c_str(), "--no-start", "-j", "1", "-f",
            "a.txt", "-f", "b.txt", "-f", "c.txt", "--out-dir", "out", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string seen;
  char buf[4096];
  // On Linux, a read of the master fails with EIO once the child's side is closed, which ends this
  // loop.
  for (ssize_t n; (n = ::read(terminal, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // With -j 1 the files run in order a, b, c. The bar must reach 2/3 after the invalid b.txt, and
  // end with 30 '#' at 3/3.
  EXPECT_NE(seen.find("] 1/3 a.txt"), std::string::npos) << seen;
  EXPECT_NE(seen.find("] 2/3 a.txt"), std::string::npos) << "a failed file moves the bar on too:\n" << seen;
  EXPECT_NE(seen.find("[" + std::string(30, '#') + "] 3/3 c.txt"), std::string::npos) << seen;
  // "\r\033[K" returns to the line's start and erases to its end, removing the bar before the
  // error text.
  EXPECT_NE(seen.find("\r\033[Kkantova-say: b.txt: not UTF-8"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\033[Kkantova-say: 2 of 3 files converted"), std::string::npos) << seen;
}

// --play hands the file to mpg123; the listening is the person's, so a stand-in player on PATH
// records what it was given.
TEST_F(SayTest, PlaysAndKeepsOnlyWhatWasAskedFor) {
  const auto bin = dir_.path() / "bin";
  const auto work = dir_.path() / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  // The script takes its last argument as the file, appends that file's byte count to played, and
  // exits with FAKE_PLAYER_EXIT, or 0 when that is unset. PATH puts bin first, so kantova-say
  // finds this script as mpg123.
  write(bin / "mpg123", "#!/bin/sh\nfor a; do f=$a; done\nwc -c < \"$f\" >> \"" +
                            (dir_.path() / "played").string() + "\"\nexit ${FAKE_PLAYER_EXIT:-0}\n");
  fs::permissions(bin / "mpg123", fs::perms::owner_all);
  const std::string path = "PATH=" + bin.string() + ":/usr/bin:/bin";
  // XDG_RUNTIME_DIR is dir_, and the name check after the first run expects only bin, work and
  // played in dir_.
  const std::string runtime = "XDG_RUNTIME_DIR=" + dir_.path().string();

  auto r = say(with_host({"--play", "你好"}), work, "", {path, runtime});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(names_in(work).empty()) << "played without -o: nothing kept";
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"bin", "work", "played"}))
      << "the played file is gone";
  // played holds wc's byte count, which must exceed 1000.
  EXPECT_GT(std::stoi(read_file(dir_.path() / "played")), 1000);

  r = say(with_host({"--play", "-o", "kept.mp3", "你好"}), work, "", {path, runtime});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(work), std::set<std::string>{"kept.mp3"});

  // A player exiting 1 makes the run fail with one error line, and no file is added to work.
  r = say(with_host({"--play", "你好"}), work, "", {path, runtime, "FAKE_PLAYER_EXIT=1"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r);
  EXPECT_EQ(names_in(work), std::set<std::string>{"kept.mp3"});
}

// The desktop hotkey case: the clipboard of a real (virtual) X display, read by xclip.
TEST_F(SayTest, ReadsTheClipboard) {
  if (std::system("command -v Xvfb >/dev/null && command -v xclip >/dev/null") != 0) {
    GTEST_SKIP() << "needs Xvfb and xclip";
  }
  // The display number, between 90 and 989, comes from the test's pid.
  const std::string display = ":" + std::to_string(90 + ::getpid() % 900);
  const pid_t xvfb = ::fork();
  if (xvfb == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string env = "DISPLAY=" + display;
  // xclip puts the text on the clipboard. Setting it is retried for up to 100 × 50 ms, that is 5
  // s, until Xvfb accepts connections.
  const std::string put =
      env + " sh -c 'printf %s 漢語 | xclip -selection clipboard -i 2>/dev/null' 2>/dev/null";
  bool put_ok = false;
  for (int i = 0; i < 100 && !put_ok; ++i) {
    put_ok = std::system(put.c_str()) == 0;
    if (!put_ok) std::this_thread::sleep_for(50ms);
  }
  // Xvfb is killed before the assertions, so an ASSERT that returns early cannot leave it running.
  SayRun r, none;
  if (put_ok) {
    r = say(with_host({"--clipboard", "-o", "c.mp3"}), dir_.path(), "", {env});
    // Nothing was put in what --selection reads, so this run must fail with one error line and
    // leave no s.mp3.
    none = say(with_host({"--selection", "-o", "s.mp3"}), dir_.path(), "", {env});
  }
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  ASSERT_TRUE(put_ok) << "could not set the clipboard";
  EXPECT_EQ(r.status, 0) << r.err;
  // The clipboard text is already Traditional, so it matches the service's file for the same
  // characters.
  EXPECT_EQ(read_file(dir_.path() / "c.mp3"), service_file(Language::mandarin, "漢語"));
  EXPECT_EQ(none.status, 1);
  expect_one_error_line(none);
  EXPECT_FALSE(fs::exists(dir_.path() / "s.mp3"));
}

TEST(TypedSubtitles, CuesGetBackTheTypedCharacters) {
  using kantova::protocol::subtitles_as_typed;
  struct Case {
    std::string srt, typed, sent, expected;
  };
  const std::string times = "1\n00:00:00,000 --> 00:00:01,000\n";
  const std::string times2 = "2\n00:00:01,000 --> 00:00:02,000\n";
  // Each case is the SRT the service returned, the text as typed, the text as sent, and the
  // expected SRT. The cue text is replaced by the typed characters at the matching places of the
  // sent text.
  const std::vector<Case> cases = {
      {times + "漢語。\n\n" + times2 + "發音。\n\n", "汉语。发音。", "漢語。發音。",
       times + "汉语。\n\n" + times2 + "发音。\n\n"},
      // Blanks and line breaks the service tidied away do not throw the places off.
      {times + "一,\n發 髮\n\n", "一,\r\n\n发\t发", "一,\r\n\n發\t髮", times + "一,\n发 发\n\n"},
      // Same characters twice: each cue takes the next one.
      {times + "後。\n\n" + times2 + "後。\n\n", "后。后。", "後。後。",
       times + "后。\n\n" + times2 + "后。\n\n"},
      // A mapping that changed the count of characters leaves the service's text.
      {times + "甲乙\n\n", "甲", "甲乙", times + "甲乙\n\n"},
      {"", "汉", "漢", ""},
  };
  // The last case shows that an empty SRT comes back empty.
  for (const auto& c : cases) EXPECT_EQ(subtitles_as_typed(c.srt, c.typed, c.sent), c.expected) << c.typed;
}

}  // namespace
