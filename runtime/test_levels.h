// SPDX-License-Identifier: MIT
// Test levels: channels an operator sets at the node (the page, the API) to
// find a fixture or a cable, put on a port's output above every source
// until they are ended or left unchanged for kHold. They never enter the
// merge: the sources' levels stay where they are under them and go out
// again the moment the test ends.
//
// They are laid over the output frames only while the driver library reads
// them (OnOutput, around its pass) and taken off after, so the merge and
// the node's replies never see them; a view that shows what goes out lays
// them over its copy (Overlay).
//
// Threads: the runtime thread only (commands posted to it). Time comes from
// the runtime's clock, so the hold is tested by stepping it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dmx/frames.h"
#include "runtime/clock.h"
#include "runtime/event_log.h"

namespace veltrane::runtime {

class TestLevels {
 public:
  // Left unchanged this long, a test ends by itself: a page closed in a hurry
  // must not hold a rig at test levels through the show.
  static constexpr std::chrono::minutes kHold{10};

  // `log` may be null (no log).
  TestLevels(const Clock& clock, EventLog* log) : clock_(clock), log_(log) {}

  // Port `port` (1..4) tests `levels` on channels from `from` (1..512) on,
  // in place of whatever it tested before; `who` says in the log who set
  // them. The refusal's text, or nullopt.
  std::optional<std::string> Set(int port, int from, std::span<const std::uint8_t> levels,
                                 const std::string& who);
  // Ends port `port`'s test, logged with `why`; false when none ran.
  bool End(int port, const std::string& why);
  // Ends the tests left unchanged for kHold (on the tick); true when one did.
  bool Expire();

  bool Active(int port) const { return !tests_[Index(port)].levels.empty(); }
  // The first channel tested (1..512) and the levels; empty when none.
  int from(int port) const { return tests_[Index(port)].from; }
  const std::vector<std::uint8_t>& levels(int port) const { return tests_[Index(port)].levels; }
  // Port `port`'s output as it goes out: its test levels over `frame`.
  void Overlay(int port, dmx::DmxFrame& frame) const;

  // Lays the test levels over the output frames for as long as it lives
  // (the library's pass), then puts back what was under them, except where
  // the pass itself wrote a channel anew.
  class OnOutput {
   public:
    OnOutput(TestLevels& tests, dmx::PortFrames& frames);
    ~OnOutput();
    OnOutput(const OnOutput&) = delete;
    OnOutput& operator=(const OnOutput&) = delete;

   private:
    TestLevels& tests_;
    dmx::PortFrames& frames_;
  };

 private:
  struct Test {
    int from = 1;
    std::vector<std::uint8_t> levels;
    Clock::time_point changed{};
    dmx::DmxFrame under{};  // the sources' levels while the test lies over them
  };
  static std::size_t Index(int port) { return static_cast<std::size_t>(port - 1); }
  void Log(LogPriority priority, const std::string& text) const {
    if (log_ != nullptr) log_->Write(priority, text);
  }

  const Clock& clock_;
  EventLog* log_;
  std::array<Test, dmx::kPortCount> tests_{};
};

}  // namespace veltrane::runtime
