/*
 * Helpers that run the kantova-speechd binary as a child process and talk to it. Speechd forks the
 * binary on port 0 and reads its stdout through a pipe until the ready line reports the port it
 * chose. Its stderr goes to a log file beside the data directory, and the destructor kills and
 * reaps the child unless stop already reaped it. TempDir gives each test a fresh directory that is
 * removed on destruction. run_speechd_expecting_exit runs the binary to completion, and raw_http
 * with status_of sends hand-written requests over a loopback socket.
 */
#include "service_process.hpp"

#include <kantova/protocol.hpp>
#include <kantova/text.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kantova::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kantova-svc-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern must be a writable buffer, and afterwards it
  // holds the created path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

// argv is built before fork and points into args, which stay alive past the exec. The child only
// calls dup2, execv and _exit, and exits 127 if the exec fails.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd, int stderr_fd) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(stdout_fd, STDOUT_FILENO);
    ::dup2(stderr_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for a child without blocking forever; -1 on time-out.
int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls every 5 ms. A normal exit gives its exit code, and death by a signal gives 128 plus the
  // signal number, so SIGTERM (15) gives 143.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// Puts the binary path, fixed at build time, in front as argv[0].
std::vector<std::string> speechd_argv(std::vector<std::string> args) {
  args.insert(args.begin(), KANTOVA_SPEECHD_PATH);
  return args;
}

}  // namespace

Speechd::Speechd(fs::path data_dir, std::vector<std::string> extra_args) {
  // sizeof of the literal counts its terminator, so an empty path would give 1 and fail the build.
  static_assert(sizeof(KANTOVA_SPEECHD_PATH) > 1);
  // The log sits beside the data directory, not inside it: a data directory "/t/data" logs to
  // "/t/data.log".
  log_path_ = data_dir.string() + ".log";
  int out[2];
  // Both pipe ends are close-on-exec. dup2 clears that flag on the copies, so only stdout and
  // stderr survive into the child.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int err = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<std::string> args{"--port", "0", "--data-dir", data_dir.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = spawn(speechd_argv(args), out[1], err);
  ::close(out[1]);
  ::close(err);

  // The ready line may arrive in pieces, so stdout is gathered until the pattern matches, with the
  // whole wait bounded by 20 s.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  static const std::regex ready(R"(listening on http://127\.0\.0\.1:(\d+)\n)");
  std::smatch m;
  while (!std::regex_search(seen, m, ready)) {
    pollfd pfd{out[0], POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    char buf[256];
    ssize_t n = 0;
    // A time-out, a poll failure, or end of file because the child exited all kill the child and
    // throw with what it printed plus its log.
    if (left <= 0 || ::poll(&pfd, 1, left) <= 0 || (n = ::read(out[0], buf, sizeof buf)) <= 0) {
      ::close(out[0]);
      kill_hard();
      throw std::runtime_error("kantova-speechd did not start: " + seen + log());
    }
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // Nothing more is printed on stdout; closing keeps no pipe around for the child.
  ::close(out[0]);
  port_ = std::stoi(m[1].str());
}

Speechd::~Speechd() {
  if (pid_ > 0) kill_hard();
}

std::string Speechd::log() const { return read_file(log_path_); }

// Returns wait_for's status, or -1 if the child was already reaped or did not end in time. pid_ is
// cleared only once the child is reaped, so the destructor still kills one that outlived the
// time-out.
int Speechd::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  const int status = wait_for(pid_, timeout);
  if (status >= 0) pid_ = -1;
  return status;
}

void Speechd::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The number after "VmRSS:" is parsed by stol, which skips the leading blanks. A missing process
// or a missing line gives -1.
long Speechd::rss_kib() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Output and errors share one log. A child still running at the time-out is killed and reaped, and
// the status returned stays -1.
RunResult run_speechd_expecting_exit(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  TempDir tmp;
  const auto log = tmp.path() / "out.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const pid_t pid = spawn(speechd_argv(std::move(args)), fd, fd);
  ::close(fd);
  int status = wait_for(pid, timeout);
  if (status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return {status, read_file(log)};
}

std::string encode_like_client(std::string_view utf8) { return text::percent_encode(utf8); }

// The number is cast straight to kantova::Language, so callers pass its numeric value, as the
// tests pass 1 and 2.
std::string speech_body(int language, std::string_view encoded_text) {
  return protocol::speech_form_body(static_cast<kantova::Language>(language), encoded_text);
}

// Repeats the verse until the byte length reaches chars * 3, since these characters take three
// bytes each in UTF-8. The numbered heading keeps texts with different n distinct.
std::string prose(int chars, int n) {
  const std::string base =
      "春眠不覺曉，處處聞啼鳥。夜來風雨聲，花落知多少。白日依山盡，黃河入海流。欲窮千里目，更上一層樓。";
  std::string text = "第" + std::to_string(n) + "篇。";
  while (text.size() < static_cast<std::size_t>(chars) * 3) text += base;
  return text;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string raw_http(int port, std::string_view request, std::chrono::milliseconds timeout) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  // One deadline covers both sending and reading.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string_view rest = request;
  while (!rest.empty()) {
    const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and hang up before reading everything
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // No half-close: the server takes it for a client that has gone and does not answer.
  std::string reply;
  // Reads until the server closes the connection, an error occurs, or the deadline passes, and
  // returns whatever arrived, which may be empty.
  for (;;) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, left) <= 0) break;
    char buf[65536];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// In "HTTP/1.1 404 Not Found" the code sits at offsets 9–11. Replies shorter than 12 bytes, or
// ones not starting with "HTTP/", give -1.
int status_of(std::string_view raw_reply) {
  if (raw_reply.size() < 12 || raw_reply.substr(0, 5) != "HTTP/") return -1;
  return std::atoi(std::string(raw_reply.substr(9, 3)).c_str());
}

}  // namespace kantova::testing
