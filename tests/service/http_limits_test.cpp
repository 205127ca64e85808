// The small pieces the HTTP layer relies on, in process: Range decisions, Host/Origin checks
// and the synthesis budget.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kantova/service/byte_ranges.hpp"
#include "kantova/service/request_guard.hpp"
#include "kantova/service/synthesis_budget.hpp"

namespace {

using namespace kantova::service;
using Kind = RangeDecision::Kind;

// Builds a Range header of count parts, each len bytes long, with part i starting at i*step. For
// example, many_ranges(3, 20, 10) gives "bytes=0-9,20-29,40-49". A step of 0 repeats one range,
// and a step smaller than len makes the parts overlap.
std::string many_ranges(int count, int step, int len) {
  std::string h = "bytes=";
  for (int i = 0; i < count; ++i) {
    if (i) h += ",";
    h += std::to_string(i * step) + "-" + std::to_string(i * step + len - 1);
  }
  return h;
}

// Each header is decided against a 1000-byte file. A suffix "-50" means the last 50 bytes: 1000-50
// gives 950-999. A suffix or end beyond the file is clamped to 999, and parts wholly past the end
// are dropped. Among the generated headers, 2700 copies of 0-999 merge into one range. Starts
// 0..2699 with 10 bytes each overlap into 0-999. Single bytes every 2 bytes leave 500 disjoint
// parts inside the file, so the decision is the whole file.
TEST(ByteRanges, DecidesAgainstTheFileSize) {
  struct Case {
    std::string header;
    Kind kind;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  const std::uint64_t size = 1000;
  const std::vector<Case> cases{
      {"bytes=0-99", Kind::partial, {{0, 99}}},
      {"BYTES=0-99", Kind::partial, {{0, 99}}},
      {"bytes=-50", Kind::partial, {{950, 999}}},
      {"bytes=-5000", Kind::partial, {{0, 999}}},
      {"bytes=900-", Kind::partial, {{900, 999}}},
      {"bytes=900-5000", Kind::partial, {{900, 999}}},
      {"bytes=999-999", Kind::partial, {{999, 999}}},
      {"bytes= 0-9 ,\t20-29", Kind::partial, {{0, 9}, {20, 29}}},
      // Overlapping, adjacent and out-of-order parts merge.
      {"bytes=20-29,0-9,5-15,16-19", Kind::partial, {{0, 29}}},
      {"bytes=0-0,0-0,0-0", Kind::partial, {{0, 0}}},
      {"bytes=0-9,2000-3000", Kind::partial, {{0, 9}}},
      {"bytes=0-9,,", Kind::partial, {{0, 9}}},
      // Nothing inside the file.
      {"bytes=1000-", Kind::unsatisfiable, {}},
      {"bytes=1000-2000,5000-", Kind::unsatisfiable, {}},
      {"bytes=-0", Kind::unsatisfiable, {}},
      {"bytes=99999999999999999999999-", Kind::unsatisfiable, {}},
      // Malformed or foreign: the whole file.
      {"", Kind::whole, {}},
      {"bytes=", Kind::whole, {}},
      {"bytes=,", Kind::whole, {}},
      {"bytes=9-0", Kind::whole, {}},
      {"bytes=a-b", Kind::whole, {}},
      {"bytes=0-9,x", Kind::whole, {}},
      {"bytes=--5", Kind::whole, {}},
      {"bytes=0-1-2", Kind::whole, {}},
      {"bytes=+1-2", Kind::whole, {}},
      {"items=0-9", Kind::whole, {}},
      {"bytes 0-9", Kind::whole, {}},
      // Too many disjoint parts after merging: whole file, never a reply many times its size.
      {many_ranges(9, 20, 10), Kind::whole, {}},
      {many_ranges(2700, 0, 1000), Kind::partial, {{0, 999}}},
      {many_ranges(2700, 1, 10), Kind::partial, {{0, 999}}},
      {many_ranges(2700, 2, 1), Kind::whole, {}},
  };
  // Ranges are compared only for partial decisions. The header is cut to 80 characters so that the
  // generated ones stay readable in failure messages.
  for (const auto& c : cases) {
    const auto d = decide_ranges(c.header, size);
    EXPECT_EQ(d.kind, c.kind) << c.header.substr(0, 80);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    // The expected ranges are written as pairs, so the decided ranges are turned into inclusive
    // first/last pairs for comparison.
    for (const auto& r : d.ranges) got.emplace_back(r.first, r.last);
    if (c.kind == Kind::partial) {
      EXPECT_EQ(got, c.ranges) << c.header.substr(0, 80);
    }
  }
  // Eight disjoint parts are still served as eight ranges, while the table's nine fall back to the
  // whole file, so the limit on merged parts lies between the two.
  EXPECT_EQ(decide_ranges(many_ranges(8, 20, 10), size).ranges.size(), 8u);
  // An empty file has no byte at offset 0, so even an open-ended range from 0 is unsatisfiable,
  // not whole.
  EXPECT_EQ(decide_ranges("bytes=0-", 0).kind, Kind::unsatisfiable);
}

// With no extra names, only loopback names at port 17361, or with no port at all, are accepted.
// Names are matched case-insensitively, and a trailing dot is allowed. A listed name without a
// port accepts a port, as with :443, but one listed with a port needs exactly that port.
TEST(RequestGuard, HostMustNameUs) {
  const HostPolicy local{17361, {}};
  const HostPolicy proxied{17361, {"speech.example.org", "tts.example.net:8443"}};
  struct Case {
    std::string host;
    bool local_ok;
    bool proxied_ok;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:17361", true, true},
      {"localhost:17361", true, true},
      {"LocalHost:17361", true, true},
      {"[::1]:17361", true, true},
      {"127.0.0.1", true, true},
      {"127.0.0.1:80", false, false},
      {"127.0.0.1:17362", false, false},
      {"localhost.:17361", true, true},
      {"evil.example.com:17361", false, false},
      {"evil.example.com", false, false},
      {"localhost.evil.com:17361", false, false},
      {"127.0.0.1.evil.com:17361", false, false},
      {"127.0.0.1:17361@evil.com", false, false},
      {"127.0.0.1 :17361", false, false},
      {"", false, false},
      {":17361", false, false},
      {"[::1", false, false},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:999999", false, false},
      {"speech.example.org", false, true},
      {"Speech.Example.Org:443", false, true},
      {"tts.example.net:8443", false, true},
      {"tts.example.net", false, false},
      {"example.org", false, false},
  };
  for (const auto& c : cases) {
    // Each Host is checked under both policies, so the cases also show that public names never
    // widen what the local policy accepts.
    EXPECT_EQ(host_allowed(c.host, local), c.local_ok) << c.host;
    EXPECT_EQ(host_allowed(c.host, proxied), c.proxied_ok) << c.host;
  }
}

// A loopback Origin needs the http scheme and the exact port. A missing port, https, a path or
// "null" is refused. A listed public name is accepted with http or https and no port, and an exact
// match is needed, so a suffix added after the name fails.
TEST(RequestGuard, OriginMustBeOurOwn) {
  const HostPolicy local{17361, {}};
  const HostPolicy proxied{17361, {"speech.example.org"}};
  struct Case {
    std::string origin;
    bool local_ok;
    bool proxied_ok;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:17361", true, true},
      {"http://localhost:17361", true, true},
      {"http://[::1]:17361", true, true},
      {"http://127.0.0.1", false, false},
      {"https://127.0.0.1:17361", false, false},
      {"http://127.0.0.1:8080", false, false},
      {"null", false, false},
      {"", false, false},
      {"http://evil.example.com", false, false},
      {"http://evil.example.com:17361", false, false},
      {"file://", false, false},
      {"http://127.0.0.1:17361/path", false, false},
      {"https://speech.example.org", false, true},
      {"http://speech.example.org", false, true},
      {"https://speech.example.org.evil.com", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allowed(c.origin, local), c.local_ok) << c.origin;
    EXPECT_EQ(origin_allowed(c.origin, proxied), c.proxied_ok) << c.origin;
  }
  // Public names are given as a bare host with an optional port. A scheme or a space makes the
  // name invalid.
  EXPECT_TRUE(is_valid_public_host("speech.example.org"));
  EXPECT_TRUE(is_valid_public_host("speech.example.org:8080"));
  EXPECT_FALSE(is_valid_public_host("http://speech.example.org"));
  EXPECT_FALSE(is_valid_public_host("a b"));
}

TEST(SynthesisBudget, GrowsWithTheTextAndStopsAudioAndCpuPastIt) {
  // Characters are counted as code points, not bytes. The second string is 10 bytes in UTF-8 but
  // counts as 3.
  EXPECT_EQ(count_chars("abc"), 3u);
  EXPECT_EQ(count_chars("漢字𠀀"), 3u);

  SynthesisBudget budget;
  budget.base_audio_seconds = 1;
  budget.audio_seconds_per_char = 0.5;
  const std::uint64_t big_cache = 500ull << 20;
  // The audio budget is a base plus a share per character: 1 + 4 × 0.5 gives 3 s. A 500 MiB cache
  // is large enough not to cap it.
  EXPECT_DOUBLE_EQ(budget.audio_seconds_for(4, big_cache), 3.0);
  // A small cache caps a single file at its share.
  EXPECT_DOUBLE_EQ(budget.audio_seconds_for(1'000'000, 80'000), budget.max_cache_share * 80'000 / 8000);

  // At 1000 samples per second, the four-character text has a budget of 3 s, which is 3000
  // samples. Samples 2999 plus 1 reach exactly 3000 and pass, and the next sample goes over the
  // limit.
  const int rate = 1000;
  BudgetMeter meter(budget, "四個漢字", rate, big_cache);
  EXPECT_NO_THROW(meter.add_samples(2999));
  EXPECT_NO_THROW(meter.add_samples(1));
  EXPECT_THROW(meter.add_samples(1), BudgetExceeded);

  // This budget allows 0.01 s of CPU whatever the text. The test expects the meter to count CPU
  // time spent since it was built, so the busy loop alone makes the next add_samples throw.
  SynthesisBudget no_cpu;
  no_cpu.base_cpu_seconds = 0.01;
  no_cpu.cpu_seconds_per_char = 0;
  BudgetMeter cpu_meter(no_cpu, "a", rate, big_cache);
  // The counter is volatile, so each loop iteration must be performed and the CPU time is really
  // spent.
  volatile std::uint64_t spin = 0;
  const auto burn = [&] {
    for (int i = 0; i < 50'000'000; ++i) spin = spin + static_cast<std::uint64_t>(i);
  };
  burn();
  EXPECT_THROW(cpu_meter.add_samples(1), BudgetExceeded);
}

}  // namespace
