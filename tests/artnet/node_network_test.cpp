// SPDX-License-Identifier: MIT
// The node on a real network: its socket in a namespace of its own, a
// controller in another, joined by a veth pair. The node's address is worked
// out from its adapter's MAC exactly as at start-up, and that MAC is chosen so
// that the address is the one its interface carries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "artnet/adapters.h"
#include "artnet/addressing.h"
#include "artnet/node.h"
#include "artnet/udp_socket.h"
#include "tests/artnet/controller.h"
#include "tests/support/netns.h"

namespace veltrane::artnet::testing {
namespace {

using veltrane::testing::InNetNs;
using veltrane::testing::InPrivateNetns;
using veltrane::testing::MakeVethPair;
using veltrane::testing::NetNs;

constexpr char kNodeIp[] = "2.1.2.3";
constexpr char kBroadcast[] = "2.255.255.255";
constexpr char kController[] = "2.0.0.9";
constexpr char kForeign[] = "10.0.0.5";

// The MAC whose primary network address is 2.1.2.3: its fourth byte plus the
// OemCode's low byte gives the 1.
std::string NodeMacText() {
  std::array<char, 18> t{};
  std::snprintf(t.data(), t.size(), "02:00:00:%02X:02:03",
                static_cast<unsigned>((0x01 - (kOemCode & 0xFF)) & 0xFF));
  return t.data();
}

std::vector<std::uint8_t> ArtPoll(std::uint8_t talk_to_me) {
  return {'A', 'r', 't', '-', 'N', 'e', 't', 0x00, 0x00, 0x20, 0x00, 0x0E, talk_to_me, 0x00};
}

std::uint16_t ReportCounterOf(const Received& r) {
  return static_cast<std::uint16_t>(r.bytes[kPollReplyReportCounter] << 8 |
                                    r.bytes[kPollReplyReportCounter + 1]);
}

class NodeNetworkTest : public ::testing::Test {
 protected:
  NodeNetworkTest() : node(core, socket, display, config) {}

  void SetUp() override {
    std::string why;
    ASSERT_TRUE(InPrivateNetns(&why)) << why;
    ASSERT_TRUE(MakeVethPair(node_ns, "art0", "2.1.2.3/8", controller_ns, "ctl0", "2.0.0.9/8",
                             NodeMacText()));
    ASSERT_EQ(controller_ns.Run("ip addr add 10.0.0.5/8 brd + dev ctl0"), 0);
    // The controller sends from and listens on one socket on 0.0.0.0 (a
    // socket on its own address would take the unicast replies instead).
    listener = std::make_unique<ControllerSocket>(controller_ns, "0.0.0.0");
    from_foreign = std::make_unique<ControllerSocket>(controller_ns, kForeign);
    ASSERT_TRUE(listener->ok() && from_foreign->ok());
    StartNode();
  }

  // The window's start-up, inside the node's namespace.
  void StartNode() {
    InNetNs in(node_ns);
    std::string error;
    ASSERT_TRUE(socket.Open(&error)) << error;
    node.ClearInputCopies();
    node.ResetToDefaults();
    SystemAdapterLister lister;
    const auto listed = ListAdapters(lister);
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0].mac, NodeMacText());
    ASSERT_TRUE(config::Apply(config, config::ChooseAdapter{listed[0].mac, ""}));
    UseNetwork(config, node.state(), display, node);
    ASSERT_EQ(node.state().NodeIP, kNodeIp);
    ASSERT_EQ(node.state().BroadcastIP, kBroadcast);
    node.ReplyToController();
  }

  // The next poll reply the controller sees (the node's own ArtDmx and
  // anything else left out).
  std::optional<Received> NextReply() {
    for (int i = 0; i < 16; ++i) {
      auto r = listener->Receive();
      if (!r) return std::nullopt;
      if (r->bytes.size() == kArtPollReplyLen) return r;
    }
    return std::nullopt;
  }

  // Sends from the controller and lets the node take it.
  void Deliver(const ControllerSocket& from, const std::vector<std::uint8_t>& d) {
    const auto before = node.DropCount(DropReason::kForeignNetwork) + handled;
    ASSERT_TRUE(from.SendTo(kNodeIp, d));
    counting.node = &node;
    counting.handled = &handled;
    ASSERT_TRUE(PumpUntil(socket, counting, [&] {
      return node.DropCount(DropReason::kForeignNetwork) + handled > before;
    }));
  }

  // Counts the datagrams the node accepted, then dispatches them.
  struct Counting final : DatagramReceiver {
    void OnDatagram(std::uint32_t sender, std::span<const std::uint8_t> bytes) override {
      if (node->DispatchPacket(sender, bytes) == DropReason::kNone) ++*handled;
    }
    Node* node = nullptr;
    std::uint64_t* handled = nullptr;
  } counting;
  std::uint64_t handled = 0;

  NetNs node_ns;
  NetNs controller_ns;
  std::unique_ptr<ControllerSocket> listener;
  std::unique_ptr<ControllerSocket> from_foreign;

  dmx::PortFrames frames;

  dmx::Core core{frames};
  UdpSocket socket;
  NullNodeDisplay display;
  config::NodeConfig config;
  Node node;
};

TEST_F(NodeNetworkTest, RepliesGoToTheBroadcastOrThePollerFromPort6454) {
  const auto startup = NextReply();
  ASSERT_TRUE(startup) << "no start-up reply";
  EXPECT_EQ(startup->to, kBroadcast);
  EXPECT_EQ(ReportCounterOf(*startup), 0);

  struct Case {
    std::uint8_t talk_to_me;
    const char* to;
  };
  const Case cases[] = {
      {0x00, kBroadcast}, {0x01, kController}, {0x02, kBroadcast}, {0x03, kController}};
  std::uint16_t counter = 1;
  for (const auto& c : cases) {
    Deliver(*listener, ArtPoll(c.talk_to_me));
    const auto reply = NextReply();
    ASSERT_TRUE(reply) << "TalkToMe " << int{c.talk_to_me};
    EXPECT_EQ(reply->bytes.size(), kArtPollReplyLen);
    EXPECT_EQ(reply->from, kNodeIp);
    EXPECT_EQ(reply->from_port, kArtNetPort);
    EXPECT_EQ(reply->to, c.to) << "TalkToMe " << int{c.talk_to_me};
    EXPECT_EQ(ReportCounterOf(*reply), counter++);
  }
}

TEST_F(NodeNetworkTest, PollFromAnotherNetworkGetsNoReply) {
  ASSERT_TRUE(NextReply());  // start-up
  Deliver(*from_foreign, ArtPoll(0x00));
  EXPECT_EQ(node.DropCount(DropReason::kForeignNetwork), 1u);
  EXPECT_EQ(node.state().LastPollerIP, "");
  // The next reply is the one to the controller's poll, and no reply was
  // built in between.
  Deliver(*listener, ArtPoll(0x00));
  const auto reply = NextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReportCounterOf(*reply), 1);
  EXPECT_EQ(node.state().LastPollerIP, kController);
}

// tshark, an independent reader, decodes a captured reply the way it was meant.
TEST_F(NodeNetworkTest, TsharkDecodesAReply) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed (it is in scripts/debian-packages.txt)";
  }
  ASSERT_TRUE(NextReply());  // start-up
  Capture capture(controller_ns, "ctl0");
  ASSERT_TRUE(capture.ok());
  frames.PortOutActive[0] = true;
  frames.PortInActive[3] = true;
  // Names and universes programmed by the controller, answered by a reply.
  std::vector<std::uint8_t> address(kArtAddressMinLen, 0);
  const std::uint8_t header[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0x00, 0x00, 0x60, 0x00, 0x0E};
  std::memcpy(address.data(), header, sizeof header);
  std::memcpy(address.data() + kArtAddressShortName, "veltrane-e2e", 12);
  std::memcpy(address.data() + kArtAddressLongName, "Veltrane node under test", 24);
  const std::uint8_t sw[9] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x80};
  std::memcpy(address.data() + kArtAddressSwIn, sw, sizeof sw);
  Deliver(*listener, address);
  const auto frame = capture.NextArtNetFrame(kArtPollReplyLen);
  ASSERT_TRUE(frame) << "no reply captured";

  const std::string dir = ::testing::TempDir();
  const std::string pcap = dir + "/veltrane-reply.pcap";
  const std::string out = dir + "/veltrane-reply.txt";
  ASSERT_TRUE(WritePcap(pcap, *frame));
  const std::string cmd = std::string(VELTRANE_SOURCE_DIR) + "/scripts/artnet-decode " + pcap +
                          " > " + out + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::map<std::string, std::string> field;
  std::FILE* f = std::fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), f) != nullptr) {
    std::string l(line.data());
    if (!l.empty() && l.back() == '\n') l.pop_back();
    const auto eq = l.find('=');
    if (eq != std::string::npos) field[l.substr(0, eq)] = l.substr(eq + 1);
  }
  std::fclose(f);

  EXPECT_EQ(field["header.opcode"], "0x2100");
  EXPECT_EQ(field["poll_reply.ip_address"], kNodeIp);
  EXPECT_EQ(field["poll_reply.port_nr"], "6454");
  EXPECT_EQ(field["poll_reply.short_name"], "veltrane-e2e");
  EXPECT_EQ(field["poll_reply.long_name"], "Veltrane node under test");
  EXPECT_EQ(field["poll_reply.num_ports"], "4");
  for (int p = 1; p <= 4; ++p) {
    const std::string n = std::to_string(p);
    EXPECT_EQ(field["poll_reply.port_types_" + n], "0xc0") << "port " << p;
    EXPECT_EQ(std::strtol(field["poll_reply.swin_" + n].c_str(), nullptr, 0), p) << "port " << p;
    EXPECT_EQ(std::strtol(field["poll_reply.swout_" + n].c_str(), nullptr, 0), p + 4)
        << "port " << p;
  }
  EXPECT_EQ(std::strtol(field["poll_reply.good_output_1"].c_str(), nullptr, 0), 0x80);
  EXPECT_EQ(std::strtol(field["poll_reply.good_input_4"].c_str(), nullptr, 0), 0x80);
  std::string mac = NodeMacText();
  for (auto& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(field["poll_reply.mac"], mac);
}

}  // namespace
}  // namespace veltrane::artnet::testing
