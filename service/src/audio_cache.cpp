/*
 * Keeps synthesized audio on disk under a 64-character lowercase hex SHA-256 key, with a subtitles
 * file and a timings file beside each, within a byte cap enforced least recently used first. The
 * constructor creates and probes the folder and takes an exclusive flock so that one process owns
 * it. load_existing then rebuilds the LRU order from modification times. store writes each file
 * through a temporary name and a rename, removes older entries when the disk is full, and keeps
 * the audio in memory if writing still fails. Lookups and reads consult those in-memory entries
 * and the on-disk map under one mutex; methods ending in _locked expect that mutex held.
 */
#include "kantova/service/audio_cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kantova::service {

namespace fs = std::filesystem;

namespace {

// Bump when the audio for the same text would change (voice settings, encoder settings).
constexpr std::string_view key_version = "kantova-speechd/1 mp3 64k mono";

// Files are used again within this time without their modification time being rewritten.
constexpr auto restamp_after = std::chrono::minutes(1);

// Audio kept in memory for want of disk space, at most this or the cache's own cap, whichever
// is less; the newest is always kept, since a client was already given its path.
constexpr std::uint64_t max_held_bytes = 256ull * 1024 * 1024;

// Only these two codes, as throw_errno reports them, make store free space and retry; any other
// write error goes straight to the memory fallback.
bool out_of_space(const std::system_error& e) {
  return e.code().category() == std::generic_category() &&
         (e.code().value() == ENOSPC || e.code().value() == EDQUOT);
}

// errno is read when the exception is built, so callers that run close or unlink first must
// restore errno before calling.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Retries short writes and EINTR; on any other error it returns false and leaves errno for the
// caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only lowercase hex is accepted, matching key_for's output, so a name with uppercase letters is
// never taken for a cache file.
bool is_hex_key(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

AudioCache::AudioCache(fs::path dir, std::uint64_t max_bytes, Log log)
    : dir_(std::move(dir)), max_bytes_(max_bytes), log_(std::move(log)) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw std::runtime_error("cannot create " + dir_.string() + ": " + ec.message());
  // The folder is set to owner-only access; a failure here is ignored.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace, ec);

  const auto lock_path = dir_ / ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    throw std::runtime_error("cannot use " + dir_.string() + " as the audio folder: " + std::strerror(errno));
  }
  // Audio is only ever written later, on the first request: find out now, not then. A real
  // file is made (and dropped) because permission bits alone do not tell, e.g. for root.
  const auto probe = dir_ / (".probe." + std::to_string(::getpid()) + ".tmp");
  const int probe_fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (probe_fd < 0) {
    const int err = errno;
    ::close(lock_fd_);
    throw std::runtime_error("cannot write to the audio folder " + dir_.string() + ": " + std::strerror(err));
  }
  ::close(probe_fd);
  ::unlink(probe.c_str());
  // Non-blocking, so a second process fails at once instead of waiting; lock_fd_ stays open until
  // the destructor, which keeps the lock.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    throw std::runtime_error(dir_.string() + " is in use by another kantova-speechd");
  }
  load_existing();
}

AudioCache::~AudioCache() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The hashed material is the version string, the voice, the readings version if any, and prosody
// only when it is not the default, then the text after a newline; keys of plain requests therefore
// do not depend on prosody numbers.
std::string AudioCache::key_for(Language language, std::string_view text, const Prosody& prosody,
                                std::string_view readings_version) {
  std::string material(key_version);
  material += '\n';
  material += voice_of(language);
  if (!readings_version.empty()) {
    material += " readings=";
    material += readings_version;
  }
  if (!prosody.is_default()) {
    material += " rate=" + std::to_string(prosody.rate_percent) +
                " pitch=" + std::to_string(prosody.pitch_semitones) +
                " volume=" + std::to_string(prosody.volume_percent);
  }
  material += '\n';
  material += text;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(material.data(), material.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  key.reserve(digest_len * 2);
  // Each digest byte becomes two hex digits, high nibble first; e.g. 0x3c gives "3c", so SHA-256's
  // 32 bytes give the 64 characters is_hex_key expects.
  for (unsigned int i = 0; i < digest_len; ++i) {
    key.push_back(hex[digest[i] >> 4]);
    key.push_back(hex[digest[i] & 0xF]);
  }
  return key;
}

bool AudioCache::is_audio_file_name(std::string_view name) {
  constexpr std::string_view ext = protocol::audio_extension;
  return name.size() == 64 + ext.size() && name.substr(64) == ext && is_hex_key(name.substr(0, 64));
}

void AudioCache::load_existing() {
  struct Found {
    std::string key;
    std::uint64_t size;
    fs::file_time_type mtime;
  };
  std::vector<Found> found;
  for (const auto& item : fs::directory_iterator(dir_)) {
    const auto name = item.path().filename().string();
    std::error_code ec;
    // These names match what write_atomically creates, including the constructor's probe.
    if (name.starts_with('.') && name.ends_with(".tmp")) {
      // Left behind by a process killed while writing: never complete, never served.
      fs::remove(item.path(), ec);
      continue;
    }
    // find('.') == 64 requires the first dot to come right after a 64-character key.
    if ((name.ends_with(protocol::subtitles_extension) || name.ends_with(protocol::timings_extension)) &&
        name.find('.') == 64 && is_hex_key(name.substr(0, 64))) {
      // Subtitles and timings are counted with their audio; without it they are of no use.
      if (!fs::exists(dir_ / file_name_for(name.substr(0, 64)), ec)) fs::remove(item.path(), ec);
      continue;
    }
    // Only our own regular files count; a link or a FIFO put there is not audio.
    if (!is_audio_file_name(name) || !fs::is_regular_file(item.symlink_status(ec))) continue;
    auto size = item.file_size(ec);
    if (ec) continue;
    // An empty audio file cannot be served, so it is removed rather than counted.
    if (size == 0) {
      fs::remove(item.path(), ec);
      continue;
    }
    for (const auto& companion :
         {subtitles_name_for(name.substr(0, 64)), timings_name_for(name.substr(0, 64))}) {
      // Companion sizes are added to the entry so the cap covers all three files; a missing
      // companion adds nothing.
      if (const auto companion_size = fs::file_size(dir_ / companion, ec); !ec) size += companion_size;
      ec.clear();
    }
    found.push_back({name.substr(0, 64), size, item.last_write_time(ec)});
  }
  // Sorted oldest first; pushing each to the front leaves the newest at the front, the order
  // touch_locked keeps.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime < b.mtime; });

  std::lock_guard lock(mutex_);
  for (auto& f : found) {
    lru_.push_front(f.key);
    entries_[f.key] = Entry{f.size, lru_.begin(), Clock::now()};
    total_bytes_ += f.size;
  }
  // Trims to the cap, e.g. when the folder holds more than a lowered max_bytes_.
  evict_locked({});
}

// Moves the key to the front of lru_, and rewrites the file's times at most once per restamp_after
// for each entry.
void AudioCache::touch_locked(const std::string& key, Entry& entry) {
  lru_.splice(lru_.begin(), lru_, entry.lru_pos);
  const auto now = Clock::now();
  if (now - entry.stamped > restamp_after) {
    // Recency survives a restart through the file's modification time.
    const auto path = dir_ / file_name_for(key);
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    entry.stamped = now;
  }
}

// Does nothing for an unknown key, so callers may call it whether or not the key is stored.
void AudioCache::forget_locked(const std::string& key) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  total_bytes_ -= it->second.size;
  lru_.erase(it->second.lru_pos);
  entries_.erase(it);
}

bool AudioCache::contains(const std::string& key) {
  const auto path = dir_ / file_name_for(key);
  std::lock_guard lock(mutex_);
  // Audio kept in memory counts as present, even though no file exists for it.
  if (const auto held = held_.find(key); held != held_.end()) return true;
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const auto is_file = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // lstat does not follow links, so a symlink in place of any of the three files counts as
  // missing.
  if (!is_file(path) || !is_file(dir_ / subtitles_name_for(key)) || !is_file(dir_ / timings_name_for(key))) {
    // Removed behind our back, or made before subtitles or timings were kept: make it again
    // rather than hand out a dead path.
    forget_locked(key);
    return false;
  }
  touch_locked(key, it->second);
  return true;
}

// The temporary name starts with '.' and ends in ".tmp", so load_existing deletes leftovers; pid
// and serial keep names apart across threads and processes.
void AudioCache::write_atomically(const std::string& key, const fs::path& final_path,
                                  std::span<const std::string_view> parts) {
  std::uint64_t serial;
  {
    std::lock_guard lock(mutex_);
    serial = ++temp_counter_;
  }
  const auto temp_path =
      dir_ / ("." + key + "." + std::to_string(::getpid()) + "." + std::to_string(serial) + ".tmp");

  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("cannot create " + temp_path.string());
  // Flushed before the rename so that even a crash of the machine cannot leave a short file
  // under the final name.
  bool written = true;
  for (const auto part : parts) written = written && write_all(fd, part);
  if (!written || ::fdatasync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp_path.c_str());
    // close and unlink may overwrite errno, so the write error is put back for throw_errno.
    errno = err;
    throw_errno("cannot write " + temp_path.string());
  }
  // rename replaces any file already under the final name in one step, so readers see either the
  // old file or the complete new one.
  if (::close(fd) != 0 || ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    errno = err;
    throw_errno("cannot store " + final_path.string());
  }
}

void AudioCache::store(const std::string& key, std::string_view bytes, std::string_view subtitles,
                       std::string_view timings) {
  const std::string_view parts[] = {bytes};
  store(key, parts, subtitles, timings);
}

// Companions are written before the audio, so the audio name appears only once both exist, which
// contains requires. The error is returned rather than thrown so that store can free space and
// retry.
std::optional<std::system_error> AudioCache::write_entry(const std::string& key,
                                                         std::span<const std::string_view> parts,
                                                         std::string_view subtitles,
                                                         std::string_view timings) {
  const std::string_view srt[] = {subtitles};
  const std::string_view json[] = {timings};
  try {
    write_atomically(key, dir_ / subtitles_name_for(key), srt);
    write_atomically(key, dir_ / timings_name_for(key), json);
    write_atomically(key, dir_ / file_name_for(key), parts);
  } catch (const std::system_error& e) {
    // Companions without their audio would only take the room it lacked.
    ::unlink((dir_ / subtitles_name_for(key)).c_str());
    ::unlink((dir_ / timings_name_for(key)).c_str());
    return e;
  }
  return std::nullopt;
}

// wanted is what must be freed beyond the space available to unprivileged users: e.g. 100,000
// bytes to write plus 65,536 is 165,536, and with 65,536 bytes free, 100,000 bytes are freed. If
// statvfs fails, the full amount is freed. At least one file goes whenever another entry exists.
std::pair<std::size_t, std::uint64_t> AudioCache::make_room(const std::string& keep, std::uint64_t bytes) {
  // A few blocks more for the three files' last blocks and the folder.
  std::uint64_t wanted = bytes + 64 * 1024;
  struct statvfs fs_info {};
  if (::statvfs(dir_.c_str(), &fs_info) == 0) {
    const auto available = static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
    wanted = available < wanted ? wanted - available : 0;
  }
  std::size_t files = 0;
  std::uint64_t freed = 0;
  std::lock_guard lock(mutex_);
  while (files == 0 || freed < wanted) {
    const auto oldest =
        std::find_if(lru_.rbegin(), lru_.rend(), [&](const auto& key) { return key != keep; });
    // Only keep is left, or nothing; store then stops retrying because files is 0.
    if (oldest == lru_.rend()) break;
    const std::string victim = *oldest;
    freed += entries_.at(victim).size;
    ++files;
    ::unlink((dir_ / file_name_for(victim)).c_str());
    ::unlink((dir_ / subtitles_name_for(victim)).c_str());
    ::unlink((dir_ / timings_name_for(victim)).c_str());
    forget_locked(victim);
  }
  return {files, freed};
}

// The audio goes into an anonymous memory file and the companions into strings; any disk entry or
// older held copy of the key is replaced.
void AudioCache::hold(const std::string& key, std::span<const std::string_view> parts,
                      std::string_view subtitles, std::string_view timings) {
  UniqueFd memory(::memfd_create("kantova-audio", MFD_CLOEXEC));
  if (!memory) throw_errno("cannot keep audio in memory");
  std::uint64_t size = 0;
  for (const auto part : parts) {
    if (!write_all(memory.get(), part)) throw_errno("cannot keep audio in memory");
    size += part.size();
  }
  std::lock_guard lock(mutex_);
  forget_locked(key);
  if (const auto old = held_.find(key); old != held_.end()) {
    held_bytes_ -= old->second.size;
    held_order_.remove(key);
    held_.erase(old);
  }
  held_.emplace(key, Held{std::move(memory), size, std::string(subtitles), std::string(timings)});
  held_order_.push_front(key);
  held_bytes_ += size;
  // Oldest held audio is dropped until the total fits under min(256 MiB, max_bytes_), but the
  // newest always stays even when it alone exceeds that.
  while (held_bytes_ > std::min(max_held_bytes, max_bytes_) && held_order_.size() > 1) {
    const auto oldest = held_.find(held_order_.back());
    held_bytes_ -= oldest->second.size;
    held_.erase(oldest);
    held_order_.pop_back();
  }
}

void AudioCache::store(const std::string& key, std::span<const std::string_view> parts,
                       std::string_view subtitles, std::string_view timings) {
  // Counted with its companions, as load_existing counts entries.
  std::uint64_t size = subtitles.size() + timings.size();
  for (const auto part : parts) size += part.size();

  auto error = write_entry(key, parts, subtitles, timings);
  std::size_t dropped = 0;
  std::uint64_t dropped_bytes = 0;
  // Each round frees older entries and writes again; it ends on success, on an error other than
  // lack of space, or when nothing more can be removed.
  while (error && out_of_space(*error)) {
    const auto [files, bytes] = make_room(key, size);
    if (files == 0) break;
    dropped += files;
    dropped_bytes += bytes;
    error = write_entry(key, parts, subtitles, timings);
  }
  const auto name = file_name_for(key);
  if (dropped > 0) {
    log("audio folder full: removed " + std::to_string(dropped) + " older audio file(s), " +
        std::to_string(dropped_bytes) + " bytes, to make room for " + name);
  }
  if (error) {
    hold(key, parts, subtitles, timings);
    log("cannot store " + name + " in the audio folder (" + error->code().message() +
        "): served from memory, not cached");
    return;
  }

  std::lock_guard lock(mutex_);
  // Forgetting first keeps an existing entry for the same key from being counted twice in
  // total_bytes_.
  forget_locked(key);
  lru_.push_front(key);
  entries_[key] = Entry{size, lru_.begin(), Clock::now()};
  total_bytes_ += size;
  // Older entries may go, but never the one just stored.
  evict_locked(key);
}

// When keep is the least recent it is moved to the front and the loop goes on; if it is the only
// entry, it stays even above the cap.
void AudioCache::evict_locked(const std::string& keep) {
  while (total_bytes_ > max_bytes_ && !lru_.empty()) {
    const std::string victim = lru_.back();
    if (victim == keep) {
      if (lru_.size() == 1) break;
      lru_.splice(lru_.begin(), lru_, std::prev(lru_.end()));
      continue;
    }
    // A reader that already opened the file keeps it until it is done.
    ::unlink((dir_ / file_name_for(victim)).c_str());
    ::unlink((dir_ / subtitles_name_for(victim)).c_str());
    ::unlink((dir_ / timings_name_for(victim)).c_str());
    forget_locked(victim);
  }
}

std::optional<std::string> AudioCache::read_whole(const fs::path& path) {
  // No links followed, and a FIFO opens without waiting for a writer; neither is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    // The buffer is sized from fstat; a file that shrinks while being read gives a short count and
    // nullopt.
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      const auto n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ok = done == out.size();
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

UniqueFd AudioCache::open_audio(std::string_view file_name, std::uint64_t& size) {
  // Rejects any name that is not a key plus the audio extension, so names with '/' or "..", and
  // hidden temporary files, are never opened.
  if (!is_audio_file_name(file_name)) return {};
  const std::string key(file_name.substr(0, 64));
  const auto path = dir_ / file_name;

  // No links followed, and a FIFO opens without waiting for a writer; neither is served.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  // If there is no regular file to serve, held memory is tried next; otherwise a stale entry is
  // forgotten so that contains will report it missing.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::lock_guard lock(mutex_);
    if (const auto held = held_.find(key); held != held_.end()) {
      // A description of its own, so that no reader moves another's file offset.
      const auto self = "/proc/self/fd/" + std::to_string(held->second.memory.get());
      UniqueFd memory(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
      // If /proc is not available, the duplicate shares its offset with the held descriptor, so
      // readers must read by position, as read does with pread.
      if (!memory) memory.reset(::fcntl(held->second.memory.get(), F_DUPFD_CLOEXEC, 0));
      if (memory) size = held->second.size;
      return memory;
    }
    forget_locked(key);
    return {};
  }
  size = static_cast<std::uint64_t>(st.st_size);
  std::lock_guard lock(mutex_);
  // Only disk entries are touched; held audio keeps its place in held_order_.
  if (const auto it = entries_.find(key); it != entries_.end()) touch_locked(key, it->second);
  return fd;
}

std::optional<std::string> AudioCache::read(std::string_view file_name) {
  std::uint64_t size = 0;
  const UniqueFd fd = open_audio(file_name, size);
  if (!fd) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread reads at explicit offsets, so a descriptor shared with held memory is neither moved
    // nor relied upon for position.
    const auto n = ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != out.size()) return std::nullopt;
  return out;
}

std::optional<std::string> AudioCache::read_subtitles(std::string_view srt_name) {
  return read_companion(srt_name, protocol::subtitles_extension);
}

std::optional<std::string> AudioCache::read_timings(std::string_view json_name) {
  return read_companion(json_name, protocol::timings_extension);
}

std::optional<std::string> AudioCache::read_companion(std::string_view name, std::string_view ext) {
  // Companion names are checked the same way as audio names before any path is built from them.
  if (name.size() != 64 + ext.size() || name.substr(64) != ext || !is_hex_key(name.substr(0, 64))) {
    return std::nullopt;
  }
  const std::string key(name.substr(0, 64));
  {
    std::lock_guard lock(mutex_);
    if (const auto held = held_.find(key); held != held_.end())
      return ext == ".srt" ? held->second.subtitles : held->second.timings;
    // Only those of audio the cache still holds: an evicted file's are gone with it.
    if (entries_.find(key) == entries_.end()) return std::nullopt;
  }
  return read_whole(dir_ / name);
}

std::uint64_t AudioCache::size_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

std::size_t AudioCache::file_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kantova::service
