#pragma once
// Output files that appear whole or not at all.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kantova::say {

struct OutputFile {
  std::filesystem::path path;
  std::string_view bytes;
};

// Writes every file under a temporary name in its own folder, flushes, then renames them all.
// On failure nothing new is left behind (a rename already done is undone only for new names,
// never by deleting what was there before). Returns the reason on failure.
std::optional<std::string> write_all_or_nothing(const std::vector<OutputFile>& files);

// "<yyyyMMddHHmmss>.mp3" in `dir` at local time, with "-2", "-3"... when that name is taken, so
// two runs in the same second keep both.
std::filesystem::path date_time_name(const std::filesystem::path& dir);

}  // namespace kantova::say
