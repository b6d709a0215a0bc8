// SPDX-License-Identifier: MIT
// veltraned, black box, in network namespaces: started with a settings file
// and virtual devices, it answers ArtPoll, forwards ArtDmx to the bound
// device and saves the file on SIGTERM; it says why and exits non-zero when
// it cannot serve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "sacn/wire.h"
#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_files.h"

namespace veltrane::service {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using veltrane::testing::ArtDmxUniverse3;
using veltrane::testing::Child;
using veltrane::testing::CommandOutput;
using veltrane::testing::Eventually;
using veltrane::testing::IsOpCode;
using veltrane::testing::kArtPoll;
using veltrane::testing::ReadAll;
using veltrane::testing::Receive;
using veltrane::testing::SendTo;
using veltrane::testing::TempDir;
using veltrane::testing::WriteAll;

constexpr char kNodeIp[] = "2.173.104.22";
constexpr char kNodeMac[] = "00:0A:95:9D:68:16";

class Veltraned : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
    ASSERT_TRUE(veltrane::testing::MakeVethPair(node_, "art0", std::string(kNodeIp) + "/8",
                                                controller_, "ctl0", "2.0.0.9/8", kNodeMac));
  }
  // The service in the node's namespace, its stderr in `log`.
  std::unique_ptr<Child> Start(const std::string& args) {
    return std::make_unique<Child>("cd " + dir_.path() + " && exec " + node_.Prefix() +
                                   " env TARVEX_VIRTUAL_DEVICES=2 TARVEX_CONTROL_SOCKET=" +
                                   socket_ + " " VELTRANED_EXE " " + args + " 2>" + log_);
  }

  veltrane::testing::NetNs node_;
  veltrane::testing::NetNs controller_;
  TempDir dir_;
  std::string log_ = dir_.File("veltraned.log");
  std::string socket_ = dir_.File("tarvex.sock");
};

// The short name of a poll reply, up to its first zero byte.
std::string ShortName(const std::vector<std::uint8_t>& reply) {
  std::string name;
  for (std::size_t i = 26; i < 26 + 18 && reply[i] != 0; ++i) name += static_cast<char>(reply[i]);
  return name;
}

// An ArtAddress naming the node and setting port 1's output universe.
std::vector<std::uint8_t> ArtAddress(const std::string& short_name, std::uint8_t universe) {
  std::vector<std::uint8_t> p = {'A', 'r',  't',  '-', 'N', 'e', 't',
                                 0,   0x00, 0x60, 0,   14,  0,   0};  // NetSwitch, BindIndex
  std::vector<std::uint8_t> name(18, 0);
  std::copy(short_name.begin(), short_name.end(), name.begin());
  p.insert(p.end(), name.begin(), name.end());  // 14 ShortName
  p.insert(p.end(), 64, 0);                     // 32 LongName: left alone
  p.insert(p.end(), {0x7F, 0x7F, 0x7F, 0x7F});  // 96 SwIn: unchanged
  p.insert(p.end(), {static_cast<std::uint8_t>(0x80 | universe), 0x7F, 0x7F, 0x7F});  // 100 SwOut
  p.insert(p.end(), {0x7F, 0, 0});  // 104 SubSwitch unchanged, SwVideo, Command none
  return p;
}

// One E1.31 data packet of universe 1 from source `cid`, levels 1..3.
std::vector<std::uint8_t> SacnPacket(std::uint8_t cid, const char* name, std::uint8_t priority,
                                     std::uint8_t sequence, std::array<std::uint8_t, 3> levels,
                                     std::uint8_t options = 0) {
  sacn::DataPacketFields f;
  f.cid.fill(cid);
  f.source_name = name;
  f.priority = priority;
  f.sequence = sequence;
  f.options = options;
  f.universe = 1;
  sacn::DataPacketBytes bytes{};
  const std::size_t n = sacn::BuildDataPacket(f, levels, bytes);
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)};
}

// A port on sACN takes universe 1 (its Port-Address 0) by multicast from the
// controller's namespace: a source at 150 wins over one at 100 and, when it
// terminates, the 100 is output; then a console programs the Net, the sACN
// priority and port 2's protocol, which the file keeps over a restart.
TEST_F(Veltraned, SacnPriorityAndTerminationThenWhatAConsoleProgrammedIsKept) {
  ASSERT_EQ(node_.Run("ip route add 224.0.0.0/4 dev art0"), 0);
  ASSERT_EQ(controller_.Run("ip route add 224.0.0.0/4 dev ctl0"), 0);
  const std::string ini = dir_.File("node.ini");
  WriteAll(ini,
           "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n"
           "[Port Control]\nIf1SelIndex=1\nIf1ModeIndex=6\nUni1ProtocolIndex=1\n");
  auto service = Start("--settings " + ini);
  ASSERT_TRUE(Eventually(20s, [&] {
    return ReadAll(log_).find("port 1: sACN, output and input, sACN universe 1") !=
           std::string::npos;
  })) << ReadAll(log_);
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5568);
  group.sin_addr.s_addr = htonl(0xEFFF0001);  // 239.255.0.1
  const auto send = [&](const std::vector<std::uint8_t>& d) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
  };
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket_;
  const auto output = [&] { return CommandOutput(ctl + " get-output VTX0000000000001 1 3"); };
  std::uint8_t seq_a = 0;
  std::uint8_t seq_b = 0;
  EXPECT_TRUE(Eventually(10s, [&] {
    send(SacnPacket(1, "desk", 100, seq_a++, {10, 20, 30}));
    send(SacnPacket(2, "backup", 150, seq_b++, {40, 50, 60}));
    return output() == "40 50 60";
  })) << output() << "\n" << ReadAll(log_);
  send(SacnPacket(1, "desk", 100, seq_a++, {10, 20, 30}));
  for (int i = 0; i < 3; ++i) send(SacnPacket(2, "backup", 150, seq_b++, {40, 50, 60}, 0x40));
  EXPECT_TRUE(Eventually(1s, [&] { return output() == "10 20 30"; })) << output();
  EXPECT_THAT(ReadAll(log_), ::testing::HasSubstr(
                                 "\"backup\" at 2.0.0.9, priority 150, universe 1 gone "
                                 "(terminated)"));

  // Net 3, priority 150, port 2 on sACN (AcAcnSel1).
  auto program = ArtAddress("", 0);
  program[12] = 0x83;
  program[100] = 0x7F;
  program[105] = 150;
  program[106] = 0x71;
  SendTo(fd, kNodeIp, program);
  EXPECT_TRUE(Eventually(10s, [&] {
    return ReadAll(log_).find("port 2: sACN, output and input") != std::string::npos;
  })) << ReadAll(log_);
  ::close(fd);
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0) << ReadAll(log_);
  const std::string file = ReadAll(ini);
  EXPECT_THAT(file, ::testing::HasSubstr("Net=3\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("AcnPriority=150\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("Uni1ProtocolIndex=1\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("Uni2ProtocolIndex=1\n"));

  WriteAll(log_, "");
  auto again = Start("--settings " + ini);
  // The start-up lines come after the signal handlers are in place.
  EXPECT_TRUE(Eventually(20s, [&] {
    return ReadAll(log_).find("port 2: sACN, output and input, sACN universe 768") !=
           std::string::npos;
  })) << ReadAll(log_);
  ASSERT_EQ(::kill(again->pid(), SIGTERM), 0);
  EXPECT_EQ(again->WaitExit(20s), 0) << ReadAll(log_);
}

TEST_F(Veltraned, ServesFromItsSettingsAndSavesThemOnSigterm) {
  const std::string ini = dir_.File("node.ini");
  WriteAll(ini,
           "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n"
           "[Port Control]\nUni1OutIndex=3\nIf1SelIndex=1\nIf1ModeIndex=6\n");
  auto service = Start("--settings " + ini);
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Eventually(20s, [&] {
    SendTo(fd, kNodeIp, kArtPoll);
    for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
      if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 && d[190] == 3) return true;  // SwOut 1
    }
    return false;
  })) << ReadAll(log_);
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket_;
  SendTo(fd, kNodeIp, ArtDmxUniverse3());
  EXPECT_TRUE(Eventually(10s, [&] {
    return CommandOutput(ctl + " get-output VTX0000000000001 1 3") == "11 22 33";
  })) << CommandOutput(ctl + " get-output VTX0000000000001 1 3");

  // A console names the node and moves port 1 to universe 5: the service
  // keeps that over a restart, as a hardware node does.
  SendTo(fd, kNodeIp, ArtAddress("Stage left", 5));
  std::vector<std::uint8_t> reply;
  EXPECT_TRUE(Eventually(10s, [&] {
    for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
      if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 && ShortName(d) == "Stage left") return true;
    }
    SendTo(fd, kNodeIp, kArtPoll);
    return false;
  }));
  ::close(fd);

  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0) << ReadAll(log_);
  const std::string file = ReadAll(ini);
  EXPECT_THAT(file, ::testing::HasSubstr("ShortName=Stage left\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("Uni1OutIndex=5\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("If1ModeIndex=6\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("If4ModeIndex=0\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("If1Serial=VTX0000000000001\n"));
  const std::string log = ReadAll(log_);
  EXPECT_THAT(log, ::testing::HasSubstr("node address 2.173.104.22"));
  EXPECT_THAT(log, ::testing::HasSubstr("listening on UDP port 6454"));
  EXPECT_THAT(log, ::testing::HasSubstr("port 1: device VTX0000000000001 in mode 6"));
  EXPECT_THAT(log, ::testing::HasSubstr("settings saved to " + ini));

  // Started again, it answers with what the console programmed.
  auto again = Start("--settings " + ini);
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  // (The reply the start-up broadcasts comes before the file is read.)
  EXPECT_TRUE(Eventually(20s, [&] {
    SendTo(fd, kNodeIp, kArtPoll);
    for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
      if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 && ShortName(d) == "Stage left" &&
          d[190] == 5) {  // SwOut of port 1
        return true;
      }
    }
    return false;
  })) << ReadAll(log_);
  ::close(fd);
  ASSERT_EQ(::kill(again->pid(), SIGTERM), 0);
  EXPECT_EQ(again->WaitExit(20s), 0);
}

// A first start without a file names the node after its machine and writes
// the file, so the names stay what a console sees.
TEST_F(Veltraned, AFirstStartNamesTheNodeAfterTheMachine) {
  const std::string ini = dir_.File("new.ini");
  auto service = Start("--settings " + ini);
  ASSERT_TRUE(Eventually(20s, [&] {
    return ReadAll(log_).find("listening on") != std::string::npos;
  })) << ReadAll(log_);
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0) << ReadAll(log_);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string file = ReadAll(ini);
  EXPECT_THAT(file, ::testing::HasSubstr("ShortName=" + std::string(host).substr(0, 17) + "\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("LongName=Veltrane Art-Net node on " + std::string(host)));
}

TEST_F(Veltraned, APortTakenIsToldInOneLineWithANonZeroExit) {
  // The port taken in the node's namespace by a socket of the test's own: a
  // socket stays in the namespace it was made in.
  int blocker = -1;
  {
    veltrane::testing::InNetNs in(node_);
    blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ASSERT_GE(blocker, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(6454);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  auto service = Start("");
  EXPECT_EQ(service->WaitExit(20s), 1);
  const std::string log = ReadAll(log_);
  EXPECT_THAT(log, ::testing::HasSubstr("6454"));
  EXPECT_THAT(log, ::testing::HasSubstr("Address already in use"));
  // What the service does about it (not the window's "until restarted").
  EXPECT_THAT(log, ::testing::HasSubstr("; the service exits."));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  ::close(blocker);
}

// Devices are found by serial: listed in the other order after a restart,
// each port still drives its own device's line.
TEST_F(Veltraned, DevicesInTheOtherOrderStayOnTheirPorts) {
  const std::string ini = dir_.File("node.ini");
  WriteAll(ini,
           "[Port Control]\nUni1OutIndex=3\nUni2OutIndex=4\n"
           "If1SelIndex=1\nIf1Serial=VTX0000000000001\nIf1ModeIndex=2\n"
           "If2SelIndex=1\nIf2Serial=VTX0000000000002\nIf2ModeIndex=2\n");
  auto service = std::make_unique<Child>(
      "cd " + dir_.path() + " && exec " + node_.Prefix() +
      " env TARVEX_VIRTUAL_DEVICES=VTX0000000000002,VTX0000000000001 TARVEX_CONTROL_SOCKET=" +
      socket_ + " " VELTRANED_EXE " --settings " + ini + " 2>" + log_);
  ASSERT_TRUE(Eventually(20s, [&] {
    return ReadAll(log_).find("port 2: device VTX0000000000002") != std::string::npos;
  })) << ReadAll(log_);
  EXPECT_THAT(ReadAll(log_), ::testing::HasSubstr("port 1: device VTX0000000000001 in mode 2"));
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  SendTo(fd, kNodeIp, ArtDmxUniverse3());  // port 1's universe
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket_;
  EXPECT_TRUE(Eventually(
      10s, [&] { return CommandOutput(ctl + " get-output VTX0000000000001 1 3") == "11 22 33"; }));
  EXPECT_EQ(CommandOutput(ctl + " get-output VTX0000000000002 1 3"), "0 0 0");
  ::close(fd);
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0);
  // The file now holds each device's place in this start's list too.
  EXPECT_THAT(ReadAll(ini), ::testing::HasSubstr("If1Serial=VTX0000000000001\n"));
}

// Values a box cannot take: one log line each, naming key and value, the
// start-up choice kept, and nothing written back as -1.
TEST_F(Veltraned, BadValuesAreLoggedAndNeverWrittenBack) {
  const std::string ini = dir_.File("node.ini");
  WriteAll(ini,
           "[ArtNet Control]\nNICIndex=99\nSubnetIndex=16\nCustomIP=300.1.2.3\n"
           "[Port Control]\nUni1OutIndex=99\nIf1SelIndex=1\nIf1ModeIndex=42\n");
  auto service = Start("--settings " + ini);
  ASSERT_TRUE(Eventually(20s, [&] {
    return ReadAll(log_).find("listening on") != std::string::npos;
  })) << ReadAll(log_);
  const std::string log = ReadAll(log_);
  for (const char* key : {"NICIndex=99 is not one of 0..0", "SubnetIndex=16 is not one of 0..15",
                          "CustomIP=300.1.2.3 is no address", "Uni1OutIndex=99 is not one of 0..15",
                          "If1ModeIndex=42 is not one of 0..7"}) {
    EXPECT_THAT(log, ::testing::HasSubstr(key));
  }
  // The node serves with the start-up choices: the first adapter, sub-net 0.
  EXPECT_THAT(log, ::testing::HasSubstr("node address 2.173.104.22"));
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0);
  // The operator's lines stay as written (the next start tells them again),
  // and a key the file lacked gets the value in force.
  const std::string file = ReadAll(ini);
  EXPECT_EQ(file.find("-1"), std::string::npos) << file;
  for (const char* line : {"NICIndex=99\n", "SubnetIndex=16\n", "CustomIP=300.1.2.3\n",
                           "Uni1OutIndex=99\n", "If1ModeIndex=42\n", "NICName=art0\n",
                           "If2ModeIndex=0\n"}) {
    EXPECT_THAT(file, ::testing::HasSubstr(line));
  }
}

// A device unplugged and plugged back is bound again, in its mode, and the
// output flows again; the log says both.
TEST_F(Veltraned, ADeviceThatComesBackIsBoundAgain) {
  const std::string ini = dir_.File("node.ini");
  WriteAll(ini, "[Port Control]\nUni1OutIndex=3\nIf1Serial=VTX0000000000001\nIf1ModeIndex=2\n");
  auto service = Start("--settings " + ini);
  ASSERT_TRUE(Eventually(20s, [&] {
    return ReadAll(log_).find("port 1: device VTX0000000000001") != std::string::npos;
  })) << ReadAll(log_);
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket_;
  ASSERT_EQ(std::system((ctl + " unplug VTX0000000000001").c_str()), 0);
  ASSERT_TRUE(Eventually(10s, [&] {
    return ReadAll(log_).find("port 1: released") != std::string::npos;
  })) << ReadAll(log_);
  ASSERT_EQ(std::system((ctl + " plug VTX0000000000001").c_str()), 0);
  ASSERT_TRUE(Eventually(10s, [&] {
    return ReadAll(log_).find("port 1: bound again to device VTX0000000000001 in mode 2") !=
           std::string::npos;
  })) << ReadAll(log_);
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Eventually(10s, [&] {
    SendTo(fd, kNodeIp, ArtDmxUniverse3());
    return CommandOutput(ctl + " get-output VTX0000000000001 1 3") == "11 22 33";
  }));
  ::close(fd);
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0);
}

TEST(VeltranedAlone, WithoutAnAdapterItSaysSoAndExitsNonZero) {
  std::string why;
  ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
  veltrane::testing::NetNs lonely;  // loopback only: no adapter with a hardware address
  TempDir dir;
  Child service("cd " + dir.path() + " && exec " + lonely.Prefix() + " " VELTRANED_EXE " 2>" +
                dir.File("log"));
  EXPECT_EQ(service.WaitExit(20s), 1);
  EXPECT_THAT(ReadAll(dir.File("log")), ::testing::HasSubstr("no network adapter"));
}

}  // namespace
}  // namespace veltrane::service
