// SPDX-License-Identifier: MIT
// What the node counted since it was made: the datagrams it dropped, by
// reason, and those it could not send. A view finds them in the snapshot;
// the operator's log gets a line a minute at most, and only while they grow
// (CounterLog).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "artnet/wire.h"
#include "runtime/clock.h"

namespace veltrane::runtime {

struct NodeCounters {
  // By artnet::DropReason; kNone stays 0.
  std::array<std::uint64_t, artnet::kDropReasonCount> dropped{};
  std::uint64_t send_failures = 0;

  std::uint64_t Dropped(artnet::DropReason reason) const {
    return dropped[static_cast<std::size_t>(reason)];
  }
  bool operator==(const NodeCounters&) const = default;
};

// The counters in the operator's log: once a period, when they grew during
// it, one line of what grew ("12 datagrams dropped in the last minute: 9 too
// short, 3 from another network; 2 could not be sent"). It owns the counts
// at the start of the period. The runtime thread calls it on every tick,
// with the time of its clock.
class CounterLog {
 public:
  static constexpr std::chrono::minutes kPeriod{1};

  // The counts the first period starts from.
  void Start(Clock::time_point now, const NodeCounters& counters);
  // The line to log once a period has passed, when they grew in it; then the
  // next period starts.
  std::optional<std::string> Check(Clock::time_point now, const NodeCounters& counters);

 private:
  Clock::time_point period_start_{};
  NodeCounters base_;
};

}  // namespace veltrane::runtime
