// SPDX-License-Identifier: MIT
// veltraned's failsafe, black box, in network namespaces: an ArtDmx stream
// reaches the device; a console chooses AcFailZero; once the stream stops
// for the failsafe time (1 s here) the device outputs zeros, and when data
// returns the output follows it again. The choice is in the reply's Status3
// and in the file after the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_files.h"

namespace veltrane::service {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::Child;
using veltrane::testing::CommandOutput;
using veltrane::testing::Eventually;
using veltrane::testing::IsOpCode;
using veltrane::testing::ReadAll;
using veltrane::testing::Receive;
using veltrane::testing::SendTo;
using veltrane::testing::TempDir;
using veltrane::testing::WriteAll;

constexpr char kNodeIp[] = "2.173.104.22";
constexpr char kNodeMac[] = "00:0A:95:9D:68:16";

// An ArtDmx of universe 0 (Net 0, sub-net 0) with three levels.
std::vector<std::uint8_t> ArtDmx(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return {'A',  'r',  't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0, 14,  // header, ProtVer
          0,    0,                                                    // Sequence, Physical
          0x00, 0x00,                                                 // SubUni, Net
          0x00, 0x03,                                                 // Length
          a,    b,    c};
}

// An ArtAddress that changes nothing but carries `command`.
std::vector<std::uint8_t> ArtAddressCommand(std::uint8_t command) {
  std::vector<std::uint8_t> p = {'A', 'r',  't',  '-', 'N', 'e',  't',
                                 0,   0x00, 0x60, 0,   14,  0x7F, 0};  // NetSwitch left, BindIndex
  p.insert(p.end(), 18 + 64, 0);                                       // names left
  p.insert(p.end(), 8, 0x7F);                                          // SwIn, SwOut left
  p.insert(p.end(), {0x7F, 0xFF, command});  // SubSwitch, AcnPriority left
  return p;
}

TEST(VeltranedFailsafe, ZeroAfterTheTimeOutThenTheOutputFollowsDataAgain) {
  std::string why;
  ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
  veltrane::testing::NetNs node;
  veltrane::testing::NetNs controller;
  ASSERT_TRUE(veltrane::testing::MakeVethPair(node, "art0", std::string(kNodeIp) + "/8", controller,
                                              "ctl0", "2.0.0.9/8", kNodeMac));
  TempDir dir;
  const std::string log = dir.File("veltraned.log");
  const std::string socket = dir.File("tarvex.sock");
  const std::string ini = dir.File("node.ini");
  WriteAll(ini,
           "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\nFailsafeSeconds=1\n"
           "[Port Control]\nIf1SelIndex=1\nIf1ModeIndex=2\n[Service Control]\nHttp=off\n");
  Child service("cd " + dir.path() + " && exec " + node.Prefix() +
                " env TARVEX_VIRTUAL_DEVICES=1 TARVEX_CONTROL_SOCKET=" + socket +
                " " VELTRANED_EXE " --settings " + ini + " 2>" + log);
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket;
  const auto output = [&] { return CommandOutput(ctl + " get-output VTX0000000000001 1 3"); };

  // A console's stream reaches the device (sent until it shows: the
  // service may still be starting).
  ASSERT_TRUE(Eventually(20s,
                         [&] {
                           SendTo(fd, kNodeIp, ArtDmx(10, 20, 30));
                           return output() == "10 20 30";
                         }))
      << output() << "\n"
      << ReadAll(log);

  // AcFailZero, answered with Status3 bits 7-6 = 01.
  SendTo(fd, kNodeIp, ArtAddressCommand(0x09));
  std::vector<std::uint8_t> reply;
  EXPECT_TRUE(Eventually(10s, [&] {
    for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
      if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 && (d[217] & 0xC0) == 0x40) return true;
    }
    return false;
  })) << ReadAll(log);

  // Silence: after a second the line carries zeros, and the log says so.
  EXPECT_TRUE(Eventually(10s, [&] { return output() == "0 0 0"; })) << output() << "\n"
                                                                    << ReadAll(log);
  EXPECT_THAT(ReadAll(log), ::testing::HasSubstr("port 1: no data for 1 s: failsafe zero engaged"));

  // Data again: the output follows it at once.
  EXPECT_TRUE(Eventually(10s,
                         [&] {
                           SendTo(fd, kNodeIp, ArtDmx(40, 50, 60));
                           return output() == "40 50 60";
                         }))
      << output() << "\n"
      << ReadAll(log);
  EXPECT_TRUE(Eventually(5s, [&] {
    return ReadAll(log).find("port 1: data again: failsafe left") != std::string::npos;
  })) << ReadAll(log);
  ::close(fd);

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.WaitExit(20s), 0) << ReadAll(log);
  EXPECT_THAT(ReadAll(ini), ::testing::HasSubstr("Failsafe=zero\n"));
  EXPECT_THAT(ReadAll(ini), ::testing::HasSubstr("FailsafeSeconds=1\n"));
}

}  // namespace
}  // namespace veltrane::service
