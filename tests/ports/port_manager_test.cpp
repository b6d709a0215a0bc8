// SPDX-License-Identifier: MIT
// The port manager in its own terms (bind, unbind, mode, devices that come
// and go) over the library fake, which answers the library's result codes.
#include "ports/port_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ports/fake_driver_library.h"

namespace veltrane::ports {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kA[] = "VTX000000000000A";
constexpr char kB[] = "VTX000000000000B";
const std::string kNone(kNoSerialText);

class PortManagerTest : public ::testing::Test {
 protected:
  PortManagerTest() : ports(driver, frames) {
    driver.connected = {kA, kB};
    driver.interface_proc = [this] { released = ports.FollowDevices(); };
  }

  testing::FakeDriverLibrary driver;
  dmx::PortFrames frames;
  PortManager ports;
  std::array<bool, dmx::kPortCount> released{};
};

TEST_F(PortManagerTest, BindLinksThePortsFramesInStandbyAndUnbindClosesTheLink) {
  EXPECT_EQ(ports.Bind(3, kA), LibraryResult::kDone);
  EXPECT_THAT(driver.TakeCalls(), ElementsAre(std::string("OpenLink ") + kA));
  ASSERT_NE(driver.FindLink(kA), nullptr);
  EXPECT_EQ(driver.FindLink(kA)->out, &frames.PortOutFrame[2]);
  EXPECT_EQ(driver.FindLink(kA)->in, &frames.PortInFrame[2]);
  EXPECT_EQ(ports.PortSerial(3), kA);
  EXPECT_EQ(ports.PortMode(3), 0);

  EXPECT_EQ(ports.SetMode(3, 6), LibraryResult::kDone);
  EXPECT_TRUE(frames.PortOutActive[2]);
  EXPECT_TRUE(frames.PortInActive[2]);
  // The same device again changes nothing; another one replaces it.
  driver.TakeCalls();
  EXPECT_EQ(ports.Bind(3, kA), LibraryResult::kDone);
  EXPECT_THAT(driver.TakeCalls(), IsEmpty());
  EXPECT_EQ(ports.PortMode(3), 6);
  EXPECT_EQ(ports.Bind(3, kB), LibraryResult::kDone);
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre(std::string("CloseLink ") + kA, std::string("OpenLink ") + kB));
  EXPECT_EQ(ports.PortMode(3), 0);
  EXPECT_FALSE(frames.PortOutActive[2]);

  (void)ports.Unbind(3);
  EXPECT_THAT(driver.TakeCalls(), ElementsAre(std::string("CloseLink ") + kB));
  EXPECT_EQ(ports.PortSerial(3), kNone);
  EXPECT_FALSE(ports.Bound(3));
}

// A link the library refuses leaves the port unbound, whatever the reason,
// and the reason comes back to the caller.
TEST_F(PortManagerTest, ARefusedLinkLeavesThePortUnboundAndSaysWhy) {
  const struct {
    const char* name;
    std::function<void(testing::FakeDriverLibrary&, PortManager&)> arrange;
    LibraryResult result;
  } rows[] = {
      {"not connected", [](auto& d, auto&) { std::erase(d.connected, std::string(kA)); },
       LibraryResult::kUnknownDevice},
      {"the device does not answer", [](auto& d, auto&) { d.refuse_open = {kA}; },
       LibraryResult::kDeviceFailed},
      {"another port has it", [](auto&, auto& p) { (void)p.Bind(2, kA); },
       LibraryResult::kAlreadyLinked},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakeDriverLibrary row_driver;
    row_driver.connected = {kA, kB};
    dmx::PortFrames row_frames;
    PortManager row_ports(row_driver, row_frames);
    row.arrange(row_driver, row_ports);
    ASSERT_EQ(row_ports.Bind(1, kB), LibraryResult::kDone);
    (void)row_ports.SetMode(1, 7);
    EXPECT_EQ(row_ports.Bind(1, kA), row.result);
    EXPECT_FALSE(row_ports.Bound(1));
    EXPECT_EQ(row_ports.PortSerial(1), kNone);
    EXPECT_FALSE(row_frames.PortOutActive[0]);
    EXPECT_FALSE(row_frames.PortInActive[0]);
    EXPECT_EQ(row_driver.FindLink(kB), nullptr) << "the old link stays open";
    EXPECT_EQ(row_ports.SetMode(1, 2), LibraryResult::kDone) << "no mode goes to a device not bound";
  }
  EXPECT_EQ(FailureText(LibraryResult::kDeviceFailed), "the device refused the request");
  EXPECT_EQ(FailureText(static_cast<LibraryResult>(-9)), "driver library code -9");
}

TEST_F(PortManagerTest, ModesSetTheFlagsAndAModeOutOfRangeSendsNothing) {
  (void)ports.Bind(1, kA);
  driver.TakeCalls();
  EXPECT_EQ(ports.SetMode(1, 5), LibraryResult::kDone);
  EXPECT_THAT(driver.TakeCalls(), ElementsAre(std::string("SetInterfaceMode ") + kA + " 5"));
  EXPECT_FALSE(frames.PortOutActive[0]);
  EXPECT_TRUE(frames.PortInActive[0]);
  EXPECT_EQ(ports.SetMode(1, 8), LibraryResult::kBadArgument);
  EXPECT_THAT(driver.TakeCalls(), IsEmpty());
  EXPECT_FALSE(frames.PortInActive[0]);
  EXPECT_EQ(ports.SetMode(5, 1), LibraryResult::kBadArgument);
}

TEST_F(PortManagerTest, ADeviceGoneReleasesOnlyItsPort) {
  (void)ports.Bind(1, kA);
  (void)ports.SetMode(1, 2);
  (void)ports.Bind(2, kB);
  (void)ports.SetMode(2, 6);
  driver.TakeCalls();
  driver.Unplug(kB);
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("CloseLink ") + kB));
  EXPECT_THAT(released, ElementsAre(false, true, false, false));
  EXPECT_FALSE(ports.Bound(2));
  EXPECT_FALSE(frames.PortOutActive[1]);
  EXPECT_EQ(ports.PortSerial(1), kA);
  EXPECT_TRUE(frames.PortOutActive[0]);
  // Back again: it can be bound anew.
  driver.Plug(kB);
  EXPECT_THAT(released, ElementsAre(false, false, false, false));
  EXPECT_EQ(ports.Bind(2, kB), LibraryResult::kDone);
}

TEST_F(PortManagerTest, OutOfRangePortsAreRefused) {
  for (int p : {0, 5, -1}) {
    EXPECT_EQ(ports.Bind(p, kA), LibraryResult::kBadArgument);
    (void)ports.Unbind(p);
  }
  EXPECT_THAT(driver.calls, IsEmpty());
}

}  // namespace
}  // namespace veltrane::ports
