#include "tarvex/src/frame_pacer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;
using Work = FramePacer::Work;

constexpr Clock::duration kPeriod = 22'668us;
const Clock::time_point kStart{1'000'000s};

// Runs the pacer as the clock thread does, every refresh reporting `moved`,
// until `until`; returns how many refreshes and polls it did.
struct Counts {
  int refreshes = 0;
  int polls = 0;
};
Counts RunUntil(FramePacer& p, Clock::time_point until, bool moved) {
  Counts c;
  while (p.Due() <= until) {
    const auto now = p.Due();
    if (p.Take(now) == Work::kRefresh) {
      ++c.refreshes;
      p.Refreshed(moved, now);
    } else {
      ++c.polls;
    }
  }
  return c;
}

TEST(FramePacerTest, RefreshesEveryFramePeriodWhileSomethingMoves) {
  FramePacer p(kPeriod, kStart);
  EXPECT_EQ(p.Due(), kStart + kPeriod);
  const Counts c = RunUntil(p, kStart + 10s, /*moved=*/true);
  EXPECT_EQ(c.refreshes, 441);  // 10 s / 22.668 ms
  EXPECT_EQ(c.polls, 0);
  EXPECT_TRUE(p.fast());
}

TEST(FramePacerTest, SlowsToOccasionalPollsOnceNothingMoves) {
  FramePacer p(kPeriod, kStart);
  const Counts c = RunUntil(p, kStart + 10s, /*moved=*/false);
  EXPECT_EQ(c.refreshes, FramePacer::kQuietFrames);
  EXPECT_FALSE(p.fast());
  // The rest of the ten seconds: a dispatch every kSlowPoll, no refresh.
  const auto slow = 10s - FramePacer::kQuietFrames * kPeriod;
  EXPECT_NEAR(c.polls, slow / FramePacer::kSlowPoll, 1);
  EXPECT_LT(c.polls, 10s / 100ms);
}

TEST(FramePacerTest, AKickResumesRefreshingAtTheNextGridPoint) {
  FramePacer p(kPeriod, kStart);
  RunUntil(p, kStart + 5s, /*moved=*/false);
  ASSERT_FALSE(p.fast());
  // New output 7.3 s in, between two grid points: the frame that carries it
  // starts at the next one, as on a line that never stopped sending.
  const auto kick = kStart + 7300ms;
  p.Kick(kick);
  EXPECT_TRUE(p.fast());
  const auto due = p.Due();
  EXPECT_GT(due, kick);
  EXPECT_LE(due, kick + kPeriod);
  EXPECT_EQ((due - kStart) % kPeriod, Clock::duration::zero());
  EXPECT_EQ(p.Take(due), Work::kRefresh);
  EXPECT_EQ(p.Due(), due + kPeriod);
}

TEST(FramePacerTest, AKickWhileFastRestartsTheQuietCount) {
  FramePacer p(kPeriod, kStart);
  for (int i = 0; i < FramePacer::kQuietFrames - 1; ++i) {
    const auto now = p.Due();
    ASSERT_EQ(p.Take(now), Work::kRefresh);
    p.Refreshed(false, now);
  }
  p.Kick(p.Due() - 1ms);
  const auto now = p.Due();
  p.Take(now);
  p.Refreshed(false, now);
  EXPECT_TRUE(p.fast());  // one quiet frame since the kick, not kQuietFrames
}

TEST(FramePacerTest, AfterAStallStartsAfreshRatherThanCatchingUp) {
  FramePacer p(kPeriod, kStart);
  const auto late = kStart + 60s;  // the machine slept
  EXPECT_EQ(p.Take(late), Work::kRefresh);
  EXPECT_EQ(p.Due(), late + kPeriod);
}

}  // namespace
}  // namespace tarvex
