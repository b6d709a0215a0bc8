// SPDX-License-Identifier: MIT
// The event loop on its own: descriptors watched and unwatched, the order of
// a wake-up, the timer set only when its deadline moves, failures told.
#include "runtime/event_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// An eventfd a test makes readable at will.
struct Readable {
  Readable() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  void Signal() const {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(fd.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  void Take() const {
    std::uint64_t value = 0;
    EXPECT_EQ(::read(fd.get(), &value, sizeof value), static_cast<ssize_t>(sizeof value));
  }
  UniqueFd fd;
};

class Loop : public ::testing::Test {
 protected:
  std::vector<std::string> told_;
  EventLoop loop_{[this](const std::string& message) { told_.push_back(message); }};
  std::vector<std::string> ran_;
};

TEST_F(Loop, AWatchedDescriptorsHandlerRunsWhileItIsReadableAndNotOnceUnwatched) {
  ASSERT_TRUE(loop_.ok());
  Readable a;
  ASSERT_TRUE(loop_.Watch(a.fd.get(), "a", [&] { ran_.push_back("a"); }));
  EXPECT_TRUE(loop_.watching(a.fd.get()));
  a.Signal();
  EXPECT_EQ(loop_.RunOnce(), 1);
  EXPECT_EQ(loop_.RunOnce(), 1);  // still readable: level-triggered
  EXPECT_THAT(ran_, ElementsAre("a", "a"));

  ASSERT_TRUE(loop_.Unwatch(a.fd.get()));
  EXPECT_FALSE(loop_.watching(a.fd.get()));
  EXPECT_EQ(loop_.RunOnce(0), 0);
  EXPECT_THAT(ran_, ElementsAre("a", "a"));
  EXPECT_TRUE(told_.empty());
}

// Commands come first in a wake-up: a user's change made before a datagram
// arrived is in force when the datagram is handled.
TEST_F(Loop, TheWakeUpsHandlerRunsBeforeTheDescriptorsOfTheSameWakeUp) {
  Readable a;
  Readable b;
  loop_.OnWake([&] { ran_.push_back("wake"); });
  ASSERT_TRUE(loop_.Watch(a.fd.get(), "a", [&] {
    ran_.push_back("a");
    a.Take();
  }));
  ASSERT_TRUE(loop_.Watch(b.fd.get(), "b", [&] {
    ran_.push_back("b");
    b.Take();
  }));
  b.Signal();
  a.Signal();
  loop_.Wake();  // last, and still first
  EXPECT_EQ(loop_.RunOnce(), 3);
  ASSERT_EQ(ran_.size(), 3u);
  EXPECT_EQ(ran_[0], "wake");
  EXPECT_THAT(std::vector(ran_.begin() + 1, ran_.end()), UnorderedElementsAre("a", "b"));
  EXPECT_EQ(loop_.RunOnce(0), 0);  // the wake-up was taken with its handler
}

// A handler that unwatches another descriptor of the same wake-up keeps
// that one's handler from running; one that unwatches itself ends safely.
TEST_F(Loop, AHandlerMayUnwatchDescriptorsOfItsOwnWakeUp) {
  Readable a;
  Readable b;
  const auto watch = [&](Readable& self, Readable& other, const char* name) {
    return loop_.Watch(self.fd.get(), name, [&, name] {
      ran_.push_back(name);
      loop_.Unwatch(other.fd.get());
      loop_.Unwatch(self.fd.get());
    });
  };
  ASSERT_TRUE(watch(a, b, "a"));
  ASSERT_TRUE(watch(b, a, "b"));
  a.Signal();
  b.Signal();
  EXPECT_EQ(loop_.RunOnce(), 2);
  EXPECT_EQ(ran_.size(), 1u);  // whichever came first
  EXPECT_FALSE(loop_.watching(a.fd.get()));
  EXPECT_FALSE(loop_.watching(b.fd.get()));
}

TEST_F(Loop, StopEndsRunAfterTheWakeUpInHand) {
  int passes = 0;
  std::thread stopper([this] { loop_.Stop(); });
  loop_.Run([&] { ++passes; });
  stopper.join();
  EXPECT_TRUE(loop_.stopping());
  EXPECT_LE(passes, 1);
}

// The timer wakes the loop at its deadline; the same deadline again costs
// no system call (the runtime sets it after every event). The waits are
// bounded only so that a fault fails instead of hanging.
TEST_F(Loop, TheTimerIsSetOnlyWhenItsDeadlineMoves) {
  constexpr int kBound = 10'000;  // ms
  const Clock::time_point past = std::chrono::steady_clock::now() - 1s;
  loop_.ArmTimer(past);
  EXPECT_EQ(loop_.timer_settings(), 1u);
  loop_.ArmTimer(past);
  EXPECT_EQ(loop_.timer_settings(), 1u);
  EXPECT_EQ(loop_.RunOnce(kBound), 1);  // the deadline has passed
  EXPECT_EQ(loop_.RunOnce(0), 0);       // the expiry was taken
  loop_.ArmTimer(past + 1ms);
  EXPECT_EQ(loop_.timer_settings(), 2u);
  EXPECT_EQ(loop_.RunOnce(kBound), 1);
  loop_.ArmTimer(std::chrono::steady_clock::now() + 1h);
  EXPECT_EQ(loop_.RunOnce(0), 0);  // not yet
  EXPECT_TRUE(told_.empty());
}

// Registered timers on a stepped time: each runs once its time has come,
// earliest first, at most once a pass even when it sets itself to a time
// already past; a handler may set or cancel others; the loop's one timer is
// armed for the earliest left.
TEST_F(Loop, RegisteredTimersRunWhenDueEarliestFirstOncePerPass) {
  const Clock::time_point t0 = std::chrono::steady_clock::now() + 1h;
  EventLoop::TimerId tick = 0;
  EventLoop::TimerId deadline = 0;
  EventLoop::TimerId eager = 0;
  tick = loop_.AddTimer("the tick", [&] {
    ran_.push_back("tick");
    loop_.SetTimer(tick, t0 + 1s);  // periodic
  });
  deadline = loop_.AddTimer("a deadline", [&] {
    ran_.push_back("deadline");
    loop_.CancelTimer(eager);
  });
  eager = loop_.AddTimer("eager", [&] {
    ran_.push_back("eager");
    loop_.SetTimer(eager, t0 - 1h);  // always already due
  });
  loop_.SetTimer(tick, t0 + 300ms);
  loop_.SetTimer(deadline, t0 + 200ms);
  loop_.SetTimer(eager, t0 + 100ms);
  EXPECT_EQ(loop_.NextTimer(), t0 + 100ms);

  loop_.RunTimers(t0);  // nothing due
  EXPECT_TRUE(ran_.empty());
  loop_.RunTimers(t0 + 150ms);
  EXPECT_THAT(ran_, ElementsAre("eager"));  // once, though it set itself to the past
  loop_.RunTimers(t0 + 300ms);
  // eager (already due) first, then the deadline, which cancels eager, then the tick.
  EXPECT_THAT(ran_, ElementsAre("eager", "eager", "deadline", "tick"));
  EXPECT_EQ(loop_.TimerDue(eager), std::nullopt);
  EXPECT_EQ(loop_.TimerDue(deadline), std::nullopt);
  EXPECT_EQ(loop_.TimerDue(tick), t0 + 1s);
  EXPECT_EQ(loop_.NextTimer(), t0 + 1s);
  const std::uint64_t settings = loop_.timer_settings();
  loop_.RunTimers(t0 + 500ms);  // the same earliest: no system call
  EXPECT_EQ(loop_.timer_settings(), settings);
  EXPECT_TRUE(told_.empty());
}

// A failure is told in a sentence naming the source, the call and the
// system's reason; the loop goes on with the rest.
TEST_F(Loop, ADescriptorThatCannotBeWatchedIsToldAndTheOthersStillRun) {
  int closed = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(closed, 0);
  ::close(closed);
  EXPECT_FALSE(loop_.Watch(closed, "the Art-Net socket", [&] { ran_.push_back("closed"); }));
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_THAT(told_[0],
              HasSubstr("could not watch the Art-Net socket (epoll_ctl: Bad file descriptor)"));
  EXPECT_FALSE(loop_.watching(closed));

  EXPECT_FALSE(loop_.Unwatch(closed));  // never watched: told too
  ASSERT_EQ(told_.size(), 2u);
  EXPECT_THAT(told_[1], HasSubstr("does not watch"));

  Readable a;
  ASSERT_TRUE(loop_.Watch(a.fd.get(), "a", [&] { ran_.push_back("a"); }));
  a.Signal();
  EXPECT_EQ(loop_.RunOnce(), 1);
  EXPECT_THAT(ran_, ElementsAre("a"));
}

// A descriptor closed behind the loop's back cannot be unwatched by the
// system; told, and its handler never runs again.
TEST_F(Loop, ADescriptorClosedWhileWatchedIsToldWhenUnwatched) {
  const int fd = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_TRUE(loop_.Watch(fd, "the driver library's notifications", [&] { ran_.push_back("x"); }));
  ::close(fd);
  EXPECT_FALSE(loop_.Unwatch(fd));
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_THAT(told_[0], HasSubstr("could not stop watching the driver library's notifications "
                                  "(epoll_ctl: Bad file descriptor)"));
  EXPECT_FALSE(loop_.watching(fd));
}

}  // namespace
}  // namespace veltrane::runtime
