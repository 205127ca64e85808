/*
 * Turns an HTTP Range header into a decision for a file of a given size: serve the whole file,
 * send a set of sorted, merged byte ranges, or report that nothing requested lies inside the file.
 * Any syntax error, a unit other than "bytes", or too many ranges after merging falls back to the
 * whole file. Parts are parsed one at a time and clamped to the file.
 */
#include "kantova/service/byte_ranges.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace kantova::service {

namespace {

constexpr auto no_limit = std::numeric_limits<std::uint64_t>::max();

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only; values past 64 bits saturate, as no file is that large anyway.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // If v exceeds (max-d)/10, then v*10+d would overflow, so the value is pinned at the maximum
    // instead.
    v = v > (no_limit - d) / 10 ? no_limit : v * 10 + d;
  }
  return v;
}

bool starts_with_bytes_unit(std::string_view s) {
  constexpr std::string_view unit = "bytes=";
  if (s.size() < unit.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    // The unit name is matched case-insensitively, so "Bytes=" is accepted.
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != unit[i]) return false;
  }
  return true;
}

// Sorted, with overlapping and adjacent parts joined.
void merge(std::vector<ByteRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Adjacent parts merge as well as overlapping ones. For example, {0,4} and {5,9} become {0,9}
    // because 5 <= 4+1.
    if (out > 0 && ranges[i].first <= ranges[out - 1].last + 1) {
      ranges[out - 1].last = std::max(ranges[out - 1].last, ranges[i].last);
    } else {
      ranges[out++] = ranges[i];
    }
  }
  ranges.resize(out);
}

}  // namespace

RangeDecision decide_ranges(std::string_view header, std::uint64_t size, std::size_t max_ranges) {
  RangeDecision whole;
  header = trim(header);
  if (!starts_with_bytes_unit(header)) return whole;
  // This skips the six characters of "bytes=".
  header.remove_prefix(6);

  std::vector<ByteRange> wanted;
  bool any_part = false;
  while (true) {
    const auto comma = header.find(',');
    const auto part = trim(header.substr(0, comma));
    // Empty list elements are allowed by the list syntax; skip them.
    if (!part.empty()) {
      any_part = true;
      const auto dash = part.find('-');
      if (dash == std::string_view::npos) return whole;
      const auto first_text = part.substr(0, dash);
      const auto last_text = part.substr(dash + 1);
      if (first_text.empty()) {
        const auto suffix = parse_number(last_text);
        if (!suffix) return whole;
        // A suffix part asks for the last N bytes. With size 100, "-30" gives {70,99} and "-500"
        // gives {0,99}. "-0" or an empty file adds nothing.
        if (*suffix > 0 && size > 0) wanted.push_back({size - std::min(*suffix, size), size - 1});
      } else {
        const auto first = parse_number(first_text);
        if (!first) return whole;
        // An open-ended part such as "500-" runs to the end of the file once it is clamped below.
        std::uint64_t last = no_limit;
        if (!last_text.empty()) {
          const auto parsed = parse_number(last_text);
          if (!parsed || *parsed < *first) return whole;
          last = *parsed;
        }
        // A part that starts past the end adds nothing, and its end is clamped. With size 100,
        // "90-200" gives {90,99} and "150-" is dropped.
        if (*first < size) wanted.push_back({*first, std::min(last, size - 1)});
      }
      // Merged as it grows, so a header of thousands of parts costs no more than a few.
      if (wanted.size() > 64 * max_ranges) {
        merge(wanted);
        if (wanted.size() > max_ranges) return whole;
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // A header such as "bytes=" or "bytes=,," names no part, so it is ignored.
  if (!any_part) return whole;
  // There were valid parts, but every one lay outside the file.
  if (wanted.empty()) return {RangeDecision::Kind::unsatisfiable, {}};

  merge(wanted);
  if (wanted.size() > max_ranges) return whole;
  return {RangeDecision::Kind::partial, std::move(wanted)};
}

}  // namespace kantova::service
