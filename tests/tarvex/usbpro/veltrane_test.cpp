// SPDX-License-Identifier: MIT
// The real veltrane program with an emulated "DMX USB Pro" widget on a
// pseudo-terminal: started in a network namespace of its own under Xvfb,
// with a veltrane.ini that binds port 1 to the widget in mode 6, driven by
// Art-Net from a controller in a second namespace. ArtDmx reaches the widget's
// DMX output, DMX at its input reaches the network, and unplugging the widget
// releases the port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/tarvex/usbpro/emulator_process.h"

namespace {

using namespace std::chrono_literals;
using usbpro_testing::EmulatorProcess;
using usbpro_testing::TempDir;
using usbpro_testing::WaitUntil;
using veltrane::testing::ArtDmxUniverse3;
using veltrane::testing::Child;
using veltrane::testing::IsOpCode;
using veltrane::testing::kArtPoll;
using veltrane::testing::ReadFile;
using veltrane::testing::Receive;

constexpr char kNodeIp[] = "2.173.104.22";  // primary network of the MAC below, OemCode 0x0410
constexpr char kNodeMac[] = "02:00:00:9d:68:16";

void SendTo(int fd, const std::vector<std::uint8_t>& bytes) {
  veltrane::testing::SendTo(fd, kNodeIp, bytes);
}

// Port 1's GoodOutput byte of the latest poll reply, or -1.
int PollGoodOutput1(int fd) {
  SendTo(fd, kArtPoll);
  int good = -1;
  for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
    if (IsOpCode(d, 0x00, 0x21) && d.size() == 239) good = d[182];
  }
  return good;
}

TEST(UsbProVeltrane, ArtDmxToTheWidgetAndItsInputToTheNetworkThenUnplugReleasesThePort) {
  std::string why;
  ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
  veltrane::testing::NetNs node;
  veltrane::testing::NetNs controller;
  ASSERT_TRUE(veltrane::testing::MakeVethPair(node, "art0", std::string(kNodeIp) + "/8", controller,
                                              "ctl0", "2.0.0.9/8", kNodeMac));
  TempDir dir;
  const std::string link = dir.path() + "/widget";
  auto widget = std::make_unique<EmulatorProcess>(
      std::vector<std::string>{"--serial", "12345678", "--lines", "split", "--link", link});
  ASSERT_FALSE(widget->pty().empty());
  std::ofstream(dir.path() + "/veltrane.ini") << "[ArtNet Control]\n"
                                                 "NICIndex=0\n"
                                                 "NetworkIndex=0\n"
                                                 "[Port Control]\n"
                                                 "Uni1OutIndex=3\n"
                                                 "Uni1InIndex=5\n"
                                                 "If1SelIndex=1\n"
                                                 "If1ModeIndex=6\n";

  veltrane::testing::XServer xvfb(node.Prefix(), dir.path());
  const std::string display = xvfb.WaitDisplay(30s);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  const std::string log = dir.path() + "/veltrane.log";
  Child veltrane("cd " + dir.path() + " && exec " + node.Prefix() + " env DISPLAY=" + display +
                 " QT_QPA_PLATFORM=xcb TARVEX_VIRTUAL_DEVICES= TARVEX_USB_DISCOVERY=0"
                 " TARVEX_SERIAL_DEVICES=" +
                 link + "@split " VELTRANE_EXE " 2>" + log);

  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller);
    fd = veltrane::testing::ControllerSocket(100ms);
  }
  ASSERT_GE(fd, 0);

  // Loaded with port 1 bound to the widget: computer data goes to its output.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int good = PollGoodOutput1(fd);
        return good >= 0 && (good & 0x80) != 0;
      },
      {}, 20s))
      << ReadFile(log);

  // ArtDmx from the controller reaches the widget's DMX output.
  std::string out;
  EXPECT_TRUE(WaitUntil(
      [&] {
        SendTo(fd, ArtDmxUniverse3());
        out = widget->Command("out");
        return out.find(" 0 512 0b1621") != std::string::npos && out.ends_with("c8");
      },
      {}, 10s))
      << out;

  // DMX at the widget's input goes to the network as ArtDmx of universe 5.
  ASSERT_EQ(widget->Command("in 2a2b2c"), "ok");
  std::vector<std::uint8_t> input;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
          if (IsOpCode(d, 0x00, 0x50) && d.size() == 530 && d[14] == 0x05 && d[18] == 0x2A) {
            input = d;
            return true;
          }
        }
        return false;
      },
      {}, 10s));
  if (!input.empty()) {
    EXPECT_EQ(input[19], 0x2B);
    EXPECT_EQ(input[20], 0x2C);
    EXPECT_EQ(input[21], 0x00);
  }

  // Unplugged: the port lets go of it and no longer reports output.
  widget->Terminate();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int good = PollGoodOutput1(fd);
        return good >= 0 && (good & 0x80) == 0;
      },
      {}, 10s))
      << ReadFile(log);
  ::close(fd);
}

}  // namespace
