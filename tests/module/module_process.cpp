/*
 * Runs a speech module program as a child process and speaks its line protocol over two pipes.
 * send writes to the child's stdin, and read collects stdout lines into a Message until a line
 * whose fourth character is a space. buffer_ keeps the bytes read past the last returned line from
 * one call to the next. start_up performs the INIT, AUDIO and SET handshake; speak then sends a
 * command with its dot-terminated data, and collect gathers audio and events until an end code.
 * The destructor kills and reaps the child unless wait_exit has already seen it exit.
 */
#include "module_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace kantova::testing {

ModuleProcess::ModuleProcess(const std::string& program, const std::string& config) {
  // With SIGPIPE ignored, writing to a dead child makes write fail instead of killing the test
  // process, and send then gives up.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the executed program; the copies made by dup2
  // lack the flag, so stdin and stdout survive exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execl(program.c_str(), program.c_str(), config.c_str(), static_cast<char*>(nullptr));
    // 127 is the exit status when exec fails.
    _exit(127);
  }
  // Closing the unused ends lets the child see end of input when to_child_ closes, and makes reads
  // here return 0 once the child exits.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

ModuleProcess::~ModuleProcess() {
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ModuleProcess::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = write(to_child_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;  // the module is gone; read() tells the test
    done += static_cast<std::size_t>(n);
  }
}

void ModuleProcess::close_input() {
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
}

// Makes one poll bounded by the remaining time and one read of up to 64 KiB, and returns false on
// timeout, end of file or error.
bool ModuleProcess::fill(std::chrono::steady_clock::time_point until) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{from_child_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const auto n = ::read(from_child_, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> ModuleProcess::line(std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto nl = buffer_.find('\n');
    // The newline is stripped; a final fragment that lacks a newline is never returned.
    if (nl != std::string::npos) {
      auto out = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return out;
    }
    if (!fill(until)) return std::nullopt;
  }
}

// One deadline covers the whole reply. E.g. "705-bits=16" carries on to the next line, while "203
// OK" gives code 203 and ends the message.
std::optional<ModuleProcess::Message> ModuleProcess::read(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  Message m;
  // Samples are kept only while the format seen earlier in this message is 16-bit mono, counting
  // two bytes per sample and dropping an odd trailing byte.
  int bits = 16, channels = 1;
  for (;;) {
    auto l = line(until);
    if (!l || l->size() < 4) return std::nullopt;
    m.code = std::stoi(l->substr(0, 3));
    const bool last = (*l)[3] == ' ';
    std::string body = l->substr(4);
    if (m.code == 705 && body.starts_with("AUDIO") && body.size() > 5 && body[5] == '\0') {
      // HDLC-style escapes: 0x7d, then the byte with bit 5 flipped.
      std::string raw;
      // The escaped bytes start after "AUDIO" and its NUL; e.g. 0x7d 0x5d yields 0x7d.
      for (std::size_t i = 6; i < body.size(); ++i) {
        if (body[i] == 0x7d && i + 1 < body.size())
          raw.push_back(static_cast<char>(body[++i] ^ 0x20));
        else
          raw.push_back(body[i]);
      }
      if (bits == 16 && channels == 1) {
        const auto old = m.samples.size();
        m.samples.resize(old + raw.size() / 2);
        std::memcpy(m.samples.data() + old, raw.data(), raw.size() / 2 * 2);
      }
      // The binary payload is replaced, so lines hold only the word.
      body = "AUDIO";
    } else if (m.code == 705) {
      if (body.starts_with("sample_rate=")) m.sample_rate = std::stoi(body.substr(12));
      if (body.starts_with("bits=")) bits = std::stoi(body.substr(5));
      if (body.starts_with("num_channels=")) channels = std::stoi(body.substr(13));
    }
    m.lines.push_back(body);
    if (last) return m;
  }
}

// Each step must bring its expected code in turn; the first mismatch or timeout returns false.
bool ModuleProcess::start_up(const std::string& settings) {
  send("INIT\n");
  auto r = read();
  if (!r || r->code != 299) return false;
  send("AUDIO\naudio_output_method=server\n.\n");
  if (auto a = read(); !a || a->code != 207) return false;
  if (auto a = read(); !a || a->code != 203) return false;
  send("SET\n" + settings + ".\n");
  if (auto a = read(); !a || a->code != 203) return false;
  auto s = read();
  return s && s->code == 203;
}

std::vector<std::string> ModuleProcess::Speech::marks() const {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.code == 700 && !e.lines.empty()) out.push_back(e.lines.front());
  }
  return out;
}

// 705 messages only add samples and are not kept as events. A timeout returns what was gathered so
// far, with end left unset.
ModuleProcess::Speech ModuleProcess::collect(std::chrono::milliseconds wait) {
  Speech speech;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto m = read(left);
    if (!m) return speech;
    if (m->code == 705) {
      speech.samples.insert(speech.samples.end(), m->samples.begin(), m->samples.end());
      speech.sample_rate = m->sample_rate;
      continue;
    }
    speech.events.push_back(*m);
    if (m->code == 702 || m->code == 703 || m->code == 704) {
      speech.end = m->code;
      return speech;
    }
  }
}

std::optional<ModuleProcess::Message> ModuleProcess::speak(const std::string& data,
                                                           const std::string& command) {
  send(command + "\n");
  auto r = read();
  // A reply other than 202 is returned as it is, and no data is sent.
  if (!r || r->code != 202) return r;
  // Lines that start with a dot get a second one, as the server sends them.
  std::string escaped;
  std::size_t from = 0;
  // Because from may equal size, data ending in a newline sends one extra empty line, e.g. "a\n"
  // goes out as "a\n\n" before ".\n".
  while (from <= data.size()) {
    auto nl = data.find('\n', from);
    if (nl == std::string::npos) nl = data.size();
    const auto l = data.substr(from, nl - from);
    escaped += (l.starts_with('.') ? "." : "") + l + "\n";
    from = nl + 1;
  }
  send(escaped + ".\n");
  return read();
}

int ModuleProcess::wait_exit(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Polls every 10 ms without blocking. It returns the exit status, or -1 if a signal ended the
    // child or time ran out; setting exited_ stops the destructor from killing a reaped pid.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace kantova::testing
