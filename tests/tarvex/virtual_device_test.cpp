// SPDX-License-Identifier: MIT
#include "tarvex/src/virtual_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "tarvex/src/registry.h"
#include "tarvex/src/serial.h"

namespace tarvex {
namespace {

std::vector<std::string> Texts(const std::vector<Serial>& serials) {
  std::vector<std::string> out;
  for (const auto& s : serials) out.push_back(SerialText(s));
  return out;
}

TEST(VirtualDeviceSpecTest, ACountGivesNumberedSerials) {
  std::vector<std::string> errors;
  EXPECT_THAT(Texts(ParseVirtualDeviceList("2", &errors)),
              ::testing::ElementsAre("VTX0000000000001", "VTX0000000000002"));
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(ParseVirtualDeviceList("0", &errors).empty());
  EXPECT_TRUE(ParseVirtualDeviceList("", &errors).empty());
  EXPECT_TRUE(ParseVirtualDeviceList("  ", &errors).empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(Texts(ParseVirtualDeviceList("32", &errors)).back(), "VTX0000000000032");
}

TEST(VirtualDeviceSpecTest, TooManyOrMalformedEntriesAreLeftOutWithAReason) {
  const struct {
    std::string_view text;
    std::vector<std::string> serials;
    std::string error;  // a part of the one complaint expected, or "" for none
  } cases[] = {
      {"ABCDEFGHIJKLMNOP, QRSTUVWXYZ123456", {"ABCDEFGHIJKLMNOP", "QRSTUVWXYZ123456"}, ""},
      {"ABCDEFGHIJKLMNOP,,", {"ABCDEFGHIJKLMNOP"}, ""},
      {"SHORT,ABCDEFGHIJKLMNOP", {"ABCDEFGHIJKLMNOP"}, "\"SHORT\" is not a serial"},
      {"ABCDEFGHIJKLMNOPQ", {}, "is not a serial"},
      {"0000000000000000,ABCDEFGHIJKLMNOP", {"ABCDEFGHIJKLMNOP"}, "is not a serial"},
      {"ABCDEFGH IJKLMNOP", {}, "is not a serial"},
      {"ABCDEFGHIJKLMNOP,ABCDEFGHIJKLMNOP", {"ABCDEFGHIJKLMNOP"}, "repeated"},
      {"99999999999999999999999", {}, "more than 32"},
      {"-1", {}, "is not a serial"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    const auto serials = ParseVirtualDeviceList(c.text, &errors);
    if (c.error.find("more than") != std::string::npos) {
      EXPECT_EQ(serials.size(), kMaxVirtualDevices) << c.text;
    } else {
      EXPECT_EQ(Texts(serials), c.serials) << c.text;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << c.text;
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.text;
      EXPECT_THAT(errors[0], ::testing::HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(VirtualDeviceSpecTest, ListsStopAtThirtyTwoDevices) {
  std::string text;
  for (int i = 0; i < 33; ++i) text += "DEVICE" + std::to_string(1000000000 + i) + ",";
  std::vector<std::string> errors;
  EXPECT_EQ(ParseVirtualDeviceList(text, &errors).size(), 32u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("more than 32"));
}

// The clock stops refreshing once a refresh changes nothing: so a refresh
// must report every change a later one could still make.
TEST(VirtualDeviceRefreshTest, ReportsMovementUntilTheLinesSettle) {
  VirtualBackend backend("");  // not started: no clock, refreshed by hand
  Frame levels{};
  levels[0] = 200;
  levels[511] = 7;
  // Per mode: whether the first refresh after new PC output changes anything
  // (modes 0 and 1 ignore PC output; 4 and 5 make PC In fresh).
  const bool first_moves[kModeCount] = {false, false, true, true, true, true, true, true};
  for (int mode = 0; mode < kModeCount; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    VirtualDevice d(*ParseSerial("VTX0000000000001"), &backend);
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.SetMode(mode));
    d.PutPcOutput(levels);
    EXPECT_EQ(d.Refresh(), first_moves[mode]);
    EXPECT_FALSE(d.Refresh());  // through the loopback cable too
    d.PutPcOutput(levels);      // the same frame again
    EXPECT_FALSE(d.Refresh());
    d.SetExternalInput(2, std::array<std::uint8_t, 1>{9});
    // The input changed at once; the refresh passes it on where the mode says.
    EXPECT_EQ(d.Refresh(), (mode & (kModeDmxInToDmxOut | kModeDmxInToPcIn)) != 0);
    EXPECT_FALSE(d.Refresh());
    d.Close();
  }
}

// Once the devices have settled, the library's timer (not a thread of ours)
// makes the descriptor readable now and then; a dispatch takes the expiry.
TEST(RegistryIdlePollTest, TheTimerAsksForDispatchesUntilItIsStopped) {
  Registry registry;
  const auto readable = [&](int timeout_ms) {
    pollfd p{registry.notification_fd(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  };
  ASSERT_GE(registry.notification_fd(), 0);
  EXPECT_FALSE(readable(0));
  registry.SetIdlePoll(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(readable(2000)) << "expiry " << i;
    registry.Dispatch();
    EXPECT_FALSE(readable(0)) << "the dispatch took expiry " << i;
  }
  registry.SetIdlePoll(std::chrono::milliseconds(0));
  EXPECT_FALSE(readable(50));
  // A request still makes it readable, as before.
  registry.RequestDispatch();
  EXPECT_TRUE(readable(0));
  registry.Dispatch();
  EXPECT_FALSE(readable(0));
}

// A frame asks the program for a dispatch unless the program handed over its
// output by itself since the frame before (a dispatch with nothing pending)
// and the frame brought no new input.
TEST(RegistryFramePassedTest, AProgramThatHandsOverByItselfIsAskedOnlyForNewInput) {
  Registry registry;
  const auto readable = [&] {
    pollfd p{registry.notification_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  registry.FramePassed(false);
  EXPECT_TRUE(readable()) << "a program that waits to be asked";
  registry.Dispatch();
  ASSERT_FALSE(readable());

  registry.Dispatch();  // nothing pending: a hand-over of its own
  registry.FramePassed(false);
  EXPECT_FALSE(readable());
  registry.FramePassed(false);  // no hand-over since the frame before
  EXPECT_TRUE(readable());
  registry.Dispatch();
  ASSERT_FALSE(readable());

  registry.Dispatch();
  registry.FramePassed(true);
  EXPECT_TRUE(readable()) << "new input";
  registry.Dispatch();
  EXPECT_FALSE(readable());
}

}  // namespace
}  // namespace tarvex
