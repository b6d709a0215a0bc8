// SPDX-License-Identifier: MIT
// veltraned, black box, in network namespaces, as an Art-Net 4 console
// meets it: the status its ArtPollReply reports, the sACN priority that a
// rename from an older console leaves alone (on the wire: reply byte 194
// and the E1.31 priority of its sACN), and ArtDiagData on and off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "sacn/wire.h"
#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_files.h"

namespace veltrane::service {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::Child;
using veltrane::testing::Eventually;
using veltrane::testing::IsOpCode;
using veltrane::testing::ReadAll;
using veltrane::testing::Receive;
using veltrane::testing::SendTo;
using veltrane::testing::TempDir;
using veltrane::testing::WriteAll;

constexpr char kNodeIp[] = "2.173.104.22";
constexpr char kNodeMac[] = "00:0A:95:9D:68:16";

// Reply offsets, as a console reads them.
constexpr std::size_t kGoodInput = 178;
constexpr std::size_t kAcnPriority = 194;
constexpr std::size_t kStatus2 = 212;
constexpr std::size_t kGoodOutputB = 213;
constexpr std::size_t kStatus3 = 217;

// An Art-Net 4 ArtPoll: Flags, DiagPriority, the whole targeted range.
std::vector<std::uint8_t> ArtPoll(std::uint8_t flags, std::uint8_t diag_priority) {
  return {'A', 'r',   't',           '-',  'N',  'e',  't',  0, 0x00, 0x20, 0,
          14,  flags, diag_priority, 0x7F, 0xFF, 0x00, 0x00, 0, 0,    0,    0};
}

// An ArtAddress that names the node and sets nothing else but its
// AcnPriority byte.
std::vector<std::uint8_t> Rename(const std::string& short_name, std::uint8_t acn_priority) {
  std::vector<std::uint8_t> p(107, 0x7F);
  const std::uint8_t header[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x60, 0, 14};
  std::memcpy(p.data(), header, sizeof header);
  std::fill(p.begin() + 14, p.begin() + 96, 0);
  std::memcpy(p.data() + 14, short_name.data(), short_name.size());
  p[105] = acn_priority;
  p[106] = 0;  // no command
  return p;
}

class VeltranedArtNet4 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
    ASSERT_TRUE(veltrane::testing::MakeVethPair(node_, "art0", std::string(kNodeIp) + "/8",
                                                controller_, "ctl0", "2.0.0.9/8", kNodeMac));
    ASSERT_EQ(node_.Run("ip route add 224.0.0.0/4 dev art0"), 0);
    ASSERT_EQ(controller_.Run("ip route add 224.0.0.0/4 dev ctl0"), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (sacn_fd_ >= 0) ::close(sacn_fd_);
  }
  std::unique_ptr<Child> Start(const std::string& settings) {
    const std::string ini = dir_.File("node.ini");
    WriteAll(ini, settings);
    return std::make_unique<Child>(
        "cd " + dir_.path() + " && exec " + node_.Prefix() +
        " env TARVEX_VIRTUAL_DEVICES=2 TARVEX_CONTROL_SOCKET=" + dir_.File("tarvex.sock") +
        " " VELTRANED_EXE " --settings " + ini + " 2>" + log_);
  }
  // The controller's Art-Net socket, and a socket in sACN universe 1's group.
  void OpenSockets() {
    veltrane::testing::InNetNs in(controller_);
    fd_ = veltrane::testing::ControllerSocket(200ms);
    sacn_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(sacn_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5568);
    EXPECT_EQ(::bind(sacn_fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ip_mreq join{};
    join.imr_multiaddr.s_addr = htonl(0xEFFF0001);  // 239.255.0.1
    join.imr_interface.s_addr = htonl(0x02000009);  // 2.0.0.9
    ::setsockopt(sacn_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    timeval wait{0, 200000};
    ::setsockopt(sacn_fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  // Polls the node (TalkToMe bit 0: the reply comes to us) until a reply
  // that `ready` accepts; that reply, or an empty one.
  std::vector<std::uint8_t> ReplyWhen(
      const std::function<bool(const std::vector<std::uint8_t>&)>& ready) {
    std::vector<std::uint8_t> found;
    Eventually(10s, [&] {
      SendTo(fd_, kNodeIp, ArtPoll(0x01, 0));
      for (int i = 0; i < 10; ++i) {
        const auto d = Receive(fd_);
        if (d.empty()) break;
        if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 && ready(d)) {
          found = d;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Datagrams of OpCode 0x2300 received until the socket is quiet for its
  // receive time.
  std::vector<std::string> DiagTexts() {
    std::vector<std::string> texts;
    for (int i = 0; i < 50; ++i) {
      const auto d = Receive(fd_);
      if (d.empty()) break;
      if (IsOpCode(d, 0x00, 0x23) && d.size() > 18) {
        texts.emplace_back(reinterpret_cast<const char*>(d.data() + 18));
      }
    }
    return texts;
  }
  // The E1.31 priority of the node's next sACN data packet on universe 1.
  int SacnPriority() {
    for (int i = 0; i < 50; ++i) {
      std::array<std::uint8_t, 700> b{};
      const ssize_t n = ::recv(sacn_fd_, b.data(), b.size(), 0);
      if (n <= 0) continue;
      if (static_cast<std::size_t>(n) > sacn::kPriority) return b[sacn::kPriority];
    }
    return -1;
  }

  veltrane::testing::NetNs node_;
  veltrane::testing::NetNs controller_;
  TempDir dir_;
  std::string log_ = dir_.File("veltraned.log");
  int fd_ = -1;
  int sacn_fd_ = -1;
};

TEST_F(VeltranedArtNet4, ReportsItsStatusKeepsThePriorityOnARenameAndSendsItsLog) {
  // Port 1 sends its device's DMX input as sACN universe 1 at priority 150.
  auto service = Start(
      "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\nAcnPriority=150\n"
      "[Port Control]\nIf1SelIndex=1\nIf1ModeIndex=6\nUni1ProtocolIndex=1\n");
  ASSERT_TRUE(Eventually(20s, [&] {
    return ReadAll(log_).find("port 1: sACN, output and input, sACN universe 1") !=
           std::string::npos;
  })) << ReadAll(log_);
  OpenSockets();
  ASSERT_GE(fd_, 0);
  ASSERT_GE(sacn_fd_, 0);

  // What the service reports; its page listens (the default), which the
  // reply tells once the HTTP side is up.
  auto reply = ReplyWhen([](const auto& r) { return r[kStatus2] == 0x19; });
  ASSERT_FALSE(reply.empty()) << ReadAll(log_);
  EXPECT_EQ(reply[kAcnPriority], 150);
  EXPECT_EQ(reply[kStatus3], 0x20);
  // Continuous output; RDM on (the service's default), so bit 7 is clear.
  for (std::size_t p = 0; p < 4; ++p) EXPECT_EQ(reply[kGoodOutputB + p], 0x40) << p;
  EXPECT_EQ(reply[kGoodInput + 0], 0x81);  // input active, sent as sACN
  EXPECT_EQ(reply[kGoodInput + 1], 0x00);

  // A rename from an older console (byte 105 zero) leaves the priority, in
  // the reply and on the sACN wire.
  SendTo(fd_, kNodeIp, Rename("Truss", 0));
  reply = ReplyWhen([](const auto& r) {
    return std::string(r.begin() + 26, r.begin() + 32) == std::string("Truss\0", 6);
  });
  ASSERT_FALSE(reply.empty()) << ReadAll(log_);
  EXPECT_EQ(reply[kAcnPriority], 150);
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + dir_.File("tarvex.sock");
  veltrane::testing::CommandOutput(ctl + " set-input VTX0000000000001 1 9 8 7");
  EXPECT_EQ(SacnPriority(), 150);
  // An Art-Net 4 console's 120 is taken and logged.
  SendTo(fd_, kNodeIp, Rename("Truss", 120));
  reply = ReplyWhen([](const auto& r) { return r[kAcnPriority] == 120; });
  EXPECT_FALSE(reply.empty()) << ReadAll(log_);
  EXPECT_TRUE(Eventually(5s, [&] { return SacnPriority() == 120; }));
  EXPECT_THAT(ReadAll(log_), ::testing::HasSubstr("ArtAddress from 2.0.0.9: sACN priority 120"));
  EXPECT_THAT(ReadAll(log_), ::testing::Not(::testing::HasSubstr("sACN priority 0")));

  // Diagnostics to the poller: the next log line comes as ArtDiagData.
  SendTo(fd_, kNodeIp, ArtPoll(0x0C, 0x10));
  EXPECT_TRUE(Eventually(5s, [&] { return DiagTexts().empty(); }));  // the reply, drained
  SendTo(fd_, kNodeIp, Rename("Wings", 255));
  ASSERT_TRUE(Eventually(
      5s, [&] { return ReadAll(log_).find("short name \"Wings\"") != std::string::npos; }));
  std::vector<std::string> texts;
  ASSERT_TRUE(Eventually(5s, [&] {
    for (const auto& t : DiagTexts()) texts.push_back(t);
    return !texts.empty();
  }));
  EXPECT_THAT(texts, ::testing::Contains("ArtAddress from 2.0.0.9: short name \"Wings\""));

  // An ArtPoll without bit 2 stops them.
  SendTo(fd_, kNodeIp, ArtPoll(0x00, 0));
  SendTo(fd_, kNodeIp, Rename("Apron", 255));
  ASSERT_TRUE(Eventually(
      5s, [&] { return ReadAll(log_).find("short name \"Apron\"") != std::string::npos; }));
  texts = DiagTexts();
  EXPECT_THAT(texts, ::testing::IsEmpty());

  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0) << ReadAll(log_);
  const std::string file = ReadAll(dir_.File("node.ini"));
  EXPECT_THAT(file, ::testing::HasSubstr("AcnPriority=120\n"));
}

// Without its page the service says so: Status2 bit 0 clear.
TEST_F(VeltranedArtNet4, WithoutItsPageStatus2SaysSo) {
  auto service =
      Start("[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n[Service Control]\nHttp=off\n");
  ASSERT_TRUE(Eventually(20s, [&] { return ReadAll(log_).find("HTTP: off") != std::string::npos; }))
      << ReadAll(log_);
  OpenSockets();
  const auto reply = ReplyWhen([](const auto&) { return true; });
  ASSERT_FALSE(reply.empty()) << ReadAll(log_);
  EXPECT_EQ(reply[kStatus2], 0x18);
  EXPECT_EQ(reply[kAcnPriority], 100);
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0) << ReadAll(log_);
}

}  // namespace
}  // namespace veltrane::service
