// SPDX-License-Identifier: MIT
// The real veltrane program, black box: started inside a network namespace of
// its own under Xvfb, with a veltrane.ini that binds port 1 to a virtual
// device in mode 6; driven by Art-Net from a controller in a second namespace
// and through the device's control socket; closed through the window system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_files.h"

namespace veltrane::gateway {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kNodeIp[] = "2.173.104.22";  // primary network of the MAC below, OemCode 0x0410
constexpr char kNodeMac[] = "02:00:00:9d:68:16";
constexpr char kDevice[] = "VTX0000000000001";

using veltrane::testing::ArtDmxUniverse3;
using veltrane::testing::Child;
using veltrane::testing::CommandOutput;
using veltrane::testing::Eventually;
using veltrane::testing::IsOpCode;
using veltrane::testing::kArtPoll;
using veltrane::testing::Receive;
using veltrane::testing::SendTo;

TEST(VeltraneProcess, ArtDmxToTheDeviceAndBackThenClosingSavesAll21Keys) {
  std::string why;
  ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
  veltrane::testing::NetNs node;
  veltrane::testing::NetNs controller;
  ASSERT_TRUE(veltrane::testing::MakeVethPair(node, "art0", std::string(kNodeIp) + "/8", controller,
                                              "ctl0", "2.0.0.9/8", kNodeMac));
  testing::TempDir dir;
  const std::string ini = dir.File("veltrane.ini");
  testing::WriteAll(ini,
                    "; veltrane black-box test\n"
                    "[ArtNet Control]\n"
                    "NICIndex=0\n"
                    "NetworkIndex=0\n"
                    "[Port Control]\n"
                    "Uni1OutIndex=3\n"
                    "Uni1InIndex=5\n"
                    "If1SelIndex=1\n"
                    "If1ModeIndex=6\n");

  veltrane::testing::XServer xvfb(node.Prefix(), dir.path());
  const std::string display = xvfb.WaitDisplay(30s);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  const std::string socket = dir.File("tarvex.sock");
  Child veltrane("cd " + dir.path() + " && exec " + node.Prefix() + " env DISPLAY=" + display +
                 " QT_QPA_PLATFORM=xcb TARVEX_VIRTUAL_DEVICES=2 TARVEX_CONTROL_SOCKET=" + socket +
                 " " + veltrane::testing::SanitizerOptionsForWindows(dir.path()) +
                 " " VELTRANE_EXE " 2>" + dir.File("veltrane.log"));

  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);

  // Loaded: the poll reply shows port 1 with its universes and its mode.
  std::vector<std::uint8_t> reply;
  ASSERT_TRUE(Eventually(20s, [&] {
    SendTo(fd, kNodeIp, kArtPoll);
    for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
      if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 && d[190] == 3 && d[186] == 5) {
        reply = d;
        return true;
      }
    }
    return false;
  })) << testing::ReadAll(dir.File("veltrane.log"));
  EXPECT_EQ(reply[182] & 0x80, 0x80);  // GoodOutput: port 1 sends computer data
  EXPECT_EQ(reply[178] & 0x80, 0x80);  // GoodInput: port 1 receives DMX input

  // ArtDmx from the controller reaches the device's DMX output line.
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket;
  SendTo(fd, kNodeIp, ArtDmxUniverse3());
  EXPECT_TRUE(Eventually(10s, [&] {
    return CommandOutput(ctl + " get-output " + kDevice + " 1 3") == "11 22 33";
  })) << CommandOutput(ctl + " get-output " + kDevice + " 1 3");
  EXPECT_EQ(CommandOutput(ctl + " get-mode " + kDevice), "6");

  // The loopback cable brings it back to the device's input, which the node
  // sends to the network as ArtDmx of universe 5 from physical port 0.
  std::vector<std::uint8_t> input;
  EXPECT_TRUE(Eventually(10s, [&] {
    for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
      if (IsOpCode(d, 0x00, 0x50) && d.size() == 530 && d[14] == 0x05 && d[18] == 11) {
        input = d;
        return true;
      }
    }
    return false;
  }));
  if (!input.empty()) {
    EXPECT_EQ(input[13], 0);     // Physical
    EXPECT_EQ(input[16], 0x02);  // Length 512
    EXPECT_EQ(input[17], 0x00);
    EXPECT_EQ(input[19], 22);
    EXPECT_EQ(input[20], 33);
    EXPECT_EQ(input[529], 200);
  }
  ::close(fd);

  // Closed as the window's close button would: the close request saves.
  ASSERT_EQ(std::system((node.Prefix() + " env DISPLAY=" + display + " /usr/bin/python3 " +
                         VELTRANE_SOURCE_DIR "/tests/gateway/x11_close_window.py Veltrane")
                            .c_str()),
            0);
  EXPECT_EQ(veltrane.WaitExit(30s), 0) << testing::ReadAll(dir.File("veltrane.log"));

  const std::string file = testing::ReadAll(ini);
  const char* keys[] = {"NICIndex",     "SubnetIndex",  "NetworkIndex", "CustomIP",
                        "CustomSubnet", "Uni1OutIndex", "Uni1InIndex",  "Uni2OutIndex",
                        "Uni2InIndex",  "Uni3OutIndex", "Uni3InIndex",  "Uni4OutIndex",
                        "Uni4InIndex",  "If1SelIndex",  "If2SelIndex",  "If3SelIndex",
                        "If4SelIndex",  "If1ModeIndex", "If2ModeIndex", "If3ModeIndex",
                        "If4ModeIndex"};
  for (const char* key : keys) {
    int found = 0;
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(std::string(key) + "=", 0) == 0) ++found;
    }
    EXPECT_EQ(found, 1) << key << " in\n" << file;
  }
  EXPECT_THAT(file, ::testing::StartsWith("; veltrane black-box test\n[ArtNet Control]\n"));
  for (const char* kv :
       {"NICIndex=0\n", "NetworkIndex=0\n", "CustomIP=127.0.0.1\n", "Uni1OutIndex=3\n",
        "Uni1InIndex=5\n", "If1SelIndex=1\n", "If1ModeIndex=6\n", "If2SelIndex=0\n"}) {
    EXPECT_THAT(file, ::testing::HasSubstr(kv));
  }
}

}  // namespace
}  // namespace veltrane::gateway
