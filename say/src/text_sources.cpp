/*
 * Gets kantova-say's text from a file, standard input or the clipboard, and prepares it for the
 * service. Every reader stops at a raw byte cap and passes its result through tidy, which drops a
 * leading byte-order mark and trailing line breaks. check_text then applies the service's rules,
 * counting characters rather than bytes. Clipboard tools run as child processes through output_of.
 * expand_inputs turns folders into sorted .txt lists, and Traditional wraps OpenCC's
 * Simplified-to-Traditional conversion, falling back to the text unchanged.
 */
#include "text_sources.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <opencc/SimpleConverter.hpp>
#include <sstream>

#include "kantova/utf8.hpp"

namespace kantova::say {

namespace fs = std::filesystem;

namespace {

// The limit check_text enforces, counted with utf8::length; the byte cap below only bounds
// reading.
constexpr std::size_t max_chars = 5000;
// Anything bigger is not a text someone means to hear; stop reading rather than fill memory.
constexpr std::size_t max_read_bytes = 4 * 1024 * 1024;

// For example, "你好\r\n\n" becomes "你好". Spaces, and breaks anywhere but the end, are kept.
std::string tidy(std::string s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.erase(0, 3);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs a program and returns its standard output, or nothing when it cannot run or fails.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  // The child's standard output goes to the pipe and its standard error to /dev/null, so a tool's
  // complaints stay off the terminal.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  // On a failed fork both pipe ends are closed so no descriptor leaks.
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // Signals this program takes on a thread of its own are the child's to act on.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[8192];
  // The pipe is drained to the end even past the cap, so the child never blocks on a full pipe.
  // Appending stops only once the cap is reached, so the output can end up to one buffer past it,
  // and a caller's size > cap check still catches it.
  for (;;) {
    const auto n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < max_read_bytes) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // The child is always reaped. Exiting non-zero or by a signal, including 127 from a failed exec,
  // gives nothing.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Empty PATH entries are skipped, and a program counts only if its file is executable.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// Checked first, so a folder gets its own message rather than a failed read.
TextResult read_text_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return TextError{path.string() + ": is a folder"};
  std::ifstream in(path, std::ios::binary);
  if (!in) return TextError{path.string() + ": cannot open (" + std::string(std::strerror(errno)) + ")"};
  std::string text;
  // Reading at most one byte past the cap shows whether the file is larger without reading all of
  // it. A short read sets only eof and fail, not bad.
  text.resize(max_read_bytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return TextError{path.string() + ": cannot read"};
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_read_bytes) return TextError{path.string() + ": over 5000 characters"};
  return tidy(std::move(text));
}

TextResult read_standard_input() {
  std::string text;
  char buf[8192];
  for (;;) {
    // Standard input is read raw from descriptor 0, retrying on EINTR and stopping as soon as the
    // cap is passed.
    const auto n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return TextError{"cannot read standard input"};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_read_bytes) return TextError{"standard input: over 5000 characters"};
  }
  return tidy(std::move(text));
}

TextResult read_clipboard(bool primary) {
  // xclip and xsel read X11; under Wayland wl-paste, where X11 programs may see nothing.
  std::vector<std::vector<std::string>> tools;
  const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr;
  const bool x11 = std::getenv("DISPLAY") != nullptr;
  // wl-paste comes first under Wayland; with both sessions present, the X11 tools are tried after
  // it.
  if (wayland)
    tools.push_back(primary ? std::vector<std::string>{"wl-paste", "--no-newline", "--primary"}
                            : std::vector<std::string>{"wl-paste", "--no-newline"});
  if (x11) {
    tools.push_back({"xclip", "-o", "-selection", primary ? "primary" : "clipboard"});
    tools.push_back({"xsel", "--output", primary ? "--primary" : "--clipboard"});
  }
  if (!wayland && !x11)
    return TextError{"no desktop session to read the clipboard from (DISPLAY is not set)"};
  bool any_tool = false;
  // The first tool on PATH that exits with status 0 supplies the text, even if empty; check_text
  // reports an empty text later.
  for (const auto& tool : tools) {
    if (!on_path(tool[0])) continue;
    any_tool = true;
    if (auto out = output_of(tool)) {
      if (out->size() > max_read_bytes) return TextError{"the clipboard holds over 5000 characters"};
      return tidy(std::move(*out));
    }
  }
  if (!any_tool) return TextError{"cannot read the clipboard: install xclip, xsel or wl-clipboard"};
  // Reached when tools were found but none succeeded.
  return TextError{primary ? "nothing is selected" : "the clipboard holds no text"};
}

std::optional<TextError> check_text(const std::string& utf8) {
  // Validity is checked first, so the character count only ever sees valid UTF-8.
  if (!utf8::is_valid(utf8)) return TextError{"not UTF-8 text"};
  // Blank means only ASCII space and tab through carriage return: "\n \t" is blank, but a
  // full-width space is not.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); })) {
    return TextError{"no text to speak"};
  }
  if (utf8::length(utf8) > max_chars) {
    return TextError{"over 5000 characters (" + std::to_string(utf8::length(utf8)) +
                     "); split it into smaller files"};
  }
  return std::nullopt;
}

std::vector<fs::path> expand_inputs(const std::vector<fs::path>& inputs) {
  std::vector<fs::path> out;
  for (const auto& input : inputs) {
    std::error_code ec;
    // Anything not a folder, even a missing path, passes through, so the reader later reports the
    // error under that path's name.
    if (!fs::is_directory(input, ec)) {
      out.push_back(input);
      continue;
    }
    std::vector<fs::path> found;
    // Only direct entries are taken, with extension exactly ".txt": "a.TXT" is skipped. If the
    // folder cannot be listed, it adds nothing.
    for (const auto& entry : fs::directory_iterator(input, ec)) {
      std::error_code ec2;
      if (entry.path().extension() == ".txt" && entry.is_regular_file(ec2)) found.push_back(entry.path());
    }
    // Each folder's files are sorted on their own, and folders keep the order they were given in.
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// Keeps the OpenCC header out of text_sources.hpp.
struct Traditional::Impl {
  std::unique_ptr<opencc::SimpleConverter> converter;
};

Traditional::Traditional() : impl_(std::make_unique<Impl>()) {
  try {
    // If this throws, the converter stays null and map returns its input unchanged.
    impl_->converter = std::make_unique<opencc::SimpleConverter>("s2t.json");
  } catch (const std::exception&) {
    // As the window does: without OpenCC's data the text goes as typed.
  }
}

Traditional::~Traditional() = default;

std::string Traditional::map(const std::string& utf8) const {
  // Empty text is returned as is without calling the converter; a conversion that throws also
  // returns the input.
  if (!impl_->converter || utf8.empty()) return utf8;
  try {
    return impl_->converter->Convert(utf8);
  } catch (const std::exception&) {
    return utf8;
  }
}

}  // namespace kantova::say
