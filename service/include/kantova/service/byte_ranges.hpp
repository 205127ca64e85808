#pragma once
// The Range header of a GET, decided against the file's size: serve it whole, serve a few
// merged parts, or refuse. Parts are bounded so a request cannot multiply the reply.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kantova::service {

struct ByteRange {
  std::uint64_t first;  // inclusive
  std::uint64_t last;   // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

struct RangeDecision {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  std::vector<ByteRange> ranges;  // for partial: sorted, disjoint, non-adjacent, inside the file
};

// More parts than this after merging: the whole file is cheaper for everyone.
constexpr std::size_t max_reply_ranges = 8;

// A header that is absent, malformed or in another unit gives the whole file, as HTTP wants;
// one whose parts all start past the end gives unsatisfiable.
RangeDecision decide_ranges(std::string_view header, std::uint64_t size,
                            std::size_t max_ranges = max_reply_ranges);

}  // namespace kantova::service
