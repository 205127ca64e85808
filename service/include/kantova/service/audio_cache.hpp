#pragma once
// Content-addressed MP3 files in one folder, capped in size, least recently used dropped first.
//
// A file only ever appears under its final name complete: it is written to a hidden temporary
// name, flushed to disk, then renamed. Temporary files left by a killed process are removed
// when the cache opens. The folder is locked for the life of the cache, so two services never
// share it.
//
// When the disk is full, older audio is dropped to make room; when that is not enough, the new
// audio is kept in memory only (the newest up to a bound) and served from there, so a path once
// handed out still plays. The log says which.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "kantova/service/form.hpp"
#include "kantova/service/log.hpp"
#include "kantova/service/unique_fd.hpp"

namespace kantova::service {

class AudioCache {
 public:
  // Creates the folder if needed. Throws std::runtime_error when it cannot be created or
  // locked (another service holds it).
  // The log hears of files dropped or kept in memory for want of disk space.
  AudioCache(std::filesystem::path dir, std::uint64_t max_bytes, Log log = {});
  ~AudioCache();
  AudioCache(const AudioCache&) = delete;
  AudioCache& operator=(const AudioCache&) = delete;

  // 64 lower-case hex digits; the voice is part of it so languages never share a file.
  // Prosody other than the default is part of it; the default leaves keys as they always were.
  // readings_version names the readings data and front-end, so audio read before a readings fix
  // is not served after it.
  static std::string key_for(Language language, std::string_view text, const Prosody& prosody = {},
                             std::string_view readings_version = {});
  static std::string file_name_for(std::string_view key) {
    return std::string(key).append(protocol::audio_extension);
  }
  static std::string subtitles_name_for(std::string_view key) {
    return std::string(key).append(protocol::subtitles_extension);
  }
  static std::string timings_name_for(std::string_view key) {
    return std::string(key).append(protocol::timings_extension);
  }
  // True only for names this cache creates ("<key>.mp3").
  static bool is_audio_file_name(std::string_view name);

  // True when a complete file for the key is on disk, with its subtitles and timings; counts as
  // a use.
  bool contains(const std::string& key);

  // Writes atomically and then drops the least recently used files past the cap (never the one
  // just stored). The subtitles and timings land first, so an audio file on disk always has
  // them. When the disk is full, older files are dropped until it fits; when it cannot be
  // written at all, it is kept in memory instead. Throws std::system_error only when even
  // that fails.
  void store(const std::string& key, std::string_view bytes, std::string_view subtitles = {},
             std::string_view timings = {});
  // The same for audio that arrives in pieces, written in order.
  void store(const std::string& key, std::span<const std::string_view> parts, std::string_view subtitles = {},
             std::string_view timings = {});

  // An open descriptor of the regular file for a name from is_audio_file_name(), never through
  // a link (or of the audio kept in memory under that name), and its size; none when there is
  // none. Counts as a use.
  UniqueFd open_audio(std::string_view file_name, std::uint64_t& size);

  // The whole file for a name from is_audio_file_name(), or nothing.
  std::optional<std::string> read(std::string_view file_name);
  // The subtitles stored with an audio file, by the audio's name with ".srt" for ".mp3".
  std::optional<std::string> read_subtitles(std::string_view srt_name);
  // The sentence timings stored with it, by the audio's name with ".json" for ".mp3".
  std::optional<std::string> read_timings(std::string_view json_name);

  const std::filesystem::path& dir() const { return dir_; }
  // Of the files on disk.
  std::uint64_t size_bytes() const;
  std::size_t file_count() const;

 private:
  using Clock = std::chrono::system_clock;
  struct Entry {
    std::uint64_t size;
    std::list<std::string>::iterator lru_pos;
    Clock::time_point stamped;  // last time the file's mtime was set
  };

  void load_existing();
  void touch_locked(const std::string& key, Entry& entry);
  void forget_locked(const std::string& key);
  void evict_locked(const std::string& keep);
  void write_atomically(const std::string& key, const std::filesystem::path& final_path,
                        std::span<const std::string_view> parts);
  // The audio and its companions, all or none; the error when not.
  std::optional<std::system_error> write_entry(const std::string& key,
                                               std::span<const std::string_view> parts,
                                               std::string_view subtitles, std::string_view timings);
  // Drops least recently used files other than keep until about `bytes` more would fit on the
  // disk, at least one; returns how many were dropped and their bytes.
  std::pair<std::size_t, std::uint64_t> make_room(const std::string& keep, std::uint64_t bytes);
  void hold(const std::string& key, std::span<const std::string_view> parts, std::string_view subtitles,
            std::string_view timings);
  void log(const std::string& line) const {
    if (log_) log_(line);
  }
  std::optional<std::string> read_whole(const std::filesystem::path& path);
  std::optional<std::string> read_companion(std::string_view name, std::string_view ext);

  std::filesystem::path dir_;
  std::uint64_t max_bytes_;
  int lock_fd_ = -1;
  std::uint64_t temp_counter_ = 0;

  mutable std::mutex mutex_;
  std::list<std::string> lru_;  // front: most recently used
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t total_bytes_ = 0;

  struct Held {
    UniqueFd memory;  // an anonymous memory file with the MP3
    std::uint64_t size;
    std::string subtitles;
    std::string timings;
  };
  std::list<std::string> held_order_;  // front: newest
  std::unordered_map<std::string, Held> held_;
  std::uint64_t held_bytes_ = 0;
  Log log_;
};

}  // namespace kantova::service
