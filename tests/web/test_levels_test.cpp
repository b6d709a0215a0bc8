// SPDX-License-Identifier: MIT
// Test levels at the node: over the sources' output while the library reads
// it, off again after, ended by a DELETE or ten minutes without a change.
#include "runtime/test_levels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

namespace veltrane::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Testing : public ::testing::Test {
 protected:
  // Channels 1..6 of port `port`'s output frame.
  std::array<std::uint8_t, 6> FirstSix(int port) const {
    const auto& f = frames_.PortOutFrame[static_cast<std::size_t>(port - 1)];
    return {f[0], f[1], f[2], f[3], f[4], f[5]};
  }
  // What the library sees in a pass: channels 1..6 of port `port`.
  std::array<std::uint8_t, 6> InPass(int port) {
    const TestLevels::OnOutput pass(tests_, frames_);
    return FirstSix(port);
  }

  ManualClock clock_;
  KeptLog log_;
  TestLevels tests_{clock_, &log_};
  dmx::PortFrames frames_;
  const std::array<std::uint8_t, 3> levels_{255, 128, 0};
};

TEST_F(Testing, LevelsGoOutAboveTheSourcesAndTheSourcesComeBack) {
  frames_.PortOutFrame[1][0] = 11;  // a console's levels on port 2
  frames_.PortOutFrame[1][1] = 22;
  frames_.PortOutFrame[1][2] = 33;
  frames_.PortOutFrame[1][3] = 44;
  ASSERT_EQ(tests_.Set(2, 2, levels_, "2.0.0.9"), std::nullopt);
  EXPECT_TRUE(tests_.Active(2));
  EXPECT_FALSE(tests_.Active(1));
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0],
            "port 2: testing channels 2-4, set from 2.0.0.9: above every source until ended or "
            "10 minutes without a change");
  EXPECT_EQ(log_.priorities[0], LogPriority::kWarning);

  EXPECT_THAT(InPass(2), ElementsAre(11, 255, 128, 0, 0, 0));   // channel 2 on is the test's
  EXPECT_THAT(FirstSix(2), ElementsAre(11, 22, 33, 44, 0, 0));  // the merge's own, after
  EXPECT_THAT(InPass(1), ElementsAre(0, 0, 0, 0, 0, 0));        // other ports untouched

  // The console changes its levels under the test: kept for the end.
  frames_.PortOutFrame[1][2] = 99;
  EXPECT_THAT(InPass(2), ElementsAre(11, 255, 128, 0, 0, 0));
  dmx::DmxFrame shown = frames_.PortOutFrame[1];
  tests_.Overlay(2, shown);
  EXPECT_EQ(shown[2], 128);

  // A fader moved: the same channels, no new line.
  const std::array<std::uint8_t, 3> moved{200, 128, 0};
  ASSERT_EQ(tests_.Set(2, 2, moved, "2.0.0.9"), std::nullopt);
  EXPECT_EQ(log_.lines.size(), 1u);
  EXPECT_THAT(InPass(2), ElementsAre(11, 200, 128, 0, 0, 0));

  EXPECT_TRUE(tests_.End(2, "ended from 2.0.0.9"));
  EXPECT_FALSE(tests_.End(2, "again"));
  EXPECT_THAT(log_.lines.back(),
              HasSubstr("port 2: testing ended (ended from 2.0.0.9); the sources' levels"));
  EXPECT_THAT(InPass(2), ElementsAre(11, 22, 99, 44, 0, 0));
}

TEST_F(Testing, TenMinutesWithoutAChangeEndTheTest) {
  ASSERT_EQ(tests_.Set(1, 1, levels_, "127.0.0.1"), std::nullopt);
  clock_.Advance(9min);
  EXPECT_FALSE(tests_.Expire());
  ASSERT_EQ(tests_.Set(1, 1, levels_, "127.0.0.1"), std::nullopt);  // a PUT holds it on
  clock_.Advance(9min + 59s);
  EXPECT_FALSE(tests_.Expire());
  EXPECT_TRUE(tests_.Active(1));
  clock_.Advance(1s);
  EXPECT_TRUE(tests_.Expire());
  EXPECT_FALSE(tests_.Active(1));
  EXPECT_EQ(log_.lines.back(),
            "port 1: testing ended (no change for 10 minutes); the sources' levels go out again");
  EXPECT_THAT(InPass(1), ElementsAre(0, 0, 0, 0, 0, 0));
}

TEST_F(Testing, LevelsOutsideThePortOrTheUniverseAreRefused) {
  struct Row {
    int port;
    int from;
    std::size_t count;
    const char* error;
  };
  const Row rows[] = {
      {0, 1, 1, "no port 0"},
      {5, 1, 1, "no port 5"},
      {1, 0, 1, "from: 0 is out of range"},
      {1, 513, 1, "from: 513 is out of range"},
      {1, 1, 0, "at least one level"},
      {1, 510, 4, "4 levels from channel 510 go past channel 512"},
  };
  const std::array<std::uint8_t, 4> four{1, 2, 3, 4};
  for (const Row& row : rows) {
    const auto error = tests_.Set(row.port, row.from, {four.data(), row.count}, "x");
    ASSERT_TRUE(error.has_value()) << row.error;
    EXPECT_THAT(*error, HasSubstr(row.error));
  }
  EXPECT_TRUE(log_.lines.empty());
  // The last channel is fine.
  ASSERT_EQ(tests_.Set(4, 509, four, "x"), std::nullopt);
  const TestLevels::OnOutput pass(tests_, frames_);
  EXPECT_EQ(frames_.PortOutFrame[3][511], 4);
}

}  // namespace
}  // namespace veltrane::runtime
