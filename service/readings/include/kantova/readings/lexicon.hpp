#pragma once
// The compiled readings file, mapped read-only: word -> readings and cost, per language.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kantova/language.hpp"

namespace kantova::readings {

using kantova::Language;

class Lexicon {
 public:
  // Throws std::runtime_error when the file is missing, short or not a readings file.
  explicit Lexicon(const std::filesystem::path& path);
  ~Lexicon();
  Lexicon(const Lexicon&) = delete;
  Lexicon& operator=(const Lexicon&) = delete;

  struct Hit {
    double cost;                // -ln(probability) of the word
    std::string_view readings;  // space-separated syllables, one per character
  };
  std::optional<Hit> find(Language language, std::string_view word) const;
  std::size_t max_word_chars(Language language) const;
  std::size_t entries(Language language) const;

  // Where the service looks for the file: beside the program, then in the installed share folder.
  static std::filesystem::path default_path();

 private:
  struct Table {
    std::uint32_t count = 0;
    std::uint32_t index = 0;
    std::uint32_t max_chars = 1;
  };
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  Table tables_[2];
};

}  // namespace kantova::readings
