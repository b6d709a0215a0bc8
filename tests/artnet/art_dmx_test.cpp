// SPDX-License-Identifier: MIT
// ArtDmx reception in the Node: which ports a packet's address picks, which
// packets are dropped and why, and the frame the merge is given. The merge
// itself is merge_engine_test.cpp's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tests/artnet/node_fakes.h"

namespace veltrane::artnet::testing {
namespace {

constexpr std::uint32_t kSender = Ip(2, 0, 0, 9);

// Sub-net 2; ports 1 and 2 output universe 5, port 3 universe 6, port 4
// universe 7 but its mode has no PC output.
class ArtDmxTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    config.subnet = 2;
    const int universes[] = {5, 5, 6, 7};
    for (int p = 1; p <= 4; ++p) {
      ASSERT_TRUE(config::Apply(config, config::SetOutputUniverse{p, universes[p - 1]}));
    }
    UseLocal();
    frames.PortOutActive = {true, true, true, false};
    ClearRecords();
  }

  // Every port idle with a silent output, as before the first packet.
  void Forget() {
    node.merge().ResetMergeState();
    frames.PortOutFrame = {};
  }
};

struct Row {
  const char* name;
  std::uint8_t net = 0;
  std::uint8_t sub_uni = 0x25;
  std::size_t channels = 3;  // data bytes carried, each 0x5A
  int length = -1;           // the Length field; -1: `channels`
  std::size_t cut = 0;       // datagram cut to this many bytes; 0 keeps it whole
  DropReason expected = DropReason::kNone;
  std::array<bool, 4> taken{};  // the ports whose merge got the frame
};

constexpr std::array<bool, 4> kPorts1And2 = {true, true, false, false};

TEST_F(ArtDmxTest, AddressAndLengthDecideWhichPortsTakeThePacket) {
  const Row rows[] = {
      {.name = "Net 0, universe 5: ports 1 and 2", .taken = kPorts1And2},
      {.name = "universe 6: port 3", .sub_uni = 0x26, .taken = {false, false, true, false}},
      {.name = "universe 7: port 4 has no PC output", .sub_uni = 0x27},
      {.name = "universe of no port", .sub_uni = 0x28},
      {.name = "another sub-net", .sub_uni = 0x35},
      {.name = "sub-net 0", .sub_uni = 0x05},
      {.name = "Net 1", .net = 1, .expected = DropReason::kOtherNet},
      {.name = "Net 127", .net = 0x7F, .expected = DropReason::kOtherNet},
      {.name = "Net byte 0x80", .net = 0x80, .expected = DropReason::kOtherNet},
      {.name = "Net 1, another sub-net",
       .net = 1,
       .sub_uni = 0x35,
       .expected = DropReason::kOtherNet},
      {.name = "Net 1, one byte short of its Length",
       .net = 1,
       .cut = 20,
       .expected = DropReason::kOtherNet},
      {.name = "18 bytes: no data", .cut = 18},
      {.name = "18 bytes of Net 1: too short to be read", .net = 1, .cut = 18},
      {.name = "19 bytes with Length 1", .channels = 1, .taken = kPorts1And2},
      {.name = "one byte short of its Length", .cut = 20},
      {.name = "Length 600 carried whole: the first 512", .channels = 600, .taken = kPorts1And2},
      {.name = "Length 600 with 512 carried", .channels = 512, .length = 600},
  };
  std::uint64_t other_net = 0;
  for (const auto& r : rows) {
    Forget();
    auto d = NodeTest::ArtDmx(r.sub_uni, std::vector<std::uint8_t>(r.channels, 0x5A));
    if (r.length >= 0) {
      d[kArtDmxLengthHi] = static_cast<std::uint8_t>(r.length >> 8);
      d[kArtDmxLength] = static_cast<std::uint8_t>(r.length & 0xFF);
    }
    d[kArtDmxNet] = r.net;
    if (r.cut != 0) d.resize(r.cut);
    EXPECT_EQ(node.DispatchPacket(kSender, d), r.expected) << r.name;
    if (r.expected == DropReason::kOtherNet) ++other_net;
    EXPECT_EQ(node.DropCount(DropReason::kOtherNet), other_net) << r.name;
    dmx::DmxFrame expected;
    std::fill_n(expected.ch.begin(), std::min<std::size_t>(r.channels, 512), 0x5A);
    for (std::size_t p = 0; p < 4; ++p) {
      EXPECT_EQ(frames.PortOutFrame[p], r.taken[p] ? expected : dmx::DmxFrame{})
          << r.name << ", port " << p + 1;
      EXPECT_EQ(node.merge().merge_state().MergeSourceA[p], r.taken[p] ? kSender : std::uint32_t{0})
          << r.name << ", port " << p + 1;
    }
  }
  EXPECT_TRUE(sender.sent.empty());  // receiving DMX sends nothing
}

// A node on another Net takes that Net's ArtDmx alone, and sends its input on
// it.
TEST_F(ArtDmxTest, TheNodesNetDecides) {
  struct Case {
    std::uint8_t node_net;
    std::uint8_t packet_net;
    DropReason expected;
  };
  const Case cases[] = {
      {5, 5, DropReason::kNone},          {5, 0, DropReason::kOtherNet},
      {5, 0x85, DropReason::kOtherNet},   {127, 127, DropReason::kNone},
      {127, 0xFF, DropReason::kOtherNet}, {0, 0, DropReason::kNone},
  };
  for (const auto& c : cases) {
    Forget();
    node.state().Net = c.node_net;
    auto d = NodeTest::ArtDmx(0x25, {0x5A});
    d[kArtDmxNet] = c.packet_net;
    EXPECT_EQ(node.DispatchPacket(kSender, d), c.expected)
        << "node on Net " << int{c.node_net} << ", packet for " << int{c.packet_net};
    EXPECT_EQ(frames.PortOutFrame[0][0], c.expected == DropReason::kNone ? 0x5A : 0)
        << "node on Net " << int{c.node_net} << ", packet for " << int{c.packet_net};
  }
  node.state().Net = 5;
  frames.PortInActive[1] = true;
  node.SendInputFrame(2, dmx::DmxFrame{});
  EXPECT_EQ(sender.sent.back().bytes[kArtDmxNet], 5);
  node.ReplyToController();
  EXPECT_EQ(sender.sent.back().bytes[kPollReplyNetSwitch], 5);
}

std::vector<std::uint8_t> ArtSync() {
  return {'A', 'r', 't', '-', 'N', 'e', 't', 0x00, 0x00, 0x52, 0x00, 0x0E, 0x00, 0x00};
}

// ArtSync: a scenario on port 1 (universe 5 of sub-net 2) and port 3, step by
// step; each step's packet, from whom, and channel 1 of ports 1 and 3 after it.
TEST_F(ArtDmxTest, ArtSyncHoldsTheOutputUntilTheNextOne) {
  constexpr std::uint32_t kOther = Ip(2, 0, 0, 8);
  enum Kind { kDmx5, kDmx6, kSync, kShortSync };
  struct Step {
    const char* what;
    Kind kind;
    std::uint32_t from;
    std::uint8_t level;  // the ArtDmx's channel 1
    bool sync_mode;      // after the step
    std::uint8_t port1, port3;
  };
  const Step steps[] = {
      {"a sync before any ArtDmx is ignored", kSync, kSender, 0, false, 0, 0},
      {"ArtDmx at once", kDmx5, kSender, 10, false, 10, 0},
      {"a sync from another sender is ignored", kSync, kOther, 0, false, 10, 0},
      {"a short sync is ignored", kShortSync, kSender, 0, false, 10, 0},
      {"the sender's sync starts sync mode", kSync, kSender, 0, true, 10, 0},
      {"held", kDmx5, kSender, 20, true, 10, 0},
      {"held on the other universe too", kDmx6, kSender, 30, true, 10, 0},
      {"another's sync releases nothing", kSync, kOther, 0, true, 10, 0},
      {"the sync hands both over together", kSync, kSender, 0, true, 20, 30},
      {"held again", kDmx5, kSender, 40, true, 20, 30},
      {"a second sender merges: out at once", kDmx5, kOther, 50, false, 50, 30},
      {"no sync while merging", kSync, kOther, 0, false, 50, 30},
      {"nor from the first", kSync, kSender, 0, false, 50, 30},
  };
  for (const Step& step : steps) {
    std::vector<std::uint8_t> d;
    switch (step.kind) {
      case kDmx5:
        d = NodeTest::ArtDmx(0x25, {step.level});
        break;
      case kDmx6:
        d = NodeTest::ArtDmx(0x26, {step.level});
        break;
      case kSync:
        d = ArtSync();
        break;
      case kShortSync:
        d = ArtSync();
        d.pop_back();
        break;
    }
    EXPECT_EQ(node.DispatchPacket(step.from, d), DropReason::kNone) << step.what;
    EXPECT_EQ(node.SyncMode(), step.sync_mode) << step.what;
    EXPECT_EQ(frames.PortOutFrame[0][0], step.port1) << step.what;
    EXPECT_EQ(frames.PortOutFrame[2][0], step.port3) << step.what;
  }
  EXPECT_TRUE(sender.sent.empty());  // an ArtSync is not answered
}

// Ending sync mode (the runtime's time-out) hands over what is held, and the
// output is immediate again; a clear is held like a frame.
TEST_F(ArtDmxTest, EndingSyncModeReleasesWhatIsHeld) {
  ASSERT_EQ(node.DispatchPacket(kSender, NodeTest::ArtDmx(0x25, {10})), DropReason::kNone);
  ASSERT_EQ(node.DispatchPacket(kSender, ArtSync()), DropReason::kNone);
  ASSERT_EQ(node.DispatchPacket(kSender, NodeTest::ArtDmx(0x25, {20})), DropReason::kNone);
  node.merge().ClearOutput(3);
  EXPECT_EQ(frames.PortOutFrame[0][0], 10);
  node.EndSyncMode();
  EXPECT_FALSE(node.SyncMode());
  EXPECT_EQ(frames.PortOutFrame[0][0], 20);
  ASSERT_EQ(node.DispatchPacket(kSender, NodeTest::ArtDmx(0x25, {30})), DropReason::kNone);
  EXPECT_EQ(frames.PortOutFrame[0][0], 30);
  EXPECT_EQ(node.SyncsTaken(), 1u);
  EXPECT_EQ(node.SyncSource(), kSender);
}

// The Net-1 packets of a second console on the same sub-net and universe
// neither reach the port nor start a merge; the reply says so.
TEST_F(ArtDmxTest, SecondSenderOnAnotherNetStartsNoMerge) {
  ASSERT_EQ(node.DispatchPacket(kSender, NodeTest::ArtDmx(0x25, {10, 200})), DropReason::kNone);
  auto other = NodeTest::ArtDmx(0x25, {50, 100});
  other[kArtDmxNet] = 1;
  EXPECT_EQ(node.DispatchPacket(Ip(2, 0, 0, 8), other), DropReason::kOtherNet);
  EXPECT_FALSE(node.state().Merging[0]);
  EXPECT_EQ(node.merge().merge_state().MergeSourceB[0], 0U);  // slot B free
  EXPECT_EQ(frames.PortOutFrame[0][0], 10);
  EXPECT_EQ(frames.PortOutFrame[0][1], 200);
  node.ReplyToController();
  EXPECT_EQ(Last().bytes[kPollReplyGoodOutput], 0x80);  // output active, not merging
}

// A port fed by sACN (its source handed to the same core) keeps the levels
// its source set through ArtSyncs of a console syncing the other ports: the
// Art-Net hold neither holds it nor puts it back to the levels it had when
// sync mode began.
TEST_F(ArtDmxTest, ArtSyncLeavesAPortOnSacnAsItsSourcesSetIt) {
  frames.PortOutActive[3] = true;
  ASSERT_TRUE(config::Apply(config, config::SetProtocol{4, config::Protocol::kSacn}));
  const auto sacn = [this](const std::vector<std::uint8_t>& levels) {
    static constexpr std::array<std::uint8_t, 16> kCid = {1, 2,  3,  4,  5,  6,  7,  8,
                                                          9, 10, 11, 12, 13, 14, 15, 16};
    dmx::Feed feed;
    feed.key = dmx::SourceKey::FromCid(kCid);
    feed.protocol = dmx::Protocol::kSacn;
    feed.address = Ip(2, 0, 0, 20);
    ASSERT_EQ(core.Receive(4, feed, levels), dmx::MergeResult::kTaken);
  };
  const auto port4 = [this] {
    return std::vector<std::uint8_t>(frames.PortOutFrame[3].ch.begin(),
                                     frames.PortOutFrame[3].ch.begin() + 4);
  };
  sacn({10, 20, 30, 40});
  ASSERT_EQ(node.DispatchPacket(kSender, NodeTest::ArtDmx(0x25, {1})), DropReason::kNone);
  ASSERT_EQ(node.DispatchPacket(kSender, ArtSync()), DropReason::kNone);  // sync mode
  ASSERT_TRUE(node.SyncMode());
  sacn({90, 80, 70, 60});
  EXPECT_EQ(port4(), (std::vector<std::uint8_t>{90, 80, 70, 60}));  // not held
  ASSERT_EQ(node.DispatchPacket(kSender, NodeTest::ArtDmx(0x25, {2})), DropReason::kNone);
  ASSERT_EQ(node.DispatchPacket(kSender, ArtSync()), DropReason::kNone);
  EXPECT_EQ(frames.PortOutFrame[0][0], 2);
  EXPECT_EQ(port4(), (std::vector<std::uint8_t>{90, 80, 70, 60}));
  node.EndSyncMode();
  EXPECT_EQ(port4(), (std::vector<std::uint8_t>{90, 80, 70, 60}));
}

// An ArtPollReply heard from a source's address names it by its ShortName;
// the reply is still dropped and counted as an OpCode the node does not
// take, and names nobody at another address.
TEST_F(ArtDmxTest, AnArtPollReplyNamesTheSourceAtItsAddress) {
  ASSERT_EQ(node.DispatchPacket(kSender, NodeTest::ArtDmx(0x25, {1})), DropReason::kNone);
  std::vector<std::uint8_t> reply(kArtPollReplyLen, 0);
  const std::string head = "Art-Net";
  std::copy(head.begin(), head.end(), reply.begin());
  reply[kOpCodeOffset] = 0x00;
  reply[kOpCodeOffset + 1] = 0x21;
  const std::string name = "Desk C";
  std::copy(name.begin(), name.end(), reply.begin() + kPollReplyShortName);
  EXPECT_EQ(node.DispatchPacket(Ip(2, 0, 0, 8), reply), DropReason::kUnknownOpCode);
  EXPECT_EQ(core.SlotSource(1, 0).Name(), "");
  EXPECT_EQ(node.DispatchPacket(kSender, reply), DropReason::kUnknownOpCode);
  EXPECT_EQ(node.DropCount(DropReason::kUnknownOpCode), 2u);
  for (int p = 1; p <= 2; ++p) {
    EXPECT_EQ(core.SlotSource(p, 0).Name(), "Desk C") << p;
    EXPECT_EQ(core.SlotSource(p, 0).protocol, dmx::Protocol::kArtNet) << p;
  }
}

// 0.0.0.0 passes the network test of a node whose mask is 0.0.0.0, but it is
// no source: a port's first real sender still finds both slots free.
TEST_F(ArtDmxTest, SenderWithoutAnAddressIsNoSource) {
  node.state().NodeSubnetMask = "0.0.0.0";
  const auto d = NodeTest::ArtDmx(0x25, {1, 2, 3});
  EXPECT_EQ(node.DispatchPacket(Ip(0, 0, 0, 0), d), DropReason::kNone);
  EXPECT_EQ(frames.PortOutFrame[0], dmx::DmxFrame{});
  EXPECT_EQ(node.DispatchPacket(kSender, d), DropReason::kNone);
  EXPECT_EQ(frames.PortOutFrame[0][2], 3);
  EXPECT_EQ(node.merge().merge_state().MergeSourceA[0], kSender);
  EXPECT_FALSE(node.state().Merging[0]);
}

}  // namespace
}  // namespace veltrane::artnet::testing
