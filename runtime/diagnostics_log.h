// SPDX-License-Identifier: MIT
// The operator's log as Art-Net diagnostics: every line the runtime writes
// goes on to the log it wraps and, while the last ArtPoll asked for
// diagnostics at or below the line's priority, to the network as an
// ArtDiagData (info as DpLow, a warning as DpMed, an error as DpHigh).
//
// At most kLinesPerSecond a second leave, from a bucket of that many that
// refills at that rate on the runtime's clock: a burst of lines (a device
// storm, a flood of programming) costs the network ten datagrams a second at
// most. Lines beyond are dropped and counted, never queued. A line costs one
// test while no console asks; a datagram costs nothing here.
//
// Called on the runtime thread only (EventLog's contract).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "artnet/node.h"
#include "runtime/clock.h"
#include "runtime/event_log.h"

namespace veltrane::runtime {

class DiagnosticsLog final : public EventLog {
 public:
  static constexpr int kLinesPerSecond = 10;

  // `next` may be null (no operator's log: the lines go to the network
  // alone). The three outlive this.
  DiagnosticsLog(EventLog* next, artnet::Node& node, const Clock& clock)
      : next_(next), node_(node), clock_(clock) {}

  void Write(LogPriority priority, const std::string& text) override;

  // The ArtDiagData priority of a log line's priority.
  static std::uint8_t DiagPriority(LogPriority priority);
  // Lines a console asked for that the rate left out, since the start.
  std::uint64_t dropped() const { return dropped_; }

 private:
  EventLog* next_;
  artnet::Node& node_;
  const Clock& clock_;
  // The bucket, as time saved up: each line spends kLineCost, and no more
  // than a second's worth is kept.
  Clock::time_point::duration saved_ = std::chrono::seconds(1);
  Clock::time_point last_{};
  bool started_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace veltrane::runtime
