// SPDX-License-Identifier: MIT
// The node's poll reply, ArtPoll handling and the dispatcher's gates.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "tests/artnet/node_fakes.h"

namespace veltrane::artnet::testing {
namespace {

// The reply the node sends at the end of its start-up with the fixture's
// adapter, byte for byte (OemCode 0x0410, EstaCode "VT": the build's
// defaults).
const std::array<std::uint8_t, 239> kStartupReply = {
    // ID "Art-Net" and its zero byte
    0x41, 0x72, 0x74, 0x2D, 0x4E, 0x65, 0x74, 0x00,
    // OpCode ArtPollReply 0x2100, low byte first
    0x00, 0x21,
    // IP address 2.173.104.22
    0x02, 0xAD, 0x68, 0x16,
    // Port 6454, low byte first
    0x36, 0x19,
    // VersInfoH, VersInfoL
    0x01, 0x00,
    // NetSwitch, SubSwitch
    0x00, 0x00,
    // OemHi, Oem
    0x04, 0x10,
    // Ubea Version
    0x00,
    // Status1: indicator normal (0xC0), addressing set locally (0x10)
    0xD0,
    // EstaManLo, EstaManHi
    'V', 'T',
    // ShortName: 18 zero bytes
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00,
    // LongName: 64 zero bytes
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // NodeReport: ReportCode 1, ReportCounter 0, both high byte first
    0x00, 0x01, 0x00, 0x00,
    // NodeReport: the other 60 bytes zero
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // NumPortsHi, NumPortsLo
    0x00, 0x04,
    // PortTypes: DMX512 out and in, ports 1-4
    0xC0, 0xC0, 0xC0, 0xC0,
    // GoodInput ports 1-4: no mode chosen yet
    0x00, 0x00, 0x00, 0x00,
    // GoodOutput ports 1-4
    0x00, 0x00, 0x00, 0x00,
    // SwIn ports 1-4
    0x00, 0x00, 0x00, 0x00,
    // SwOut ports 1-4
    0x00, 0x00, 0x00, 0x00,
    // SwVideo, SwMacro, SwRemote
    0x00, 0x00, 0x00,
    // Spare
    0x00, 0x00, 0x00,
    // Style: node
    0x00,
    // MAC 00:0A:95:9D:68:16
    0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16,
    // Filler: 32 zero bytes
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The body sends nothing itself: the one recorded reply comes from the start-up that the fixture
// runs before each test.
TEST_F(NodeTest, StartUpSendsExactlyOneReplyToTheBroadcastAddress) {
  // Three spots of the golden bytes depend on these two constants: the Oem bytes, the EstaMan
  // bytes and the IP address, whose second byte is the MAC's fourth byte plus the OemCode's low
  // byte (0x9D + 0x10 = 0xAD, or 173).
  if (kOemCode != 0x0410 || std::strcmp(kEstaCode, "VT") != 0) {
    GTEST_SKIP() << "the golden reply is for the default OemCode 0x0410 and EstaCode VT";
  }
  // Fatal on purpose, since the lines below index sent[0].
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].destination, kFixtureBroadcast);
  EXPECT_EQ(sender.sent[0].bytes,
            std::vector<std::uint8_t>(kStartupReply.begin(), kStartupReply.end()));
  EXPECT_EQ(sender.flushes, 1);  // it left at once
  // The reply above carries counter 0 and the state now holds 1, so the value is written into the
  // packet first and incremented afterwards.
  EXPECT_EQ(node.state().ReportCounter, 1);
}

TEST_F(NodeTest, StartUpRefreshesTheDisplaysInTheStartUpOrder) {
  // Address and names after the reply policy, inputs after the addressing,
  // merge after the merge state; then the adapter choice shows the network
  // form.
  ASSERT_GE(display.log.size(), 4u);
  // Only the first four entries are compared, because the adapter choice that follows may log
  // more. The size assertion above keeps begin() + 4 inside the log.
  EXPECT_EQ(std::vector<std::string>(display.log.begin(), display.log.begin() + 4),
            (std::vector<std::string>{"address", "name", "input", "merge"}));
}

// One combination of the two state fields that feed Status1, with the whole byte expected for it.
struct Status1Case {
  IndicatorMode indicator;
  bool programmed;
  std::uint8_t expected;
};

// Bits 7-6 come from the indicator (mute 0x80, normal 0xC0, locate 0x40) and bits 5-4 from who set
// the addressing (0x10 local, 0x20 network). Normal and programmed thus gives 0xC0 + 0x20 = 0xE0.
TEST_F(NodeTest, Status1FromIndicatorAndNetworkProgrammed) {
  const Status1Case cases[] = {
      {IndicatorMode::kMute, false, 0x90},   {IndicatorMode::kNormal, false, 0xD0},
      {IndicatorMode::kLocate, false, 0x50}, {IndicatorMode::kMute, true, 0xA0},
      {IndicatorMode::kNormal, true, 0xE0},  {IndicatorMode::kLocate, true, 0x60},
  };
  for (const auto& c : cases) {
    // The state is written directly, with no packet involved, because ReplyToController builds
    // each reply from the state as it stands at the call.
    node.state().Indicator = c.indicator;
    node.state().NetworkProgrammed = c.programmed;
    node.ReplyToController();
    EXPECT_EQ(Last().bytes[kPollReplyStatus1], c.expected)
        << "indicator " << static_cast<int>(c.indicator) << " programmed " << c.programmed;
  }
}

// Bit 7 (0x80) follows PortInActive, while bit 3 (0x08) is inverted: it is set when InputEnabled
// is false. An active but disabled input therefore reads 0x88.
TEST_F(NodeTest, GoodInputPerPort) {
  struct Case {
    bool in_active, enabled;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {false, true, 0x00}, {true, true, 0x80}, {false, false, 0x08}, {true, false, 0x88}};
  for (std::size_t port = 0; port < 4; ++port) {
    for (const auto& c : cases) {
      // Both arrays go back to neutral before each case, or the last case of one port would still
      // show in the next port's round. Neutral for InputEnabled is true, as false would set 0x08
      // in the other ports' bytes.
      frames.PortInActive = {};
      node.state().InputEnabled = {true, true, true, true};
      frames.PortInActive[port] = c.in_active;
      node.state().InputEnabled[port] = c.enabled;
      node.ReplyToController();
      // All four bytes are looked at, so a flag that lands on a neighbouring port fails as surely
      // as one that is missing.
      for (std::size_t q = 0; q < 4; ++q) {
        EXPECT_EQ(Last().bytes[kPollReplyGoodInput + q], q == port ? c.expected : 0x00)
            << "port " << port + 1 << " byte of port " << q + 1;
      }
    }
  }
}

// Three independent bits: 0x80 for PortOutActive, 0x08 for Merging and 0x02 for MergeLtp. All
// together give 0x8A, and the LTP bit shows even when nothing is merging.
TEST_F(NodeTest, GoodOutputPerPort) {
  struct Case {
    bool out_active, merging, ltp;
    std::uint8_t expected;
  };
  const Case cases[] = {{false, false, false, 0x00}, {true, false, false, 0x80},
                        {false, true, false, 0x08},  {false, false, true, 0x02},
                        {true, true, false, 0x88},   {true, true, true, 0x8A}};
  for (std::size_t port = 0; port < 4; ++port) {
    for (const auto& c : cases) {
      // For the outputs all false is neutral, so clearing the three arrays gives 0x00 for each
      // port except the one under test.
      frames.PortOutActive = {};
      node.state().Merging = {};
      node.state().MergeLtp = {};
      frames.PortOutActive[port] = c.out_active;
      node.state().Merging[port] = c.merging;
      node.state().MergeLtp[port] = c.ltp;
      node.ReplyToController();
      for (std::size_t q = 0; q < 4; ++q) {
        EXPECT_EQ(Last().bytes[kPollReplyGoodOutput + q], q == port ? c.expected : 0x00)
            << "port " << port + 1 << " byte of port " << q + 1;
      }
    }
  }
}

// Each universe is masked to four bits on its way into the packet, so 0xFF leaves as 0x0F and on
// the wire looks the same as a real universe 15.
TEST_F(NodeTest, AddressingFieldsCarryOnlyTheLowNibble) {
  auto& s = node.state();
  s.Subnet = 0x0B;
  s.UniIn = {1, 2, 3, 0xFF};  // 255: a box without a selection
  s.UniOut = {0x0F, 0x0E, 0x0D, 0x0C};
  node.ReplyToController();
  const auto& b = Last().bytes;
  EXPECT_EQ(b[kPollReplySubSwitch], 0x0B);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + kPollReplySwIn, b.begin() + kPollReplySwIn + 4),
            (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x0F}));
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + kPollReplySwOut, b.begin() + kPollReplySwOut + 4),
            (std::vector<std::uint8_t>{0x0F, 0x0E, 0x0D, 0x0C}));
}

// The counter is 16 bits wide and goes from 65535 to 0. Starting at 65534, three replies carry
// 0xFFFE, 0xFFFF and 0x0000, and the state ends at 1.
TEST_F(NodeTest, ReportCounterCountsRepliesAndWraps) {
  node.state().ReportCounter = 65534;
  node.ReplyToController();
  node.ReplyToController();
  node.ReplyToController();
  // Four and not three: the start-up reply was not cleared and still sits at index 0, so the
  // replies made here are 1 to 3.
  ASSERT_EQ(sender.sent.size(), 4u);
  // Cuts out the two counter bytes of reply i, high byte first.
  const auto counter = [&](std::size_t i) {
    return std::vector<std::uint8_t>(sender.sent[i].bytes.begin() + kPollReplyReportCounter,
                                     sender.sent[i].bytes.begin() + kPollReplyReportCounter + 2);
  };
  EXPECT_EQ(counter(1), (std::vector<std::uint8_t>{0xFF, 0xFE}));
  EXPECT_EQ(counter(2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(counter(3), (std::vector<std::uint8_t>{0x00, 0x00}));
  EXPECT_EQ(node.state().ReportCounter, 1);
}

// A reply needs a node address, a MAC that parses and a destination. If one is missing nothing is
// sent, and the counter must not move, so that the numbers controllers see have no gaps.
TEST_F(NodeTest, NoReplyWithoutAnAddressAndTheCounterStays) {
  struct Case {
    const char* name;
    std::string ip, mac, broadcast;
  };
  const Case cases[] = {
      {"no NodeIP", "", kFixtureMac, kFixtureBroadcast},
      {"no NodeMAC", kFixtureIp, "", kFixtureBroadcast},
      {"MAC not hexadecimal", kFixtureIp, "00:0A:95:9D:68:1G", kFixtureBroadcast},
      {"no destination", kFixtureIp, kFixtureMac, ""},
  };
  for (const auto& c : cases) {
    ClearRecords();
    // All three fields are set for each case, so a value blanked by one case does not carry over
    // and hide what the next one tests.
    node.state().NodeIP = c.ip;
    node.state().NodeMAC = c.mac;
    node.state().BroadcastIP = c.broadcast;
    const std::uint16_t before = node.state().ReportCounter;
    node.ReplyToController();
    EXPECT_TRUE(sender.sent.empty()) << c.name;
    EXPECT_EQ(node.state().ReportCounter, before) << c.name;
  }
}

// Eighteen letters fill the ShortName field to its last byte, leaving no room for a zero. The copy
// must go by field length, not by a search for a terminator.
TEST_F(NodeTest, ShortNameIsSentAsStoredWithoutTerminator) {
  std::memcpy(node.state().ShortName.data(), "ABCDEFGHIJKLMNOPQR", 18);
  node.state().LongName.fill('z');
  node.ReplyToController();
  const auto& b = Last().bytes;
  EXPECT_EQ(std::string(b.begin() + kPollReplyShortName, b.begin() + kPollReplyShortName + 18),
            "ABCDEFGHIJKLMNOPQR");
  EXPECT_EQ(std::string(b.begin() + kPollReplyLongName, b.begin() + kPollReplyLongName + 64),
            std::string(64, 'z'));
  // ReportCode 1 goes high byte first, right behind the 64 bytes of the long name. A name that ran
  // over by one byte would overwrite this 0x00.
  EXPECT_EQ(b[kPollReplyReportCode], 0x00);  // the long name stops where the report starts
  EXPECT_EQ(b[kPollReplyReportCode + 1], 0x01);
}

// --- ArtPoll and the reply policy ----------------------------------------------

struct TalkToMeCase {
  // Bit 0 asks for replies to the poller itself instead of the broadcast address; bit 1 asks for a
  // reply whenever something changes. 0x03 sets both.
  std::uint8_t talk_to_me;
  const char* expected_destination;
  bool reply_on_change;
};

// The order of the cases matters: each poll replaces the whole policy, and the last one, 0xFC,
// must also switch off the ReplyOnChange that 0x03 has just switched on.
TEST_F(NodeTest, TalkToMeDecidesWhereTheReplyGoes) {
  const TalkToMeCase cases[] = {
      {0x00, kFixtureBroadcast, false}, {0x01, "2.0.0.9", false},
      {0x02, kFixtureBroadcast, true},  {0x03, "2.0.0.9", true},
      {0xFC, kFixtureBroadcast, false},  // bits 7-2 ignored
  };
  for (const auto& c : cases) {
    ClearRecords();
    EXPECT_EQ(node.DispatchPacket(Ip(2, 0, 0, 9), NodeTest::ArtPoll(c.talk_to_me)),
              DropReason::kNone);
    ASSERT_EQ(sender.sent.size(), 1u) << "TalkToMe " << int{c.talk_to_me};
    EXPECT_EQ(sender.sent[0].destination, c.expected_destination);
    EXPECT_EQ(sender.sent[0].bytes.size(), kArtPollReplyLen);
    EXPECT_EQ(node.state().ReplyOnChange, c.reply_on_change);
    EXPECT_EQ(node.state().LastPollerIP, "2.0.0.9");
  }
}

// The destination belongs to the last ArtPoll, not to the sender of the packet being answered. An
// ArtAddress is answered under either policy, an ArtInput only after a poll with bit 1 set.
TEST_F(NodeTest, LaterRepliesFollowTheLastPoll) {
  std::vector<std::uint8_t> address(kArtAddressMinLen, 0x7F);  // all addressing unchanged
  // Ten bytes: the ID with its zero, then OpCode 0x6000 low byte first. The length is given by
  // hand because a string function would stop at the first zero. ProtVer keeps the fill value,
  // which the dispatcher does not check.
  std::memcpy(address.data(), "Art-Net\0\x00\x60", 10);
  // A zero first byte leaves the whole name unchanged, whatever fill follows it.
  address[kArtAddressShortName] = 0;
  address[kArtAddressLongName] = 0;
  address[kArtAddressCommand] = 0;
  // NumPorts stays 0, so no port's input setting changes, yet the packet is still a full-length
  // ArtInput and gets its answer when replies on change are wanted.
  std::vector<std::uint8_t> input(kArtInputMinLen, 0);
  std::memcpy(input.data(), "Art-Net\0\x00\x70", 10);

  node.DispatchPacket(Ip(2, 0, 0, 9), NodeTest::ArtPoll(0x01));
  ClearRecords();
  node.DispatchPacket(Ip(2, 0, 0, 7), address);  // answered, to the last poller
  node.DispatchPacket(Ip(2, 0, 0, 7), input);    // not asked for replies on change
  // A count of one proves both halves: the ArtAddress was answered and the ArtInput was not.
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].destination, "2.0.0.9");

  // From here the policy is broadcast with replies on change, so the same ArtInput that was silent
  // above is now answered.
  node.DispatchPacket(Ip(2, 0, 0, 7), NodeTest::ArtPoll(0x02));
  ClearRecords();
  node.DispatchPacket(Ip(2, 0, 0, 9), input);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].destination, kFixtureBroadcast);
}

TEST_F(NodeTest, ShortPollChangesNothing) {
  node.DispatchPacket(Ip(2, 0, 0, 9), NodeTest::ArtPoll(0x03));
  ClearRecords();
  auto poll = NodeTest::ArtPoll(0x00);
  poll.resize(kHeaderLen);  // passes the header test, below the ArtPoll minimum
  // kNone although nothing happens: the dispatcher accepts the header, and the length check that
  // stops the packet belongs to the ArtPoll handling. It is not counted as a drop.
  EXPECT_EQ(node.DispatchPacket(Ip(2, 0, 0, 5), poll), DropReason::kNone);
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_EQ(node.state().LastPollerIP, "2.0.0.9");
  EXPECT_TRUE(node.state().ReplyOnChange);
  EXPECT_FALSE(node.state().ReplyBroadcast);
}

// --- The dispatcher's gates ------------------------------------------------------

struct NetworkCase {
  const char* name;
  const char* node_ip;
  const char* mask;
  std::uint32_t sender;
  DropReason expected;
};

TEST_F(NodeTest, NetworkTestComesFirst) {
  const NetworkCase cases[] = {
      {"same network", "2.1.2.3", "255.0.0.0", Ip(2, 200, 0, 9), DropReason::kNone},
      {"the node itself", "2.1.2.3", "255.0.0.0", Ip(2, 1, 2, 3), DropReason::kNone},
      {"other network", "2.1.2.3", "255.0.0.0", Ip(10, 0, 0, 5), DropReason::kForeignNetwork},
      {"loopback while on 2.x", "2.1.2.3", "255.0.0.0", Ip(127, 0, 0, 1),
       DropReason::kForeignNetwork},
      {"loopback on its own network", "127.0.0.1", "255.0.0.0", Ip(127, 0, 0, 1),
       DropReason::kNone},
      {"custom /24, other subnet", "192.168.1.20", "255.255.255.0", Ip(192, 168, 2, 1),
       DropReason::kForeignNetwork},
      {"custom /24, same subnet", "192.168.1.20", "255.255.255.0", Ip(192, 168, 1, 99),
       DropReason::kNone},
      {"custom /32, only itself", "192.168.1.20", "255.255.255.255", Ip(192, 168, 1, 21),
       DropReason::kForeignNetwork},
      {"sender 0.0.0.0", "2.1.2.3", "255.0.0.0", Ip(0, 0, 0, 0), DropReason::kForeignNetwork},
      {"no NodeIP", "", "255.0.0.0", Ip(2, 1, 2, 3), DropReason::kNoAddress},
      {"no mask", "2.1.2.3", "", Ip(2, 1, 2, 3), DropReason::kNoAddress},
  };
  for (const auto& c : cases) {
    node.state().NodeIP = c.node_ip;
    node.state().NodeSubnetMask = c.mask;
    EXPECT_EQ(node.DispatchPacket(c.sender, NodeTest::ArtPoll(0x01)), c.expected) << c.name;
  }
}

// The missing address is noticed before the content is read: three bytes of garbage yield
// kNoAddress, not kTooShort.
TEST_F(NodeTest, EverythingIsDroppedWhileTheNodeHasNoAddress) {
  node.state().NodeIP.clear();
  ClearRecords();
  const std::uint8_t kGarbage[3] = {1, 2, 3};
  EXPECT_EQ(node.DispatchPacket(Ip(2, 0, 0, 9), NodeTest::ArtPoll(0x00)), DropReason::kNoAddress);
  EXPECT_EQ(node.DispatchPacket(Ip(2, 0, 0, 9), kGarbage), DropReason::kNoAddress);
  EXPECT_TRUE(node.state().LastPollerIP.empty());
  EXPECT_TRUE(sender.sent.empty());
  // Each dropped datagram adds one to the count of its reason.
  EXPECT_EQ(node.DropCount(DropReason::kNoAddress), 2u);
}

// One good ArtPoll, then single-field breakages.
struct BreakageCase {
  const char* name;
  std::size_t offset;
  std::vector<std::uint8_t> bytes;  // written at offset
  std::size_t cut;                  // length to cut to; 0 keeps it
  DropReason expected;
  // Kept apart from expected because kNone only means that the dispatcher let the packet through;
  // a short ArtPoll or an ArtSync passes and still gets no reply.
  bool replied;
};

// The good poll is 14 bytes long. Its OpCode 0x2000 travels as 00 20, so the swapped bytes 20 00
// read as 0x0020, which is unknown. ProtVer is not tested at all, hence the replies at both of its
// extremes.
TEST_F(NodeTest, HeaderTestOfOneGoodPollAndItsBreakages) {
  const BreakageCase cases[] = {
      {"good", 0, {}, 0, DropReason::kNone, true},
      {"9 bytes", 0, {}, 9, DropReason::kTooShort, false},
      {"header only (10 bytes)", 0, {}, 10, DropReason::kNone, false},
      {"13 bytes, one under the ArtPoll minimum", 0, {}, 13, DropReason::kNone, false},
      {"ID with a space for its zero byte", 7, {' '}, 0, DropReason::kBadId, false},
      {"ID in lower case", 0, {'a'}, 0, DropReason::kBadId, false},
      {"OpCode high byte first", 8, {0x20, 0x00}, 0, DropReason::kUnknownOpCode, false},
      {"ArtPollReply", 8, {0x00, 0x21}, 0, DropReason::kUnknownOpCode, false},
      {"unknown OpCode (ArtNzs)", 8, {0x00, 0x51}, 0, DropReason::kUnknownOpCode, false},
      {"ArtSync: no reply", 8, {0x00, 0x52}, 0, DropReason::kNone, false},
      {"ProtVer 0", 10, {0x00, 0x00}, 0, DropReason::kNone, true},
      {"ProtVer 255.255", 10, {0xFF, 0xFF}, 0, DropReason::kNone, true},
  };
  for (const auto& c : cases) {
    ClearRecords();
    auto d = NodeTest::ArtPoll(0x00);
    // Overwrites in place and never lengthens the vector, so offset plus bytes must stay within
    // the 14 bytes of the poll.
    std::copy(c.bytes.begin(), c.bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(c.offset));
    // The cut comes after the overwrite, so the copy above always has the full packet to write
    // into.
    if (c.cut != 0) d.resize(c.cut);
    EXPECT_EQ(node.DispatchPacket(Ip(2, 0, 0, 9), d), c.expected) << c.name;
    EXPECT_EQ(!sender.sent.empty(), c.replied) << c.name;
  }
}

TEST_F(NodeTest, LongerDatagramsAreAcceptedAndTheRestIgnored) {
  auto poll = NodeTest::ArtPoll(0x01);
  // The padding goes behind the poll, so TalkToMe keeps its place and its value 0x01, which the
  // unicast destination below confirms.
  poll.resize(kMaxDatagram, 0xEE);
  ClearRecords();
  EXPECT_EQ(node.DispatchPacket(Ip(2, 0, 0, 9), poll), DropReason::kNone);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].destination, "2.0.0.9");
}

TEST_F(NodeTest, OwnPollReplyComingBackIsDroppedByItsOpCode) {
  // Taken as a copy, because ClearRecords on the next line discards the recorded replies.
  const auto own = Last().bytes;
  ClearRecords();
  // From the fixture's own address, 2.173.104.22.
  EXPECT_EQ(node.DispatchPacket(Ip(2, 173, 104, 22), own), DropReason::kUnknownOpCode);
  EXPECT_TRUE(sender.sent.empty());
}

// Ports count from 1 in config.port() but from 0 in the arrays, so port 2 is index 1 throughout.
TEST_F(NodeTest, ArtDmxGoesToTheMergeEngine) {
  frames.PortOutActive[1] = true;
  // The ArtDmx below is addressed to universe 5 as well; the two must match for the port to take
  // the data.
  config.port(2).output_universe = 5;
  UseLocal();
  EXPECT_EQ(node.DispatchPacket(Ip(2, 0, 0, 9), NodeTest::ArtDmx(0x05, {10, 20, 30})),
            DropReason::kNone);
  EXPECT_EQ(frames.PortOutFrame[1][0], 10);
  EXPECT_EQ(frames.PortOutFrame[1][2], 30);
  EXPECT_EQ(node.merge().merge_state().MergeSourceA[1], 0x02000009u);
  // From outside the network it never gets there.
  EXPECT_EQ(node.DispatchPacket(Ip(3, 0, 0, 9), NodeTest::ArtDmx(0x05, {99})),
            DropReason::kForeignNetwork);
  // Still the 10 of the first packet: the second one has the right universe, so only the network
  // test kept its 99 out.
  EXPECT_EQ(frames.PortOutFrame[1][0], 10);
}

// Both limits are inclusive: 1500 bytes go out, while 0 and 1501 are skipped without reaching the
// sender.
TEST_F(NodeTest, SendDatagramSkipsLengthsOutsideOneTo1500) {
  ClearRecords();
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> too_long(1501, 1);
  const std::vector<std::uint8_t> longest(1500, 1);
  node.SendDatagram("2.0.0.9", empty);
  node.SendDatagram("2.0.0.9", too_long);
  node.SendDatagram("2.0.0.9", longest);
  ASSERT_EQ(sender.sent.size(), 1u);
  // The size identifies the surviving datagram as the 1500-byte one.
  EXPECT_EQ(sender.sent[0].bytes.size(), 1500u);
}

}  // namespace
}  // namespace veltrane::artnet::testing
