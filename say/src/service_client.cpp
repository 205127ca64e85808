/*
 * Talks HTTP to the Kantova speech service and can start a local one. The constructor splits the
 * host string into address and port once; every call after that builds its own httplib::Client
 * from them, so calls share no connection. answers() is a short probe; start() forks and execs
 * kantova-speechd detached from the terminal, then polls answers() until it replies, exits or
 * times out. speak() posts the text, reads an audio path from the reply body, then fetches the MP3
 * and, if asked, the subtitles beside it.
 */
#include "service_client.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

namespace kantova::say {

namespace fs = std::filesystem;

namespace {

// A 5000-character text takes espeak-ng and LAME a few seconds; a busy service queues it.
constexpr int reply_timeout_s = 120;
// Also the "20 seconds" in start's timeout message.
constexpr auto start_timeout = std::chrono::seconds(20);

// Keeps an error body (possibly a whole page) to one line of at most 200 characters plus "...".
std::string first_line(const std::string& body) {
  auto line = body.substr(0, body.find('\n'));
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  return line;
}

}  // namespace

// Examples: "[::1]:8080" gives port 8080 and address "::1"; "[::1]" has its last colon inside the
// brackets, so the port stays 80. "localhost:abc" or a port of 0 fails the number check, leaving
// the whole string as the address and port 80.
ServiceClient::ServiceClient(std::string host) : host_(std::move(host)) {
  address_ = host_;
  // "[::1]:port", "host:port" or "host".
  const auto colon = host_.rfind(':');
  if (colon != std::string::npos && host_.find(']', colon) == std::string::npos) {
    int port = 0;
    const auto digits = std::string_view(host_).substr(colon + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ptr ==
            digits.data() + digits.size() &&
        port > 0 && port < 65536) {
      port_ = port;
      address_ = host_.substr(0, colon);
    }
  }
  if (address_.size() > 2 && address_.front() == '[' && address_.back() == ']') {
    address_ = address_.substr(1, address_.size() - 2);
  }
}

// Any reply, whatever its status, counts as an answer. Short timeouts keep start's 100 ms polling
// loop moving.
bool ServiceClient::answers() const {
  httplib::Client c(address_, port_);
  c.set_connection_timeout(1, 0);
  c.set_read_timeout(3, 0);
  return static_cast<bool>(c.Get(std::string(protocol::version_path)));
}

std::optional<std::string> ServiceClient::start(const fs::path& speechd, std::chrono::seconds idle_exit,
                                                const std::function<void(int)>& started) {
  // Only a loopback address is started here, since the child binds to that address.
  if (address_ != "127.0.0.1" && address_ != "localhost" && address_ != "::1") {
    return "no speech service answers at " + host_ + " (only one on this machine is started)";
  }
  if (::access(speechd.c_str(), X_OK) != 0) {
    return "no speech service answers at " + host_ + ", and there is no kantova-speechd at " +
           speechd.string();
  }
  const std::string port = std::to_string(port_);
  // "localhost" is bound as 127.0.0.1.
  const std::string bind = address_ == "localhost" ? "127.0.0.1" : address_;
  // Made before the fork: the child only execs.
  std::vector<std::string> arguments = protocol::speechd_arguments(bind, port_, idle_exit);
  // execv takes char* and argv[0] is the program's own path; the strings live in this frame, which
  // the child inherits.
  std::vector<char*> argv{const_cast<char*>(speechd.c_str())};
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "cannot start kantova-speechd: " + std::string(std::strerror(errno));
  if (pid == 0) {
    // Signals this program takes on a thread of its own are the child's to act on.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Its own session, so the terminal's Ctrl-C and hang-up do not take it down with us.
    ::setsid();
    // The service's output goes to /dev/null so it does not write over this program's terminal.
    if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(speechd.c_str(), argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (answers()) {
      if (started) started(pid);
      return std::nullopt;
    }
    int status = 0;
    // WNOHANG reaps the child only if it has ended. An exec failure shows as status 127 and a
    // signal as 128 plus its number.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Another kantova-say may have started one on the same port a moment earlier.
      if (answers()) return std::nullopt;
      return "kantova-speechd did not start (exit status " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + "); run " +
             speechd.string() + " --port " + port + " to see why";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGTERM);
  // After the deadline the child gets SIGTERM.
  return "kantova-speechd did not answer within 20 seconds";
}

std::variant<Spoken, std::string> ServiceClient::speak(const std::string& utf8_text, const Voice& voice,
                                                       bool want_srt) const {
  httplib::Client c(address_, port_);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(reply_timeout_s, 0);
  c.set_write_timeout(30, 0);
  // The text is percent-encoded into the form body, with the voice's prosody fields added.
  const auto body = protocol::speech_form_body(voice.language, text::percent_encode(utf8_text)) +
                    protocol::prosody_fields(voice.rate_percent, voice.pitch_semitones, voice.volume_percent);
  auto reply = c.Post(std::string(protocol::speech_path), body, std::string(protocol::form_content_type));
  if (!reply)
    return "the speech service at " + host_ + " did not answer (" + httplib::to_string(reply.error()) + ")";
  if (reply->status != 200) {
    return "the speech service refused the text: " + first_line(reply->body) + " (HTTP " +
           std::to_string(reply->status) + ")";
  }
  const std::string& path = reply->body;
  // The reply body is a path the service hands back; it must be non-empty, bounded, end in the
  // audio extension and hold no "..", before it is prefixed and fetched.
  if (path.empty() || path.size() > protocol::max_reply_bytes || !path.ends_with(protocol::audio_extension) ||
      path.find("..") != std::string::npos) {
    return "the speech service gave no audio name";
  }
  const std::string audio_path = std::string(protocol::tool_prefix) + path;
  auto audio = c.Get(audio_path);
  if (!audio || audio->status != 200 || audio->body.empty())
    return "could not fetch the audio from the service";
  Spoken out{std::move(audio->body), {}};
  if (want_srt) {
    // The subtitles sit beside the audio under the subtitles extension; if they cannot be fetched,
    // the whole call fails even though the audio arrived.
    auto srt = c.Get(protocol::beside_audio(audio_path, protocol::subtitles_extension));
    if (!srt || srt->status != 200) return "could not fetch the subtitles from the service";
    out.srt = std::move(srt->body);
  }
  return out;
}

// /proc/self/exe names this program's file on Linux; if it cannot be read, the bare program name
// is returned.
fs::path speechd_beside_this_program() {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string(protocol::speechd_program);
  return self.parent_path() / protocol::speechd_program;
}

}  // namespace kantova::say
