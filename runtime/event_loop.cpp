// SPDX-License-Identifier: MIT
#include "runtime/event_loop.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace veltrane::runtime {

// Waits on epoll for readable descriptors and runs the handler registered for each, matched by an
// id carried in the event. Ids 1 and 2 are the loop's own wake-up and timer; watched sources count
// up from 3 and no id is used twice, so an event for a source already unwatched finds nothing.
// RunOnce() only drains the timer: handlers that are due run in RunTimers(), which the owner calls
// after each pass and which arms the timerfd again. Wake() and Stop() reach the loop from
// elsewhere through atomics and the eventfd.
EventLoop::EventLoop(Told told) : told_(std::move(told)) {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) {
    Tell(Failure("The event loop could not be made", "epoll_create1", errno) +
         ": the node handles nothing until the program is restarted.");
    return;
  }
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer_.valid()) {
    Tell(Failure("The event loop's timer could not be made", "timerfd_create", errno) +
         ": the node's tick and the window's updates wait for the next datagram.");
  }
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) {
    Tell(Failure("The event loop's wake-up could not be made", "eventfd", errno) +
         ": commands wait for the next datagram or tick.");
  }
  const auto add = [this](int fd, std::uint64_t id, const char* what) {
    if (fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    Tell(Failure(std::string("The event loop could not watch ") + what, "epoll_ctl", errno) + ".");
    return false;
  };
  // A descriptor epoll refused is given up, so valid() later means made and watched. An invalid
  // wake_ makes RunOnce() run the wake-up's handler in every pass.
  if (!add(timer_.get(), kTimerId, "its timer")) timer_.reset();
  if (!add(wake_.get(), kWakeId, "its wake-up")) wake_.reset();
}

EventLoop::~EventLoop() = default;

std::string EventLoop::Failure(const std::string& what, const char* call, int error) const {
  return what + " (" + call + ": " + std::strerror(error) + ")";
}

bool EventLoop::Watch(int fd, std::string what, Handler handler) {
  if (!epoll_.valid()) {
    Tell("The event loop could not watch " + what + ": it was never made.");
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = next_id_;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    Tell(Failure("The event loop could not watch " + what, "epoll_ctl", errno) +
         ": nothing from it is handled until the program is restarted.");
    return false;
  }
  // Held by pointer, so a handler that watches more descriptors can grow the vector without moving
  // the Source whose handler is running. The id is used up only here, after epoll accepted it.
  sources_.push_back(
      std::make_unique<Source>(Source{fd, next_id_++, std::move(what), std::move(handler)}));
  return true;
}

bool EventLoop::Unwatch(int fd) {
  // Entries with id 0 are unwatched but not yet erased; skipping them lets the same descriptor
  // number be watched again, and unwatched again, within one dispatch.
  const auto found = std::find_if(sources_.begin(), sources_.end(),
                                  [fd](const auto& s) { return s->fd == fd && s->id != 0; });
  if (found == sources_.end()) {
    Tell("The event loop was asked to stop watching descriptor " + std::to_string(fd) +
         ", which it does not watch.");
    return false;
  }
  Source& source = **found;
  const bool removed = ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr) == 0;
  if (!removed) {
    Tell(Failure("The event loop could not stop watching " + source.what, "epoll_ctl", errno) +
         ".");
  }
  // Not heard from again either way: a descriptor the system still reports
  // finds no handler.
  source.id = 0;
  unwatched_ = true;
  // During a dispatch the source may be the one whose handler is running, and erasing it would
  // destroy that function under its own call. RunOnce() erases it once the dispatch is over.
  if (!dispatching_) RemoveUnwatched();
  return removed;
}

bool EventLoop::watching(int fd) const {
  return std::any_of(sources_.begin(), sources_.end(),
                     [fd](const auto& s) { return s->fd == fd && s->id != 0; });
}

void EventLoop::RemoveUnwatched() {
  // Most passes unwatch nothing: then the sources are not even looked at.
  if (!std::exchange(unwatched_, false)) return;
  std::erase_if(sources_, [](const auto& s) { return s->id == 0; });
}

EventLoop::Source* EventLoop::Find(std::uint64_t id) {
  for (const auto& s : sources_) {
    if (s->id == id) return s.get();
  }
  return nullptr;
}

void EventLoop::Wake() {
  if (!wake_.valid()) return;  // told when made; every pass runs the handler
  // The eventfd adds the writes up, so several calls before a pass are taken by one read and run
  // the handler once.
  const std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) {
    // Not told here: this may be another thread, or a signal handler.
    wake_error_.store(errno, std::memory_order_relaxed);
  }
}

void EventLoop::Stop() {
  // Set before the wake: in the other order the loop could wake, find the flag still false and
  // block again.
  stop_.store(true, std::memory_order_release);
  Wake();
}

EventLoop::TimerId EventLoop::AddTimer(std::string what, Handler handler) {
  // The id is the index, and it stays good because no timer is ever erased. The timer is idle
  // until SetTimer().
  timers_.push_back({std::move(what), std::move(handler), std::nullopt});
  return timers_.size() - 1;
}

void EventLoop::SetTimer(TimerId id, Clock::time_point due) {
  // Only the time is stored; the timerfd follows when RunTimers() arms it.
  if (id < timers_.size()) timers_[id].due = due;
}

void EventLoop::CancelTimer(TimerId id) {
  if (id < timers_.size()) timers_[id].due.reset();
}

std::optional<Clock::time_point> EventLoop::TimerDue(TimerId id) const {
  if (id >= timers_.size()) return std::nullopt;
  return timers_[id].due;
}

std::optional<Clock::time_point> EventLoop::NextTimer() const {
  std::optional<Clock::time_point> next;
  for (const Timer& t : timers_) {
    if (t.due && (!next || *t.due < *next)) next = t.due;
  }
  return next;
}

void EventLoop::RunTimers(Clock::time_point now) {
  // Each timer at most once per call, so one that sets itself to a time
  // already past cannot hold the loop; it runs again after the next wait.
  ++timer_pass_;
  // The timers are scanned anew after each handler, which may have set or cancelled others. With A
  // due at 10, B at 20 and now at 30, A runs first; if it cancels B, B does not run, and if it
  // sets itself to 25, it is left for a later call.
  for (;;) {
    Timer* earliest = nullptr;
    for (Timer& t : timers_) {
      if (t.ran_in_pass == timer_pass_ || !t.due || *t.due > now) continue;
      if (earliest == nullptr || *t.due < *earliest->due) earliest = &t;
    }
    if (earliest == nullptr) break;
    earliest->ran_in_pass = timer_pass_;
    earliest->due.reset();
    // A copy: the handler may add a timer, which may move the vector.
    const Handler handler = earliest->handler;
    handler();
  }
  // With no timer set the timerfd keeps its setting; should it still expire, the loop wakes and
  // finds nothing due.
  if (const auto next = NextTimer()) ArmTimer(*next);
}

void EventLoop::ArmTimer(Clock::time_point deadline) {
  if (!timer_.valid()) return;
  if (armed_ && deadline == armed_for_) return;
  const auto since_epoch = deadline.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  itimerspec setting{};
  setting.it_value.tv_sec = static_cast<time_t>(secs.count());
  // The part below a second: a deadline of 12.5 s gives tv_sec 12 and tv_nsec 500000000.
  setting.it_value.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
  // All zero would disarm it.
  if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) setting.it_value.tv_nsec = 1;
  ++timer_settings_;
  // The time is absolute, so a deadline that passed in the meantime expires at once.
  if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
    // Otherwise the test for an unchanged deadline above would skip the next try for the same
    // time.
    armed_ = false;  // tried again with the next deadline
    if (!timer_failed_) {
      timer_failed_ = true;
      Tell(Failure("The event loop's timer could not be set", "timerfd_settime", errno) +
           ": the node's tick and the window's updates wait for the next datagram.");
    }
    return;
  }
  timer_failed_ = false;
  armed_ = true;
  armed_for_ = deadline;
}

void EventLoop::DrainCounter(int fd, const char* what, bool& failed_before) {
  std::uint64_t value = 0;
  for (;;) {
    // Reading sets the counter back to zero. Left unread, the descriptor stays readable and every
    // epoll_wait would return at once.
    if (::read(fd, &value, sizeof value) >= 0) break;
    if (errno == EINTR) continue;
    // Another reader took it first, or a timer set again since: nothing to
    // take, nothing wrong.
    if (errno == EAGAIN) break;
    if (!failed_before) {
      failed_before = true;
      Tell(Failure(std::string("The event loop could not read ") + what, "read", errno) + ".");
    }
    return;
  }
  failed_before = false;
}

int EventLoop::RunOnce(int timeout_ms) {
  if (!epoll_.valid()) return -1;
  const int n = ::epoll_wait(epoll_.get(), events_.data(), kEventsPerWait, timeout_ms);
  if (n < 0) {
    // A signal ended the wait: 0 sends Run() back to its stop test, as the signal's handler may
    // have called Stop().
    if (errno == EINTR) return 0;
    Tell(Failure("The event loop stopped", "epoll_wait", errno) +
         ": the node handles nothing until the program is restarted.");
    return -1;
  }
  // Taken and cleared in one step, so a failure is told once; of several since the last pass, the
  // latest errno is told.
  if (const int error = wake_error_.exchange(0, std::memory_order_relaxed); error != 0) {
    Tell(Failure("A command could not wake the event loop", "write", error) + ".");
  }
  bool woken = !wake_.valid();  // without a wake-up, every pass looks for commands
  // A pass of its own, since the system may report the wake-up last: for ids 5, 1, 2 the wake-up's
  // handler runs first, then source 5's, then the timer is drained.
  for (int i = 0; i < n; ++i) {
    if (events_[static_cast<std::size_t>(i)].data.u64 == kWakeId) {
      DrainCounter(wake_.get(), "its wake-up", wake_read_failed_);
      woken = true;
    }
  }
  if (woken && on_wake_) on_wake_();
  dispatching_ = true;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t id = events_[static_cast<std::size_t>(i)].data.u64;
    if (id == kWakeId) continue;
    if (id == kTimerId) {
      DrainCounter(timer_.get(), "its timer", timer_read_failed_);
      continue;
    }
    // Looked up each time: an earlier handler may have unwatched it.
    if (Source* source = Find(id)) source->handler();
  }
  dispatching_ = false;
  RemoveUnwatched();
  return n;
}

void EventLoop::Run(const Handler& after_each) {
  while (!stopping()) {
    // A Stop() made during a pass still lets after_each run once before the loop ends; a failed
    // wait returns without it. after_each must hold a function, as calling an empty one throws.
    if (RunOnce() < 0) return;
    after_each();
  }
}

}  // namespace veltrane::runtime
