#pragma once
// Layout of the compiled readings file, shared by the compiler that writes it and the lexicon
// that maps it. All integers are little-endian; every table's index is sorted by key bytes so a
// lookup is a binary search straight on the mapped pages.
//
//   header:  magic[8] "KTVRDG02", u32 table_count, u64 digest (FNV-1a of everything after the header)
//   per table (mandarin = 0, cantonese = 1, context = 2): u32 entry_count, u32 index_offset,
//            u32 max_key_chars
//   The context table's keys are "<language digit><character>\t<feature>", its readings
//   "reading:weight ..." (see context_model.hpp); its costs are unused.
//   index:   entry_count x u32, file offset of each entry
//   entry:   u16 cost, u8 key_bytes, u8 readings_bytes, key (UTF-8), readings (ASCII, space-separated)

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kantova::readings::file {

inline constexpr std::string_view magic = "KTVRDG02";
inline constexpr std::uint32_t table_count = 3;
inline constexpr std::uint32_t context_table = 2;
inline constexpr std::size_t header_bytes = 8 + 4 + 8;
inline constexpr std::size_t digest_offset = 12;
inline constexpr std::size_t table_header_bytes = 12;
inline constexpr std::size_t entry_header_bytes = 4;
// Costs are -ln(probability) scaled by this and capped at UINT16_MAX.
inline constexpr double cost_scale = 100.0;

inline std::uint64_t fnv1a(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace kantova::readings::file
