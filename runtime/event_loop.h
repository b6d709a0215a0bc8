// SPDX-License-Identifier: MIT
// The runtime's event loop: epoll over the readable descriptors its parts
// watch (the Art-Net and sACN sockets, the driver library's notifications,
// the service's HTTP side), each with its handler; timers its parts
// register (the tick, the sACN deadlines, the watchdog...), all served by
// one timerfd armed to the earliest; an eventfd that wakes it for commands
// and for a stop. It owns those three descriptors; the watched ones stay
// their owners'.
//
// A wake-up is handled in this order: the wake-up's handler first (a user's
// change made before a datagram arrived is in force when the datagram is
// handled), then each readable descriptor's handler in the order the system
// reported them, the timer's expiry taken. The timers due are run by
// RunTimers(), which the owner calls after each wake-up with its clock's
// time (the runtime's clock is injectable, so tests step it).
//
// Threads. One thread runs the loop (RunOnce(), Run()) and makes every
// other call, except Wake() and Stop(), which any thread, and a signal
// handler, may call.
//
// Failures. Every system call is checked. A failure is told through the
// function given at construction, as a sentence for the user and the log,
// and the loop goes on with what works: a descriptor it cannot watch is not
// heard, a timer it cannot set leaves the deadlines to the next event, a
// missing wake-up runs the wake-up's handler in every wake-up instead. A
// failed wait ends the loop. A failure that repeats (the timer, set after
// every event) is told once until the call succeeds again.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/unique_fd.h"

namespace veltrane::runtime {

class EventLoop {
 public:
  using Handler = std::function<void()>;
  // Called on the loop's thread (or the constructing one, for a failure of
  // the constructor).
  using Told = std::function<void(const std::string& message)>;

  // Readiness reported per wait; more wait for the next one.
  static constexpr int kEventsPerWait = 16;

  explicit EventLoop(Told told);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The epoll descriptor, the timer and the wake-up were all made.
  bool ok() const { return epoll_.valid() && timer_.valid() && wake_.valid(); }

  // Watches `fd` for reading (level-triggered: a handler that leaves data
  // is called again in the next wake-up). `what` names the source in a
  // failure ("the Art-Net socket"). False when it could not (told). A
  // handler may watch and unwatch descriptors, its own included.
  bool Watch(int fd, std::string what, Handler handler);
  // Stops watching `fd`; false when it was not watched or the system
  // refused (told).
  bool Unwatch(int fd);
  bool watching(int fd) const;

  // The wake-up's handler (the runtime's command queue).
  void OnWake(Handler handler) { on_wake_ = std::move(handler); }
  // Thread-safe and async-signal-safe: the loop wakes and runs the wake-up's
  // handler first.
  void Wake();
  // Thread-safe and async-signal-safe: Run() returns after the wake-up in
  // hand.
  void Stop();
  bool stopping() const { return stop_.load(std::memory_order_acquire); }

  // Timers. A part that needs a deadline registers a timer once and sets it
  // when it wants to be called; RunTimers(now) runs each one whose time has
  // come, earliest first, once (it is cleared before its handler runs, which
  // may set it again, or set and cancel any other), then arms the loop's
  // timer for the earliest still set. `what` names it in a failure.
  using TimerId = std::size_t;
  TimerId AddTimer(std::string what, Handler handler);
  void SetTimer(TimerId id, Clock::time_point due);
  void CancelTimer(TimerId id);
  std::optional<Clock::time_point> TimerDue(TimerId id) const;
  // Runs the timers due at `now` and arms the loop's timer for the next.
  void RunTimers(Clock::time_point now);
  // The earliest time a timer is set for; nothing when none is set.
  std::optional<Clock::time_point> NextTimer() const;

  // The loop wakes at `deadline` (the steady clock counts what the timerfd's
  // CLOCK_MONOTONIC counts). The same deadline again costs no system call.
  // RunTimers() calls this; an owner without timers may call it itself.
  void ArmTimer(Clock::time_point deadline);
  // System calls made to set the timer, for tests.
  std::uint64_t timer_settings() const { return timer_settings_; }

  // Waits (at most `timeout_ms`, -1: as long as it takes) and handles one
  // wake-up. Returns how many of its descriptors (the timer and the wake-up
  // included) were ready, or -1 when the wait failed (told): the loop cannot
  // go on.
  int RunOnce(int timeout_ms = -1);
  // RunOnce(), then `after_each`, until Stop() or a failed wait.
  void Run(const Handler& after_each);

 private:
  struct Timer {
    std::string what;
    Handler handler;
    std::optional<Clock::time_point> due;
    std::uint64_t ran_in_pass = 0;
  };
  struct Source {
    int fd;
    std::uint64_t id;  // 0: unwatched during a dispatch, removed after it
    std::string what;
    Handler handler;
  };

  void Tell(const std::string& message) const {
    if (told_) told_(message);
  }
  // One failed call named and explained: "`what` (`call`: reason)".
  std::string Failure(const std::string& what, const char* call, int error) const;
  Source* Find(std::uint64_t id);
  void DrainCounter(int fd, const char* what, bool& failed_before);
  void RemoveUnwatched();

  Told told_;
  UniqueFd epoll_;
  UniqueFd timer_;
  UniqueFd wake_;
  Handler on_wake_;
  std::vector<std::unique_ptr<Source>> sources_;
  // Indexed by TimerId; few (one per part), so a scan finds the earliest.
  std::vector<Timer> timers_;
  std::uint64_t timer_pass_ = 0;  // RunTimers() calls
  std::uint64_t next_id_ = kFirstSourceId;
  bool dispatching_ = false;
  bool unwatched_ = false;  // a source's id was set to 0 since RemoveUnwatched
  std::array<epoll_event, kEventsPerWait> events_{};

  Clock::time_point armed_for_{};
  bool armed_ = false;
  bool timer_failed_ = false;  // told; told again only after a success
  bool timer_read_failed_ = false;
  bool wake_read_failed_ = false;
  std::uint64_t timer_settings_ = 0;

  std::atomic<bool> stop_{false};
  // A Wake() that failed, by its errno: told on the loop's thread.
  std::atomic<int> wake_error_{0};

  static constexpr std::uint64_t kWakeId = 1;
  static constexpr std::uint64_t kTimerId = 2;
  static constexpr std::uint64_t kFirstSourceId = 3;
};

}  // namespace veltrane::runtime
