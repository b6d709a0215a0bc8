// SPDX-License-Identifier: MIT
// TarvexLibrary against the real libtarvex.so and its virtual devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ports/driver_library.h"
#include "ports/port_manager.h"
#include "tarvex_sim.h"

namespace veltrane::ports {
namespace {

constexpr char kA[] = "PORTSTEST0000001";
constexpr char kB[] = "PORTSTEST0000002";

class TarvexLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvex_sim_set_clock(0);
    ASSERT_EQ(tarvex_sim_reset("PORTSTEST0000001,PORTSTEST0000002"), 0);
  }
  void TearDown() override { tarvex_sim_reset(nullptr); }
};

TEST_F(TarvexLibraryTest, HandlersRunFromDispatchOnTheCallingThread) {
  TarvexLibrary library;
  int interface_calls = 0;
  int input_calls = 0;
  std::vector<int> blocks;
  const auto caller = std::this_thread::get_id();
  (void)library.RegisterInterfaceChangeNotification([&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++interface_calls;
  });
  (void)library.RegisterInputChangeNotification([&] { ++input_calls; });
  (void)library.RegisterInputChangeBlockNotification([&](std::uint8_t b) { blocks.push_back(b); });

  dmx::DmxFrame out, in;
  (void)library.OpenLink(TextToSerial(kA), out, in);
  (void)library.SetInterfaceMode(TextToSerial(kA), 6);
  out[200] = 99;  // channel 201: block 3
  library.Dispatch();
  tarvex_sim_step(1);
  library.Dispatch();
  EXPECT_EQ(in[200], 99);
  EXPECT_EQ(input_calls, 1);
  EXPECT_EQ(blocks, std::vector<int>{3});

  tarvex_sim_unplug(kB);
  EXPECT_EQ(interface_calls, 0);
  library.Dispatch();
  EXPECT_EQ(interface_calls, 1);
  InterfaceList list;
  (void)library.GetAllConnectedInterfaces(list);
  EXPECT_EQ(SerialToText(list[0]), kA);
  EXPECT_EQ(SerialToText(list[1]), std::string(kNoSerialText));
  EXPECT_EQ(library.GetDeviceVersion(TextToSerial(kA)), 0x0104);
  (void)library.CloseAllLinks();
}

// The library's answers reach the caller, each as it is.
TEST_F(TarvexLibraryTest, ResultCodesTravelThroughTheBinding) {
  TarvexLibrary library;
  dmx::DmxFrame out, in;
  EXPECT_EQ(library.OpenLink(TextToSerial("PORTSTEST0000009"), out, in),
            LibraryResult::kUnknownDevice);
  EXPECT_EQ(library.CloseLink(TextToSerial(kA)), LibraryResult::kNotLinked);
  EXPECT_EQ(library.OpenLink(TextToSerial(kA), out, in), LibraryResult::kDone);
  EXPECT_EQ(library.OpenLink(TextToSerial(kA), out, in), LibraryResult::kAlreadyLinked);
  EXPECT_EQ(library.SetInterfaceMode(TextToSerial(kA), 8), LibraryResult::kBadArgument);
  EXPECT_EQ(library.SetInterfaceMode(TextToSerial(kA), 6), LibraryResult::kDone);
  EXPECT_EQ(library.CloseLink(TextToSerial(kA)), LibraryResult::kDone);
  EXPECT_EQ(library.CloseAllLinks(), LibraryResult::kDone);
}

TEST_F(TarvexLibraryTest, DestructorUndoesItsRegistrations) {
  int calls = 0;
  {
    TarvexLibrary library;
    (void)library.RegisterInterfaceChangeNotification([&] { ++calls; });
  }
  tarvex_sim_unplug(kA);
  tarvex_dispatch();
  EXPECT_EQ(calls, 0);
}

TEST_F(TarvexLibraryTest, PortManagerDrivesVirtualDevices) {
  TarvexLibrary library;
  dmx::PortFrames frames;
  PortManager ports(library, frames);
  (void)library.RegisterInterfaceChangeNotification([&] { ports.FollowDevices(); });

  ASSERT_EQ(ports.RefreshDevices()[1], TextToSerial(kB));
  ASSERT_EQ(ports.Bind(2, kB), LibraryResult::kDone);
  ASSERT_EQ(ports.SetMode(2, 2), LibraryResult::kDone);  // PC Out -> DMX Out
  EXPECT_EQ(tarvex_sim_get_mode(kB), 2);
  frames.PortOutFrame[1][0] = 42;
  library.Dispatch();
  tarvex_sim_step(1);
  unsigned char line[512];
  tarvex_sim_get_output(kB, line);
  EXPECT_EQ(line[0], 42);

  tarvex_sim_unplug(kB);
  library.Dispatch();
  EXPECT_EQ(ports.PortSerial(2), std::string(kNoSerialText));
  EXPECT_FALSE(frames.PortOutActive[1]);
  EXPECT_FALSE(ports.Bound(2));
}

// Pulled out and plugged back before the program's thread got to it: the
// removal ended the link, so the port must be released, not left showing a
// device that no longer receives its output; picking the device again binds it.
TEST_F(TarvexLibraryTest, ADeviceBackBeforeTheNotificationReleasesItsPortAndCanBeRelinked) {
  TarvexLibrary library;
  dmx::PortFrames frames;
  PortManager ports(library, frames);
  (void)library.RegisterInterfaceChangeNotification([&] { ports.FollowDevices(); });
  auto bind = [&] {
    ports.RefreshDevices();
    EXPECT_EQ(ports.Bind(1, kA), LibraryResult::kDone);
    (void)ports.SetMode(1, 6);  // PC Out -> DMX Out & DMX In -> PC In
  };
  bind();
  ASSERT_TRUE(frames.PortOutActive[0]);

  tarvex_sim_unplug(kA);
  tarvex_sim_plug(kA);
  library.Dispatch();
  library.Dispatch();
  EXPECT_EQ(ports.PortSerial(1), std::string(kNoSerialText));
  EXPECT_FALSE(frames.PortOutActive[0]);
  EXPECT_FALSE(frames.PortInActive[0]);

  bind();
  EXPECT_EQ(tarvex_sim_get_mode(kA), 6);
  frames.PortOutFrame[0][0] = 77;
  library.Dispatch();
  tarvex_sim_step(1);
  unsigned char line[512];
  tarvex_sim_get_output(kA, line);
  EXPECT_EQ(line[0], 77);
  (void)library.CloseAllLinks();
}

}  // namespace
}  // namespace veltrane::ports
