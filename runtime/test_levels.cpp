// SPDX-License-Identifier: MIT
#include "runtime/test_levels.h"

namespace veltrane::runtime {
namespace {

// Keeps at most one run of test levels per port and lays it over the port's output frame while an
// OnOutput object lives. Set replaces the run and restarts its hold time, End clears it, and
// Expire calls End for runs whose last Set is at least kHold old. An empty levels vector is the
// mark of no test, so the overlay loops do nothing for such a port. OnOutput's constructor saves
// the frame and its destructor restores from that copy using the same levels, so Set, End and
// Expire must not run between the two.
std::string Channels(int from, std::size_t count) {
  const int last = from + static_cast<int>(count) - 1;
  return count == 1 ? "channel " + std::to_string(from)
                    : "channels " + std::to_string(from) + "-" + std::to_string(last);
}

}  // namespace

std::optional<std::string> TestLevels::Set(int port, int from, std::span<const std::uint8_t> levels,
                                           const std::string& who) {
  if (port < 1 || port > dmx::kPortCount) {
    return "no port " + std::to_string(port) + " (ports are 1..4)";
  }
  if (from < 1 || from > static_cast<int>(dmx::kDmxChannels)) {
    return "from: " + std::to_string(from) + " is out of range (1..512)";
  }
  if (levels.empty()) return "levels: at least one level is needed";
  // The range check above makes from - 1 at least 0, so the cast cannot wrap. From channel 510,
  // three levels give 509 + 3 = 512 and fit; four give 513 and are refused.
  if (static_cast<std::size_t>(from - 1) + levels.size() > dmx::kDmxChannels) {
    return "levels: " + std::to_string(levels.size()) + " levels from channel " +
           std::to_string(from) + " go past channel 512";
  }
  Test& test = tests_[Index(port)];
  const bool was = !test.levels.empty();
  // Compared before the assignments below overwrite the old range.
  const bool same_range = was && test.from == from && test.levels.size() == levels.size();
  test.from = from;
  test.levels.assign(levels.begin(), levels.end());
  // Each accepted Set restarts the hold, even one that repeats the same levels.
  test.changed = clock_.Now();
  // One line when a test starts or takes other channels, none per fader move.
  if (!same_range) {
    Log(LogPriority::kWarning, "port " + std::to_string(port) + ": testing " +
                                   Channels(from, levels.size()) + ", set from " + who +
                                   ": above every source until ended or " +
                                   std::to_string(kHold.count()) + " minutes without a change");
  }
  return std::nullopt;
}

bool TestLevels::End(int port, const std::string& why) {
  if (port < 1 || port > dmx::kPortCount) return false;
  Test& test = tests_[Index(port)];
  if (test.levels.empty()) return false;
  test.levels.clear();
  Log(LogPriority::kInfo, "port " + std::to_string(port) + ": testing ended (" + why +
                              "); the sources' levels go out again");
  return true;
}

bool TestLevels::Expire() {
  const Clock::time_point now = clock_.Now();
  bool ended = false;
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const Test& test = tests_[Index(p)];
    if (!test.levels.empty() && now - test.changed >= kHold) {
      // End stands first in the || so that it runs for each overdue port; with ended first,
      // short-circuiting would skip the ports after the first one ended.
      ended = End(p, "no change for " + std::to_string(kHold.count()) + " minutes") || ended;
    }
  }
  return ended;
}

void TestLevels::Overlay(int port, dmx::DmxFrame& frame) const {
  const Test& test = tests_[Index(port)];
  for (std::size_t k = 0; k < test.levels.size(); ++k) {
    frame[static_cast<std::size_t>(test.from - 1) + k] = test.levels[k];
  }
}

TestLevels::OnOutput::OnOutput(TestLevels& tests, dmx::PortFrames& frames)
    : tests_(tests), frames_(frames) {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    Test& test = tests_.tests_[Index(p)];
    if (test.levels.empty()) continue;
    // The copy must be taken before Overlay writes, or the destructor would put test levels back
    // as the sources'.
    test.under = frames_.PortOutFrame[Index(p)];
    tests_.Overlay(p, frames_.PortOutFrame[Index(p)]);
  }
}

TestLevels::OnOutput::~OnOutput() {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const Test& test = tests_.tests_[Index(p)];
    dmx::DmxFrame& frame = frames_.PortOutFrame[Index(p)];
    for (std::size_t k = 0; k < test.levels.size(); ++k) {
      const std::size_t ch = static_cast<std::size_t>(test.from - 1) + k;
      // With 40 under a test level of 255, a channel still at 255 goes back to 40, while one the
      // pass set to 90 stays at 90.
      if (frame[ch] == test.levels[k]) frame[ch] = test.under[ch];
    }
  }
}

}  // namespace veltrane::runtime
