#pragma once
// Layout of the compiled readings file, shared by the compiler that writes it and the lexicon
// that maps it. All integers are little-endian; every table's index is sorted by key bytes so a
// lookup is a binary search straight on the mapped pages.
//
//   header:  magic[8] "KTVRDG01", u32 table_count
//   per table (mandarin = 0, cantonese = 1): u32 entry_count, u32 index_offset, u32 max_key_chars
//   index:   entry_count x u32, file offset of each entry
//   entry:   u16 cost, u8 key_bytes, u8 readings_bytes, key (UTF-8), readings (ASCII, space-separated)

#include <cstdint>
#include <string_view>

namespace kantova::readings::file {

inline constexpr std::string_view magic = "KTVRDG01";
inline constexpr std::uint32_t table_count = 2;
inline constexpr std::size_t header_bytes = 8 + 4;
inline constexpr std::size_t table_header_bytes = 12;
inline constexpr std::size_t entry_header_bytes = 4;
// Costs are -ln(probability) scaled by this and capped at UINT16_MAX.
inline constexpr double cost_scale = 100.0;

}  // namespace kantova::readings::file
