// SPDX-License-Identifier: MIT
// When the virtual devices' clock runs.
//
// While anything moves (a refresh changed a device's lines, or new PC output,
// a mode, a link or an external input arrived) the clock refreshes the
// devices once per DMX frame period on a fixed grid, as a transmitter sends
// frame after frame, and asks the program for a dispatch each time (unless
// the program hands over its output by itself and no input is new: see
// DeviceHost::FramePassed). After kQuietFrames refreshes in which nothing
// moved, another refresh would only repeat the same frames, so the clock
// stops: the library's timer then asks the program for a dispatch every
// kIdlePoll, because a program may change its output frames without calling
// the library (the library may read them only in the dispatch). New output
// seen in that dispatch, or any other change, puts the clock back on the
// frame grid at once.
//
// Plain state with the time passed in, so that tests can step it; the
// backend keeps it under its lock.
#pragma once

#include <chrono>

namespace tarvex {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  static constexpr int kQuietFrames = 11;  // about a quarter second of unchanged frames
  static constexpr std::chrono::milliseconds kIdlePoll{200};

  FramePacer(Duration frame_period, Clock::time_point start)
      : period_(frame_period), grid_next_(start + frame_period) {}

  // Something moved at `now`: refresh from the next grid point on.
  void Kick(Clock::time_point now) {
    quiet_ = 0;
    if (fast_) return;
    fast_ = true;
    if (grid_next_ <= now) grid_next_ += ((now - grid_next_) / period_ + 1) * period_;
  }

  // While fast(): when the next refresh is due.
  Clock::time_point Due() const { return grid_next_; }

  // The clock refreshes at `now` (at or after Due()).
  void Take(Clock::time_point now) {
    grid_next_ += period_;
    // After a stall (a suspended machine) start afresh rather than catch up.
    if (now > grid_next_ + 4 * period_) grid_next_ = now + period_;
  }

  // After a refresh: whether any device's lines changed.
  void Refreshed(bool moved) {
    if (moved) {
      quiet_ = 0;
    } else if (fast_ && ++quiet_ >= kQuietFrames) {
      fast_ = false;
    }
  }

  bool fast() const { return fast_; }

 private:
  const Duration period_;
  Clock::time_point grid_next_;
  bool fast_ = true;
  int quiet_ = 0;
};

}  // namespace tarvex
