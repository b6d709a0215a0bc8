// SPDX-License-Identifier: MIT
// The operator's log of remote programming: every ArtAddress and ArtInput the
// node takes, who sent it and what it changed, in one line ("ArtAddress from
// 2.0.0.9: short name "Stage", port 1 output universe 5"). A flood is the
// node's to take, not the log's: at most kLinesPerSecond lines a second, the
// rest counted and the count told once the next second starts.
//
// It owns the count of the current second. The runtime thread calls it, for
// each datagram that IsProgramming(); time comes from the runtime's clock.
#pragma once

#include <cstdint>
#include <span>

#include "artnet/node.h"
#include "runtime/clock.h"
#include "runtime/event_log.h"

namespace veltrane::runtime {

class ProgrammingLog {
 public:
  static constexpr int kLinesPerSecond = 10;

  // An ArtAddress or an ArtInput by its OpCode (the node tests the rest).
  static bool IsProgramming(std::span<const std::uint8_t> datagram);

  // `log` is the caller's; null: nothing is written (the node still takes
  // every datagram).
  explicit ProgrammingLog(EventLog* log) : log_(log) {}

  // Hands the datagram to the node; when the node took it, logs what it
  // changed.
  void Dispatch(artnet::Node& node, std::uint32_t sender, std::span<const std::uint8_t> datagram,
                Clock::time_point now);

 private:
  EventLog* log_;
  // The lines of the current second, and those left out.
  Clock::time_point second_{};
  int lines_ = 0;
  int unlogged_ = 0;
};

}  // namespace veltrane::runtime
