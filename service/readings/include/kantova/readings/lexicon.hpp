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

  // The weights the context model keeps under key (see context_model.hpp), or nothing.
  std::optional<std::string_view> find_context(std::string_view key) const;
  std::size_t context_entries() const;

  // Changes whenever the file's content does; part of the name of audio made with it.
  std::uint64_t digest() const { return digest_; }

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
  Table tables_[3];
  std::uint64_t digest_ = 0;

  const unsigned char* lookup(const Table& table, std::string_view key) const;
};

}  // namespace kantova::readings
