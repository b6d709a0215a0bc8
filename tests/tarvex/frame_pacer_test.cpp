// SPDX-License-Identifier: MIT
#include "tarvex/src/frame_pacer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

constexpr Clock::duration kPeriod = 22'668us;
const Clock::time_point kStart{1'000'000s};

// Runs the pacer as the clock thread does, every refresh reporting `moved`,
// while it stays fast and until `until`; returns the refreshes.
int RunUntil(FramePacer& p, Clock::time_point until, bool moved) {
  int refreshes = 0;
  while (p.fast() && p.Due() <= until) {
    p.Take(p.Due());
    ++refreshes;
    p.Refreshed(moved);
  }
  return refreshes;
}

TEST(FramePacerTest, RefreshesEveryFramePeriodWhileSomethingMoves) {
  FramePacer p(kPeriod, kStart);
  EXPECT_EQ(p.Due(), kStart + kPeriod);
  EXPECT_EQ(RunUntil(p, kStart + 10s, /*moved=*/true), 441);  // 10 s / 22.668 ms
  EXPECT_TRUE(p.fast());
}

TEST(FramePacerTest, StopsOnceNothingMoves) {
  FramePacer p(kPeriod, kStart);
  EXPECT_EQ(RunUntil(p, kStart + 10s, /*moved=*/false), FramePacer::kQuietFrames);
  EXPECT_FALSE(p.fast());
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
  p.Take(due);
  EXPECT_EQ(p.Due(), due + kPeriod);
}

TEST(FramePacerTest, AKickWhileFastRestartsTheQuietCount) {
  FramePacer p(kPeriod, kStart);
  for (int i = 0; i < FramePacer::kQuietFrames - 1; ++i) {
    p.Take(p.Due());
    p.Refreshed(false);
  }
  p.Kick(p.Due() - 1ms);
  p.Take(p.Due());
  p.Refreshed(false);
  EXPECT_TRUE(p.fast());  // one quiet frame since the kick, not kQuietFrames
}

TEST(FramePacerTest, AfterAStallStartsAfreshRatherThanCatchingUp) {
  FramePacer p(kPeriod, kStart);
  const auto late = kStart + 60s;  // the machine slept
  p.Take(late);
  EXPECT_EQ(p.Due(), late + kPeriod);
}

}  // namespace
}  // namespace tarvex
