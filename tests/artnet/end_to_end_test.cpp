// SPDX-License-Identifier: MIT
// The node end to end: controllers in one namespace, the node with its real
// UDP socket in another, the driver library's virtual devices behind the
// port manager. DMX goes from a controller's ArtDmx to a device's output line,
// and from a device's input line to the controller as ArtDmx. The library's
// clock is stopped and stepped; its notifications run from Dispatch() on this
// thread, as the window's event loop would run them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "artnet/adapters.h"
#include "artnet/addressing.h"
#include "artnet/start_up.h"
#include "artnet/node.h"
#include "artnet/udp_socket.h"
#include "ports/driver_library.h"
#include "ports/port_manager.h"
#include "tarvex_sim.h"
#include "tests/artnet/controller.h"
#include "tests/support/netns.h"

namespace veltrane::artnet::testing {
namespace {

using veltrane::testing::InNetNs;
using veltrane::testing::InPrivateNetns;
using veltrane::testing::MakeVethPair;
using veltrane::testing::NetNs;

constexpr char kDevice1[] = "VELTRANE0000E2E1";
constexpr char kDevice2[] = "VELTRANE0000E2E2";
constexpr char kNodeIp[] = "2.1.2.3";
constexpr std::uint32_t kNodeAddress = 0x02010203;  // 2.1.2.3
constexpr char kBroadcast[] = "2.255.255.255";
constexpr char kSecondController[] = "2.0.0.10";

std::string MacText(unsigned b4, unsigned b5, unsigned b6) {
  std::array<char, 18> t{};
  std::snprintf(t.data(), t.size(), "02:00:00:%02X:%02X:%02X", b4, b5, b6);
  return t.data();
}

// 2.1.2.3 from the MAC: the fourth byte plus OemCode's low byte gives the 1.
std::string NodeMacText() {
  return MacText((0x01 - (kOemCode & 0xFF)) & 0xFF, 0x02, 0x03);
}

std::vector<std::uint8_t> ArtDmx(std::uint8_t sub_uni, const std::vector<std::uint8_t>& data,
                                 std::uint8_t net = 0) {
  std::vector<std::uint8_t> d(kArtDmxData + data.size());
  const std::uint8_t header[] = {'A',
                                 'r',
                                 't',
                                 '-',
                                 'N',
                                 'e',
                                 't',
                                 0x00,
                                 0x00,
                                 0x50,
                                 0x00,
                                 0x0E,
                                 0x00,
                                 0x00,
                                 sub_uni,
                                 net,
                                 static_cast<std::uint8_t>(data.size() >> 8),
                                 static_cast<std::uint8_t>(data.size() & 0xFF)};
  for (std::size_t i = 0; i < sizeof header; ++i) d[i] = header[i];
  for (std::size_t i = 0; i < data.size(); ++i) d[kArtDmxData + i] = data[i];
  return d;
}

std::vector<std::uint8_t> ArtAddressCommand(std::uint8_t command) {
  std::vector<std::uint8_t> d(kArtAddressMinLen, 0x7F);  // addressing left alone
  const std::uint8_t header[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0x00, 0x00, 0x60, 0x00, 0x0E};
  std::memcpy(d.data(), header, sizeof header);
  d[kArtAddressShortName] = 0;
  d[kArtAddressLongName] = 0;
  d[kArtAddressCommand] = command;
  return d;
}

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest() : node(core, socket, display, config), port_manager(library, frames) {}

  void SetUp() override {
    std::string why;
    ASSERT_TRUE(InPrivateNetns(&why)) << why;
    tarvex_sim_set_clock(0);
    ASSERT_EQ(tarvex_sim_reset((std::string(kDevice1) + "," + kDevice2).c_str()), 0);
    ASSERT_TRUE(MakeVethPair(node_ns, "art0", "2.1.2.3/8", controller_ns, "ctl0", "2.0.0.9/8",
                             NodeMacText()));
    ASSERT_EQ(controller_ns.Run("ip addr add 2.0.0.10/8 brd + dev ctl0"), 0);
    controller = std::make_unique<ControllerSocket>(controller_ns, "0.0.0.0");
    second = std::make_unique<ControllerSocket>(controller_ns, kSecondController);
    ASSERT_TRUE(controller->ok() && second->ok());

    // The program's start-up: notifications, then the node's start.
    library.RegisterInterfaceChangeNotification([this] { port_manager.FollowDevices(); });
    library.RegisterInputChangeNotification([this] { node.OnInputChange(); });
    InNetNs in(node_ns);
    std::string error;
    ASSERT_TRUE(socket.Open(&error)) << error;
    node.ClearInputCopies();
    SystemAdapterLister adapters;
    const auto listed = ListAdapters(adapters);
    ASSERT_FALSE(listed.empty());
    StartNode(node, config, listed, display);
    ASSERT_EQ(node.state().NodeIP, kNodeIp);
  }

  void TearDown() override {
    library.CloseAllLinks();
    library.UnregisterInputChangeNotification();
    library.UnregisterInterfaceChangeNotification();
    tarvex_sim_reset(nullptr);
  }

  // Port p is bound to `serial` in mode `mode`.
  void BindPort(int p, const char* serial, int mode) {
    ASSERT_TRUE(ports::Succeeded(port_manager.Bind(p, serial))) << serial;
    ASSERT_TRUE(ports::Succeeded(port_manager.SetMode(p, mode)));
    ASSERT_EQ(tarvex_sim_get_mode(serial), mode);
  }

  // The user sets the universe boxes of port p.
  void SetUniverses(int p, int out, int in) {
    ASSERT_TRUE(config::Apply(config, config::SetOutputUniverse{p, out}));
    ASSERT_TRUE(config::Apply(config, config::SetInputUniverse{p, in}));
    UseLocalAddressing(config, node.state(), display, node);
  }

  // Sends from a controller socket and lets the node take it, or drop it for
  // the reason expected.
  void Deliver(const ControllerSocket& from, const std::vector<std::uint8_t>& d,
               DropReason expected = DropReason::kNone) {
    accepted.node = &node;
    const auto before = accepted.count;
    ASSERT_TRUE(from.SendTo(kNodeIp, d));
    ASSERT_TRUE(PumpUntil(socket, accepted, [&] { return accepted.count > before; }));
    ASSERT_EQ(accepted.last, expected);
  }

  // One DMX frame period of the devices, with the library's work on this
  // thread before and after it.
  void DmxFrame() {
    library.Dispatch();
    tarvex_sim_step(1);
    library.Dispatch();
  }

  std::vector<std::uint8_t> OutputLine(const char* serial, std::size_t channels) {
    std::array<unsigned char, 512> line{};
    EXPECT_EQ(tarvex_sim_get_output(serial, line.data()), 0);
    return {line.begin(), line.begin() + static_cast<std::ptrdiff_t>(channels)};
  }

  // The next ArtDmx the controller sees, skipping poll replies.
  std::optional<Received> NextArtDmx() {
    for (int i = 0; i < 16; ++i) {
      auto r = controller->Receive();
      if (!r) return std::nullopt;
      if (r->bytes.size() > kHeaderLen && r->bytes[kOpCodeOffset + 1] == 0x50) return r;
    }
    return std::nullopt;
  }

  // Counts the datagrams from others that the node dispatched, with the
  // outcome of the last (its own broadcasts come back to it too).
  struct Accepted final : DatagramReceiver {
    void OnDatagram(std::uint32_t sender, std::span<const std::uint8_t> bytes) override {
      const DropReason reason = node->DispatchPacket(sender, bytes);
      if (sender != kNodeAddress) {
        last = reason;
        ++count;
      }
    }
    Node* node = nullptr;
    int count = 0;
    DropReason last = DropReason::kNone;
  } accepted;

  NetNs node_ns;
  NetNs controller_ns;
  std::unique_ptr<ControllerSocket> controller;  // 2.0.0.9, also hears broadcasts
  std::unique_ptr<ControllerSocket> second;      // 2.0.0.10

  dmx::PortFrames frames;

  dmx::Core core{frames};
  UdpSocket socket;
  NullNodeDisplay display;
  config::NodeConfig config;
  Node node;
  ports::TarvexLibrary library;
  ports::PortManager port_manager;
};

TEST_F(EndToEndTest, AdaptersListedAreExactlyTheNamespacesVethMacs) {
  ASSERT_TRUE(MakeVethPair(node_ns, "art1", "10.9.9.9/8", controller_ns, "ctl1", "10.9.9.8/8",
                           MacText(0xAB, 0xCD, 0xEF)));
  InNetNs in(node_ns);
  EXPECT_EQ(AdapterMacs(SystemAdapterLister().ListAdapterMacs()),
            (std::vector<std::string>{NodeMacText(), MacText(0xAB, 0xCD, 0xEF)}));
}

TEST_F(EndToEndTest, ArtDmxReachesTheDevicesOutputLine) {
  BindPort(1, kDevice1, 2);  // PC Out -> DMX Out
  SetUniverses(1, 3, 0);
  Deliver(*controller, ArtDmx(0x03, {10, 20, 30, 255}));
  DmxFrame();
  EXPECT_EQ(OutputLine(kDevice1, 5), (std::vector<std::uint8_t>{10, 20, 30, 255, 0}));

  // Another universe does not reach it.
  Deliver(*controller, ArtDmx(0x04, {99}));
  DmxFrame();
  EXPECT_EQ(OutputLine(kDevice1, 1), std::vector<std::uint8_t>{10});
}

TEST_F(EndToEndTest, TwoControllersMergeHtpThenLtpAfterArtAddress) {
  BindPort(1, kDevice1, 2);
  SetUniverses(1, 0, 5);
  Deliver(*controller, ArtDmx(0x00, {10, 200}));
  Deliver(*second, ArtDmx(0x00, {50, 100}));
  ASSERT_TRUE(node.state().Merging[0]);
  DmxFrame();
  EXPECT_EQ(OutputLine(kDevice1, 3), (std::vector<std::uint8_t>{50, 200, 0}));
  Deliver(*controller, ArtDmx(0x00, {10, 200}));
  DmxFrame();
  EXPECT_EQ(OutputLine(kDevice1, 3), (std::vector<std::uint8_t>{50, 200, 0}));

  Deliver(*controller, ArtAddressCommand(kAcMergeLtp0));
  ASSERT_TRUE(node.state().MergeLtp[0]);
  Deliver(*second, ArtDmx(0x00, {50, 100}));
  DmxFrame();
  EXPECT_EQ(OutputLine(kDevice1, 2), (std::vector<std::uint8_t>{50, 100}));
  Deliver(*controller, ArtDmx(0x00, {10, 200}));
  DmxFrame();
  EXPECT_EQ(OutputLine(kDevice1, 2), (std::vector<std::uint8_t>{10, 200}));
}

// A console on a large network sends Net 1's universe 3 beside Net 0's: only
// Net 0 reaches the line, and a second console on Net 1 merges nothing in.
TEST_F(EndToEndTest, OnlyNetZeroReachesTheLineAndOtherNetsStartNoMerge) {
  BindPort(1, kDevice1, 2);
  SetUniverses(1, 3, 0);
  Deliver(*controller, ArtDmx(0x03, {10, 20, 30}));
  Deliver(*controller, ArtDmx(0x03, {99, 99, 99, 99}, 1), DropReason::kOtherNet);
  DmxFrame();
  EXPECT_EQ(OutputLine(kDevice1, 4), (std::vector<std::uint8_t>{10, 20, 30, 0}));

  Deliver(*second, ArtDmx(0x03, {200, 200, 200, 200}, 1), DropReason::kOtherNet);
  Deliver(*controller, ArtDmx(0x03, {11, 21, 31}));
  DmxFrame();
  EXPECT_EQ(OutputLine(kDevice1, 4), (std::vector<std::uint8_t>{11, 21, 31, 0}));
  EXPECT_FALSE(node.state().Merging[0]);
  EXPECT_EQ(node.DropCount(DropReason::kOtherNet), 2u);
  // Received by kind: all four, the dropped ones among them.
  EXPECT_EQ(node.ReceivedCount(OpCode::kDmx), 4u);
  EXPECT_EQ(node.ReceivedCount(OpCode::kPoll), 0u);
}

TEST_F(EndToEndTest, DeviceInputReachesTheControllerAsArtDmxOnTheBroadcast) {
  for (const int mode : {4, 6}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    BindPort(2, kDevice2, mode);
    SetUniverses(2, 1, 7);  // output on another universe: its own data doesn't come back
    ASSERT_EQ(tarvex_sim_set_loopback(kDevice2, 0), 0);
    const unsigned char levels[] = {1, 2, 3, static_cast<unsigned char>(mode)};
    ASSERT_EQ(tarvex_sim_set_input(kDevice2, 100, levels, 4), 0);
    DmxFrame();  // the device reads its input line; the notification sends the change

    const auto d = NextArtDmx();
    ASSERT_TRUE(d) << "no ArtDmx from the node";
    EXPECT_EQ(d->bytes.size(), kArtDmxSentLen);
    EXPECT_EQ(d->to, kBroadcast);
    EXPECT_EQ(d->from, kNodeIp);
    EXPECT_EQ(d->from_port, kArtNetPort);
    EXPECT_EQ(d->bytes[kArtDmxPhysical], 1);
    EXPECT_EQ(d->bytes[kArtDmxSubUni], 0x07);
    EXPECT_EQ(d->bytes[kArtDmxLengthHi], 0x02);
    EXPECT_EQ(d->bytes[kArtDmxLength], 0x00);
    EXPECT_EQ(std::vector<std::uint8_t>(d->bytes.begin() + kArtDmxData + 98,
                                        d->bytes.begin() + kArtDmxData + 104),
              (std::vector<std::uint8_t>{0, 1, 2, 3, static_cast<std::uint8_t>(mode), 0}));
  }
}

}  // namespace
}  // namespace veltrane::artnet::testing
