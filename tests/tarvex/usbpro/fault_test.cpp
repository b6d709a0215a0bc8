// SPDX-License-Identifier: MIT
// Widgets that misbehave, behind the registry: one that hangs in the middle
// of a message, one that sends garbage between its messages, one unplugged
// while the library is writing to it. Each time the faulty widget's port
// recovers or is released, a second widget keeps its output all along, no
// library thread spins while the faulty widget is silent, and a hung widget
// is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/tarvex/usbpro/backend_fixture.h"
#include "tests/tarvex/usbpro/fault_support.h"

namespace tarvex::usbpro {
namespace {

using usbpro_testing::EmulatorProcess;
using usbpro_testing::WaitUntil;

class UsbProFaultTest : public UsbProFaultFixture {};

TEST_F(UsbProFaultTest, WidgetThatHangsMidMessageRecoversWhenItAnswersAgain) {
  StartPair({});
  // Half a Received DMX message (it announces 258 bytes), then nothing: the
  // widget neither answers nor reads what the library writes.
  ASSERT_EQ(faulty().Command("garbage 7e0502010000aabb"), "ok");
  ASSERT_EQ(faulty().Command("stall"), "ok");
  // The library's frames fill the terminal until it takes no more.
  ASSERT_TRUE(
      WaitUntil([&] { return HostBlocked(faulty()); }, [&] { Pump(); }, std::chrono::seconds(30)));
  ExpectBystanderKeepsItsOutput(0xB2);
  ExpectQuietCpu("hung_widget");
  // A hung widget is not an unplugged one: it stays listed and linked, and
  // the operator is told that its output is held.
  EXPECT_EQ(Connected().size(), 2u);
  EXPECT_TRUE(
      WaitUntil([&] { return Reported("widget " + std::string(kFaultySerial) + " takes no data"); },
                [&] { Pump(); }));
  EXPECT_FALSE(Reported(std::string(kBystanderSerial) + " takes no data"));

  ASSERT_EQ(faulty().Command("resume"), "ok");
  faulty_out_[0] = 0xA2;
  EXPECT_TRUE(WaitUntil([&] { return Out(faulty()).hex.starts_with("a2"); }, [&] { Pump(); }));
  EXPECT_TRUE(WaitUntil([&] { return Reported(" takes data again"); }, [&] { Pump(); }));
  // Nothing the library wrote while it waited was broken, and the half
  // message it was sent was dropped: input arrives again.
  EXPECT_NE(faulty().Command("stats").find(" bad=0 "), std::string::npos);
  ASSERT_EQ(registry_.SetMode(S(kFaultySerial), 4), kDone);
  ASSERT_TRUE(WaitUntil([&] { return Listening(faulty()); }, [&] { Pump(); }));
  ASSERT_EQ(faulty().Command("in 2a"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return faulty_in_[0] == 0x2A; }, [&] { Pump(); }));

  // Hung again, in the middle of the library's writes: the program ends
  // without waiting for it.
  ASSERT_EQ(registry_.SetMode(S(kFaultySerial), 2), kDone);
  ASSERT_EQ(faulty().Command("stall"), "ok");
  ASSERT_TRUE(
      WaitUntil([&] { return HostBlocked(faulty()); }, [&] { Pump(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(StopsPromptly());
}

// The firmware decides how the widget reports its input: changes of state
// (label 9) or every packet (label 5).
class UsbProGarbageTest : public UsbProFaultFixture,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(UsbProGarbageTest, GarbageBetweenMessagesNeverHidesTheInputThatFollows) {
  StartPair({"--firmware", GetParam()});
  ASSERT_EQ(registry_.SetMode(S(kFaultySerial), 4), kDone);
  ASSERT_TRUE(WaitUntil([&] { return Listening(faulty()); }, [&] { Pump(); }));
  struct Case {
    const char* what;
    const char* bytes;
  };
  const Case cases[] = {
      {"noise without a start byte", "0102030405e7e7e7ff00"},
      {"a lone start byte", "7e"},
      {"a header that announces the largest message", "7e055802"},
      {"a length beyond the largest message", "7e05ffff00"},
      {"a message whose end byte is wrong", "7e0502000000aa"},
      {"an unknown label, well framed", "7e6402000102e7"},
      {"a change-of-state message without a change", "7e090600000000000000e7"},
      {"a change-of-state message beyond channel 512", "7e09070041010000000099e7"},
  };
  int level = 0x10;
  for (const Case& c : cases) {
    ASSERT_EQ(faulty().Command(std::string("garbage ") + c.bytes), "ok") << c.what;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x", ++level);
    ASSERT_EQ(faulty().Command(std::string("in ") + hex), "ok") << c.what;
    EXPECT_TRUE(WaitUntil([&] { return faulty_in_[0] == level; }, [&] { Pump(); })) << c.what;
    // Nothing of the garbage reached a channel.
    EXPECT_TRUE(std::all_of(faulty_in_.begin() + 1, faulty_in_.end(), [](auto v) {
      return v == 0;
    })) << c.what;
  }
  ExpectBystanderKeepsItsOutput(0xB3);
  ExpectQuietCpu("after_garbage");
}

INSTANTIATE_TEST_SUITE_P(Reports, UsbProGarbageTest, ::testing::Values("0x0144", "0x0204"),
                         [](const auto& p) {
                           return std::string(p.param == std::string("0x0144") ? "ChangesOfState"
                                                                               : "FullPackets");
                         });

TEST_F(UsbProFaultTest, WidgetUnpluggedMidWriteIsReleasedAndComesBackClean) {
  StartPair({});
  ASSERT_EQ(faulty().Command("stall"), "ok");
  ASSERT_TRUE(
      WaitUntil([&] { return HostBlocked(faulty()); }, [&] { Pump(); }, std::chrono::seconds(30)));
  // Half its serial number reply on the line, half a frame in the library's
  // queue: unplugged.
  ASSERT_EQ(faulty().Command("garbage 7e0a040078"), "ok");
  faulty().Terminate();

  // Gone from the list, and the program told: the list changes on the
  // backend's thread, the program hears of it in its next dispatch.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Connected() == std::vector<std::string>{kBystanderSerial} &&
               interface_calls.load() >= 1;
      },
      [&] { Pump(); }))
      << "interface change notifications: " << interface_calls.load();
  EXPECT_EQ(registry_.SetMode(S(kFaultySerial), 2), kUnknownDevice);
  EXPECT_EQ(backend_->OpenPaths(), std::vector<std::string>{bystander_link_});
  ExpectBystanderKeepsItsOutput(0xB4);
  ExpectQuietCpu("unplugged_widget");

  // Plugged in again under the same name: a new link starts clean.
  EmulatorProcess& again = Emulator({"--serial", "11112222", "--link", faulty_link_});
  ASSERT_TRUE(WaitUntil([&] { return Connected().size() == 2; }, [&] { Pump(); }));
  ASSERT_EQ(registry_.OpenLink(S(kFaultySerial), faulty_out_.data(), faulty_in_.data()), kDone);
  ASSERT_EQ(registry_.SetMode(S(kFaultySerial), 2), kDone);
  faulty_out_[0] = 0xA5;
  EXPECT_TRUE(WaitUntil([&] { return Out(again).hex.starts_with("a5"); }, [&] { Pump(); }));
  EXPECT_NE(again.Command("stats").find(" bad=0 "), std::string::npos);
}

}  // namespace
}  // namespace tarvex::usbpro
