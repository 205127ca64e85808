#pragma once
// A person's own readings: "word<TAB>readings" per line, '#' comments. Read again whenever the
// file changes; a bad line is skipped and logged.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kantova::readings {

class UserDictionary {
 public:
  using Log = std::function<void(const std::string&)>;
  struct Entries : std::map<std::string, std::vector<std::string>, std::less<>> {
    std::size_t longest_word_chars = 0;
  };
  // cantonese: syllables are Jyutping (tones 1-6) rather than pinyin (tones 1-5).
  UserDictionary(std::filesystem::path file, bool cantonese, Log log);

  // The entries as the file now stands (re-read when its size or time changed).
  std::shared_ptr<const Entries> current();
  const std::filesystem::path& file() const { return file_; }

  static bool valid_syllable(std::string_view s, bool cantonese);

 private:
  std::filesystem::path file_;
  bool cantonese_;
  Log log_;
  std::mutex mutex_;
  std::shared_ptr<const Entries> entries_;
  std::filesystem::file_time_type seen_time_{};
  std::uintmax_t seen_size_ = static_cast<std::uintmax_t>(-1);
  bool seen_exists_ = false;
};

}  // namespace kantova::readings
