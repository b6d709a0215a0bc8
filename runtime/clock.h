// SPDX-License-Identifier: MIT
// Where the runtime's time comes from. The real one is the monotonic clock
// (what the event loop's timerfd counts in); tests step a manual one, so the
// tick and the snapshot pacing are tested without waiting.
#pragma once

#include <chrono>

namespace veltrane::runtime {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
};

// Stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  time_point Now() const override { return now_; }
  void Advance(std::chrono::nanoseconds by) { now_ += by; }

 private:
  time_point now_{std::chrono::seconds(1000)};
};

}  // namespace veltrane::runtime
