// SPDX-License-Identifier: MIT
#include "runtime/handover_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace veltrane::runtime {

// Counts waits in a fixed table of one-microsecond buckets, allocated once here, so recording does
// not grow memory. The count and the longest wait are kept beside it, and a summary is worked out
// from all three on request. Nothing here locks, so recording and summarizing must not overlap.
HandOverProbe::HandOverProbe() : counts_(kBuckets, 0) {}

void HandOverProbe::Record(std::span<const timespec> arrivals, const timespec& now) {
  const std::int64_t now_ns = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  for (const timespec& t : arrivals) {
    if (t.tv_sec == 0 && t.tv_nsec == 0) continue;
    // A clock set back meanwhile gives a negative wait: count it as none.
    const std::int64_t ns =
        std::max<std::int64_t>(0, now_ns - (std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec));
    // A wait of 1,500 ns lands in bucket 1 and is reported as that bucket's end, 2. Waits too long
    // for the table share the last bucket.
    const auto bucket = std::min<std::uint64_t>(static_cast<std::uint64_t>(ns / 1000), kBuckets - 1);
    ++counts_[bucket];
    ++count_;
    max_ns_ = std::max(max_ns_, ns);
  }
}

HandOverProbe::Summary HandOverProbe::Summarize() const {
  Summary s;
  s.count = count_;
  s.max_us = static_cast<double>(max_ns_) / 1000.0;
  // Without this, an empty table would report 1 for each percentile.
  if (count_ == 0) return s;
  // The smallest bucket end below which at least the share lies.
  const auto at = [this](std::uint64_t per_mille) {
    // Rounds up: for 10 waits at 990 per mille, (9900 + 999) / 1000 = 10, so all ten must be
    // covered.
    const std::uint64_t want = (count_ * per_mille + 999) / 1000;
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < counts_.size(); ++b) {
      seen += counts_[b];
      if (seen >= want) return static_cast<std::uint64_t>(b + 1);
    }
    return static_cast<std::uint64_t>(kBuckets);
  };
  s.p50_us = at(500);
  s.p99_us = at(990);
  s.p999_us = at(999);
  return s;
}

bool HandOverProbe::WriteTo(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const Summary s = Summarize();
  std::fprintf(f, "count %llu\np50_us %llu\np99_us %llu\np999_us %llu\nmax_us %.1f\n",
               static_cast<unsigned long long>(s.count), static_cast<unsigned long long>(s.p50_us),
               static_cast<unsigned long long>(s.p99_us),
               static_cast<unsigned long long>(s.p999_us), s.max_us);
  // Buffered text may be written only on closing, so a full disk can show up here.
  return std::fclose(f) == 0;
}

std::string HandOverProbeFileFromEnvironment() {
  const char* file = std::getenv("VELTRANE_HANDOVER_PROBE");
  return file != nullptr ? std::string(file) : std::string();
}

}  // namespace veltrane::runtime
