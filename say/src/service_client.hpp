#pragma once
// kantova-say's side of the speech protocol: the same requests the window makes, and starting
// the local service when none answers.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "kantova/protocol.hpp"
#include "kantova/text.hpp"

namespace kantova::say {

struct Voice {
  kantova::Language language = kantova::Language::mandarin;
  int rate_percent = 100;
  int pitch_semitones = 0;
  int volume_percent = 100;
};

struct Spoken {
  std::string mp3;
  std::string srt;  // only when asked for
};

class ServiceClient {
 public:
  // `host` is host:port, as the window's address is written.
  explicit ServiceClient(std::string host);

  // True when something answers HTTP at the host.
  bool answers() const;

  // Starts `speechd` on the host's port when the host is this machine, and waits until it
  // answers. Returns why it could not. `started` hears the new process id.
  std::optional<std::string> start(const std::filesystem::path& speechd, std::chrono::seconds idle_exit,
                                   const std::function<void(int pid)>& started);

  // One text (already Traditional) to audio. Returns the reason on failure. Thread-safe.
  std::variant<Spoken, std::string> speak(const std::string& utf8_text, const Voice& voice,
                                          bool want_srt) const;

  const std::string& host() const { return host_; }

 private:
  std::string host_;
  std::string address_;
  int port_ = 80;
};

// kantova-speechd in the folder this program runs from, where the install puts both.
std::filesystem::path speechd_beside_this_program();

}  // namespace kantova::say
