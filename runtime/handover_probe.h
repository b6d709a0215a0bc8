// SPDX-License-Identifier: MIT
// How long datagrams wait between their arrival (the kernel's receive time)
// and the hand-over of what they changed to the driver library: a histogram
// in microseconds, summarized to a file when the runtime stops. For the
// benchmarks; a runtime keeps one only when asked (RuntimeOptions).
#pragma once

#include <time.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veltrane::runtime {

class HandOverProbe {
 public:
  HandOverProbe();

  // Datagrams that arrived at `arrivals` were handed over at `now` (both
  // CLOCK_REALTIME). Arrivals without a time (zero) are left out.
  void Record(std::span<const timespec> arrivals, const timespec& now);

  struct Summary {
    std::uint64_t count = 0;
    // Upper bounds, whole microseconds (a bucket's end); max is exact.
    std::uint64_t p50_us = 0, p99_us = 0, p999_us = 0;
    double max_us = 0;
  };
  Summary Summarize() const;
  // "count N", "p50_us N", "p99_us N", "p999_us N", "max_us N" lines.
  bool WriteTo(const std::string& path) const;

 private:
  static constexpr std::size_t kBuckets = 100'000;  // 1 µs each; the last takes the rest
  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::int64_t max_ns_ = 0;
};

// The programs' way to ask for one: the file named by the environment's
// VELTRANE_HANDOVER_PROBE, or empty.
std::string HandOverProbeFileFromEnvironment();

}  // namespace veltrane::runtime
