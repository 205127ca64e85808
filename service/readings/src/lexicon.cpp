/*
 * Maps a binary readings file read-only into memory and answers word lookups from it. The
 * constructor checks the magic, the table count and every table header against the file size. It
 * then records each table's offset array and reads the 64-bit digest. Lookups in the per-language
 * tables and the context table share one binary search. Every result is a view into the mapping,
 * so it stays valid only while the Lexicon lives; the destructor unmaps it.
 */
#include "kantova/readings/lexicon.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

#include "kantova/readings/lexicon_file.hpp"

#ifndef KANTOVA_READINGS_INSTALLED_PATH
#define KANTOVA_READINGS_INSTALLED_PATH "/usr/share/kantova/readings.dat"
#endif

namespace kantova::readings {

namespace {

// Reads four bytes as a little-endian value whatever the host byte order: bytes 01 02 00 00 give
// 513.
std::uint32_t u32_at(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

}  // namespace

Lexicon::Lexicon(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open readings data " + path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(file::header_bytes)) {
    ::close(fd);
    throw std::runtime_error("readings data is empty or unreadable: " + path.string());
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // A mapping stays valid after its descriptor is closed, so the descriptor is not kept.
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map readings data " + path.string());
  data_ = static_cast<const unsigned char*>(p);
  // After the mapping exists, each failure must unmap before throwing, because the destructor
  // never runs for a constructor that throws.
  auto fail = [&](const char* why) {
    ::munmap(const_cast<unsigned char*>(data_), size_);
    throw std::runtime_error(std::string("readings data ") + path.string() + ": " + why);
  };
  if (std::memcmp(data_, file::magic.data(), file::magic.size()) != 0) fail("not a readings file");
  if (u32_at(data_ + 8) != file::table_count) fail("wrong table count");
  // The 64-bit digest is stored as two little-endian 32-bit halves, low half first.
  digest_ = std::uint64_t(u32_at(data_ + file::digest_offset)) |
            std::uint64_t(u32_at(data_ + file::digest_offset + 4)) << 32;
  for (std::uint32_t t = 0; t < file::table_count; ++t) {
    const auto* h = data_ + file::header_bytes + t * file::table_header_bytes;
    if (h + file::table_header_bytes > data_ + size_) fail("truncated");
    tables_[t] = {u32_at(h), u32_at(h + 4), u32_at(h + 8)};
    // The table's offset array, four bytes per entry, must lie inside the file; the sum is taken
    // in 64 bits so a large count cannot wrap.
    if (std::uint64_t(tables_[t].index) + 4ull * tables_[t].count > size_) fail("truncated");
  }
}

Lexicon::~Lexicon() { ::munmap(const_cast<unsigned char*>(data_), size_); }

// Binary search over the table's offsets, which must reach entries sorted in byte order, since
// keys are compared with string_view::compare. In an entry, byte 2 is the key length, byte 3 the
// value length, the key starts at byte 4 and the value follows it. Returns null when the word is
// absent or an offset or its lengths run past the mapped size.
const unsigned char* Lexicon::lookup(const Table& table, std::string_view word) const {
  std::uint32_t lo = 0, hi = table.count;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    // Checked here rather than all at start, so only the pages a lookup touches are read in.
    const std::uint32_t at = u32_at(data_ + table.index + 4 * mid);
    if (std::uint64_t(at) + file::entry_header_bytes > size_) return nullptr;
    const auto* e = data_ + at;
    if (std::uint64_t(at) + file::entry_header_bytes + e[2] + e[3] > size_) return nullptr;
    const std::string_view key(reinterpret_cast<const char*>(e + 4), e[2]);
    const int c = key.compare(word);
    if (c == 0) return e;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

std::optional<Lexicon::Hit> Lexicon::find(Language language, std::string_view word) const {
  const auto* e = lookup(tables_[index_of(language)], word);
  if (!e) return std::nullopt;
  // Bytes 0 and 1 form a little-endian 16-bit count divided by file::cost_scale; the returned view
  // points at the value bytes inside the mapping.
  const double cost = (std::uint32_t(e[0]) | std::uint32_t(e[1]) << 8) / file::cost_scale;
  return Hit{cost, std::string_view(reinterpret_cast<const char*>(e + 4 + e[2]), e[3])};
}

std::optional<std::string_view> Lexicon::find_context(std::string_view key) const {
  const auto* e = lookup(tables_[file::context_table], key);
  if (!e) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(e + 4 + e[2]), e[3]);
}

std::size_t Lexicon::context_entries() const { return tables_[file::context_table].count; }

std::size_t Lexicon::max_word_chars(Language language) const { return tables_[index_of(language)].max_chars; }
std::size_t Lexicon::entries(Language language) const { return tables_[index_of(language)].count; }

// Tries readings.dat beside the executable, then share/kantova/readings.dat one level above its
// directory. Falls back to the compiled-in installed path when /proc/self/exe cannot be read or
// neither candidate exists; an error from exists counts as absent.
std::filesystem::path Lexicon::default_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const auto& candidate : {exe.parent_path() / "readings.dat",
                                  exe.parent_path().parent_path() / "share" / "kantova" / "readings.dat"}) {
      if (std::filesystem::exists(candidate, ec)) return candidate;
    }
  }
  return KANTOVA_READINGS_INSTALLED_PATH;
}

}  // namespace kantova::readings
