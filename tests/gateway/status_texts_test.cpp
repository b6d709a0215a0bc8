// SPDX-License-Identifier: MIT
#include "gateway/status_texts.h"

#include <gtest/gtest.h>

#include <cstring>

namespace veltrane::gateway {
namespace {

using artnet::NodeState;

TEST(StatusTexts, StartUpValues) {
  const NodeState state;
  EXPECT_EQ(AddressSourceText(state), "Art-Net addressing is user controlled");
  EXPECT_EQ(AddressSettingsText(state),
            "Subnet: 0"
            "\n\rPort1 Out: 0\tPort1 In : 0"
            "\n\rPort2 Out: 0\tPort2 In : 0"
            "\n\rPort3 Out: 0\tPort3 In : 0"
            "\n\rPort4 Out: 0\tPort4 In : 0");
  EXPECT_EQ(NameSettingsText(state), "Short Name: \n\rLong Name: ");
  for (int p = 1; p <= 4; ++p) {
    EXPECT_EQ(MergeIndicatorText(state, p), "OFF") << p;
    EXPECT_EQ(InputIndicatorText(state, p), "ON ") << p;
  }
}

TEST(StatusTexts, NetworkAddressingShowsEffectiveValuesInUpperCaseHex) {
  NodeState state;
  state.NetworkProgrammed = true;
  state.Subnet = 3;
  state.UniOut = {10, 15, 0, 9};
  state.UniIn = {1, 11, 12, 255};  // 255: a universe box without a selection
  EXPECT_EQ(AddressSourceText(state), "Art-Net addressing is overwritten by network");
  EXPECT_EQ(AddressSettingsText(state),
            "Subnet: 3"
            "\n\rPort1 Out: A\tPort1 In : 1"
            "\n\rPort2 Out: F\tPort2 In : B"
            "\n\rPort3 Out: 0\tPort3 In : C"
            "\n\rPort4 Out: 9\tPort4 In : FF");
}

// The failsafe is told after the sub-net once it is not hold, with the ports
// where it is engaged; hold, the outputs' old way, is never told.
TEST(StatusTexts, FailsafeFollowsTheSubnetOnceItIsNotHold) {
  struct Case {
    config::Failsafe failsafe;
    int seconds;
    std::array<bool, 4> engaged;
    const char* text;
  };
  const Case cases[] = {
      {config::Failsafe::kHold, 10, {}, ""},
      {config::Failsafe::kHold, 5, {true, true, true, true}, ""},
      {config::Failsafe::kZero, 10, {}, "Failsafe: Zero after 10 s"},
      {config::Failsafe::kFull,
       1,
       {false, true, false, true},
       "Failsafe: Full after 1 s, on at 2 4"},
      {config::Failsafe::kScene,
       60,
       {true, false, false, false},
       "Failsafe: Scene after 60 s, on at 1"},
  };
  for (const Case& c : cases) {
    config::NodeConfig config;
    config.failsafe = c.failsafe;
    config.failsafe_seconds = c.seconds;
    EXPECT_EQ(FailsafeText(config, c.engaged), c.text);
  }
  NodeState state;
  state.Subnet = 2;
  config::NodeConfig config;
  config.failsafe = config::Failsafe::kZero;
  EXPECT_EQ(AddressSettingsText(state, FailsafeText(config, {})),
            "Subnet: 2  Failsafe: Zero after 10 s"
            "\n\rPort1 Out: 0\tPort1 In : 0"
            "\n\rPort2 Out: 0\tPort2 In : 0"
            "\n\rPort3 Out: 0\tPort3 In : 0"
            "\n\rPort4 Out: 0\tPort4 In : 0");
}

TEST(StatusTexts, NamesEndAtTheirFirstZeroByteOrFillTheirField) {
  NodeState state;
  std::memcpy(state.ShortName.data(), "ExactlyEighteen-18", 18);  // no zero byte
  std::memcpy(state.LongName.data(), "Stage left\0junk", 15);
  EXPECT_EQ(NameSettingsText(state), "Short Name: ExactlyEighteen-18\n\rLong Name: Stage left");
  state.LongName.fill('L');  // 64 bytes, no zero byte
  EXPECT_EQ(NameSettingsText(state),
            "Short Name: ExactlyEighteen-18\n\rLong Name: " + std::string(64, 'L'));
}

TEST(StatusTexts, MergeIndicatorTable) {
  struct Case {
    bool merging, ltp;
    const char* text;
  };
  for (const Case& c : {Case{false, false, "OFF"}, Case{false, true, "OFF"},
                        Case{true, false, "HTP"}, Case{true, true, "LPT"}}) {
    NodeState state;
    state.Merging[2] = c.merging;
    state.MergeLtp[2] = c.ltp;
    EXPECT_EQ(MergeIndicatorText(state, 3), c.text) << c.merging << c.ltp;
    EXPECT_EQ(MergeIndicatorText(state, 1), "OFF");
  }
}

TEST(StatusTexts, InputIndicatorFollowsOnlyItsOwnPort) {
  NodeState state;
  state.InputEnabled[1] = false;
  EXPECT_EQ(InputIndicatorText(state, 1), "ON ");
  EXPECT_EQ(InputIndicatorText(state, 2), "OFF");
  EXPECT_EQ(InputIndicatorText(state, 3), "ON ");
  EXPECT_EQ(InputIndicatorText(state, 4), "ON ");
}

}  // namespace
}  // namespace veltrane::gateway
