#pragma once
// Where kantova-say's text comes from, and the shape the service wants it in.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kantova::say {

struct TextError {
  std::string message;
};
using TextResult = std::variant<std::string, TextError>;

// A UTF-8 text file; a byte-order mark and the line breaks at its end are dropped, so a file
// holding a sentence asks for the same audio as the sentence typed in the window.
TextResult read_text_file(const std::filesystem::path& path);
TextResult read_standard_input();
// The clipboard, or the primary selection, through wl-paste, xclip or xsel, whichever runs.
TextResult read_clipboard(bool primary_selection);

// Checks what the service would refuse, so the message names the file: blank, not UTF-8, or
// over the service's 5000 characters.
std::optional<TextError> check_text(const std::string& utf8);

// The .txt files of a folder, sorted; the files given as they are.
std::vector<std::filesystem::path> expand_inputs(const std::vector<std::filesystem::path>& inputs);

// Simplified to Traditional, as the window sends it, so both share the service's cache.
class Traditional {
 public:
  Traditional();
  ~Traditional();
  std::string map(const std::string& utf8) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kantova::say
