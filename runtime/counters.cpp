// SPDX-License-Identifier: MIT
#include "runtime/counters.h"

#include <string_view>

namespace veltrane::runtime {
namespace {

// How the log names each reason, in the order the dispatcher tests them.
// An OpCode the node does not handle is ordinary traffic (other nodes'
// replies, ArtSync, the node's own broadcast reply coming back): counted in
// the snapshot, never worth a line.
struct ReasonText {
  artnet::DropReason reason;
  std::string_view text;  // empty: not logged
};
constexpr ReasonText kReasonTexts[] = {
    {artnet::DropReason::kNoAddress, "while the node had no address"},
    {artnet::DropReason::kForeignNetwork, "from another network"},
    {artnet::DropReason::kTooShort, "too short"},
    {artnet::DropReason::kBadId, "not Art-Net"},
    {artnet::DropReason::kUnknownOpCode, ""},
    {artnet::DropReason::kOtherNet, "ArtDmx for another Net"},
};
static_assert(std::size(kReasonTexts) == artnet::kDropReasonCount - 1,
              "every reason but kNone has its text");

std::string Datagrams(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " datagram" : " datagrams");
}

}  // namespace

void CounterLog::Start(Clock::time_point now, const NodeCounters& counters) {
  period_start_ = now;
  base_ = counters;
}

std::optional<std::string> CounterLog::Check(Clock::time_point now,
                                             const NodeCounters& counters) {
  if (now - period_start_ < kPeriod) return std::nullopt;
  std::uint64_t dropped = 0;
  std::string reasons;
  for (const ReasonText& r : kReasonTexts) {
    const std::uint64_t grown = counters.Dropped(r.reason) - base_.Dropped(r.reason);
    if (grown == 0 || r.text.empty()) continue;
    dropped += grown;
    reasons += reasons.empty() ? ": " : ", ";
    reasons += std::to_string(grown) + " " + std::string(r.text);
  }
  const std::uint64_t unsent = counters.send_failures - base_.send_failures;
  Start(now, counters);
  if (dropped == 0 && unsent == 0) return std::nullopt;
  std::string line;
  if (dropped > 0) line = Datagrams(dropped) + " dropped in the last minute" + reasons;
  if (unsent > 0) {
    line += dropped > 0 ? "; " + std::to_string(unsent) + " could not be sent"
                        : Datagrams(unsent) + " could not be sent in the last minute";
  }
  return line;
}

}  // namespace veltrane::runtime
