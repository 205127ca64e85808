#pragma once
// The command line of kantova-say, checked before anything is done.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kantova/protocol.hpp"

namespace kantova::say {

enum class Source { text, standard_input, files, clipboard, selection };

struct Options {
  kantova::Language language = kantova::Language::mandarin;
  int rate_percent = 100;
  int pitch_semitones = 0;
  int volume_percent = 100;

  Source source = Source::text;
  std::string text;                           // Source::text
  std::vector<std::filesystem::path> inputs;  // Source::files: files and folders as given

  std::optional<std::filesystem::path> output;    // -o
  bool srt = false;                               // --srt
  std::optional<std::filesystem::path> srt_path;  // --srt FILE
  std::optional<std::filesystem::path> out_dir;   // --out-dir
  bool play = false;
  int jobs = 2;

  std::string host;  // host:port of the service
  bool start_service = true;
  std::chrono::seconds idle_exit = protocol::speechd_idle_exit;  // of a service started here

  // Several files, a folder, or --out-dir: one output per input.
  bool batch() const;
};

struct ParseResult {
  std::optional<Options> options;  // nothing: exit with `exit_code` after printing `message`
  int exit_code = 0;
  std::string message;  // the error line, or the help text
};

ParseResult parse_options(int argc, const char* const* argv, std::string default_host);

std::string help_text();

}  // namespace kantova::say
