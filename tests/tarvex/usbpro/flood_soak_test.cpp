// SPDX-License-Identifier: MIT
// A widget that sends Received DMX packets (label 5) as fast as its port
// takes them, for 30 seconds, while it also transmits the program's frame
// (split lines, mode 6) and a second widget transmits beside it: both keep
// their output, the program keeps getting the flooded input, the library
// stops promptly in the middle of a flood, and when the flood ends the
// library is quiet again and takes the widget's next input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/tarvex/usbpro/backend_fixture.h"
#include "tests/tarvex/usbpro/fault_support.h"

namespace tarvex::usbpro {
namespace {

using usbpro_testing::WaitUntil;

constexpr int kFloodMs = 30'000;

long StatsField(usbpro_testing::EmulatorProcess& emu, const std::string& name) {
  const std::string stats = emu.Command("stats");
  const auto at = stats.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::stol(stats.substr(at + name.size() + 2));
}

bool Flooding(usbpro_testing::EmulatorProcess& emu) {
  return emu.Command("state").find(" flooding=1") != std::string::npos;
}

class UsbProFloodSoakTest : public UsbProFaultFixture {};

TEST_F(UsbProFloodSoakTest, ThirtySecondsOfInputAtFullSpeedStarveNothing) {
  // The DMX firmware reports changes only: once the flood ends, the widget
  // is silent until its input changes.
  StartPair({"--lines", "split", "--firmware", "0x0144"}, LineKind::kSplit);
  ASSERT_EQ(registry_.SetMode(S(kFaultySerial), 6), kDone);
  ASSERT_TRUE(WaitUntil([&] { return Listening(faulty()); }, [&] { Pump(); }));

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(faulty().Command("flood " + std::to_string(kFloodMs)), "ok");
  // Every few seconds: both widgets still send the program's frames, and
  // the flooded input still reaches the program.
  int rounds = 0;
  std::uint8_t next = 0x10;
  while (Flooding(faulty())) {
    ++rounds;
    const std::uint8_t seen = faulty_in_[0];
    EXPECT_TRUE(WaitUntil([&] { return faulty_in_[0] != seen; }, [&] { Pump(); }))
        << "the flooded input no longer reaches the program";
    ++next;
    faulty_out_[0] = next;
    bystander_out_[0] = next;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", next);
    EXPECT_TRUE(WaitUntil([&] { return Out(faulty()).hex.starts_with(hex); }, [&] { Pump(); }))
        << "the flooded widget's own output stopped";
    EXPECT_TRUE(WaitUntil([&] { return Out(bystander()).hex.starts_with(hex); }, [&] { Pump(); }))
        << "the bystander's output stopped";
    // The program's loop goes on between the checks.
    WaitUntil([] { return false; }, [&] { Pump(); }, std::chrono::seconds(2));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long packets = StatsField(faulty(), "flood");
  std::printf("flood: %ld packets of 512 channels in %.1f s (%.0f a second), %d rounds\n", packets,
              seconds, packets / seconds, rounds);
  RecordProperty("flood_packets", std::to_string(packets));
  EXPECT_GE(rounds, 5);

  ExpectQuietCpu("after_flood");
  // The widget's next input after the flood.
  ASSERT_EQ(faulty().Command("in 0102"), "ok");
  EXPECT_TRUE(
      WaitUntil([&] { return faulty_in_[0] == 1 && faulty_in_[1] == 2 && faulty_in_[2] == 0; },
                [&] { Pump(); }));
  ExpectBystanderKeepsItsOutput(0xB5);

  // Stopping in the middle of a flood returns at once, not when it ends
  // (a minute from now: longer than the stop is given).
  ASSERT_EQ(faulty().Command("flood 60000"), "ok");
  const long at_start = StatsField(faulty(), "flood");
  ASSERT_TRUE(
      WaitUntil([&] { return StatsField(faulty(), "flood") > at_start + 100; }, [&] { Pump(); }));
  EXPECT_TRUE(StopsPromptly()) << "stopping waits for the flood";
  EXPECT_TRUE(Flooding(faulty()));
}

}  // namespace
}  // namespace tarvex::usbpro
