// libFuzzer target for the Range decision and the Host/Origin checks: no crash, and every
// answer keeps the promises the HTTP layer relies on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kantova/service/byte_ranges.hpp"
#include "kantova/service/request_guard.hpp"

namespace {

using namespace kantova::service;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool starts_loopback(std::string_view s) {
  std::string lower;
  for (char c : s.substr(0, 10)) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower.starts_with("localhost") || lower.starts_with("127.0.0.1") || lower.starts_with("[::1]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick a file size, small enough for edges to matter.
  const std::uint64_t file_size = (std::uint64_t(data[0]) << 8) | data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  const auto d = decide_ranges(input, file_size);
  switch (d.kind) {
    case RangeDecision::Kind::whole:
    case RangeDecision::Kind::unsatisfiable: check(d.ranges.empty()); break;
    case RangeDecision::Kind::partial: {
      check(!d.ranges.empty() && d.ranges.size() <= max_reply_ranges);
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < d.ranges.size(); ++i) {
        const auto& r = d.ranges[i];
        check(r.first <= r.last && r.last < file_size);
        // Sorted, and never touching: merged parts never repeat a byte.
        if (i > 0) check(d.ranges[i - 1].last + 1 < r.first);
        total += r.length();
      }
      check(total <= file_size);
      break;
    }
  }
  if (file_size == 0) check(d.kind != RangeDecision::Kind::partial);

  const HostPolicy local{17361, {}};
  if (host_allowed(input, local)) check(starts_loopback(input));
  if (origin_allowed(input, local)) check(input.starts_with("http://") && starts_loopback(input.substr(7)));
  const HostPolicy proxied{17361, {"speech.example.org"}};
  host_allowed(input, proxied);
  origin_allowed(input, proxied);
  return 0;
}
