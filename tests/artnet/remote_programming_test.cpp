// SPDX-License-Identifier: MIT
// ArtAddress and ArtInput: what a controller may change over the network.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/artnet/node_fakes.h"

namespace veltrane::artnet::testing {
namespace {

// An ArtAddress that changes nothing: no names, every addressing byte 0x7F
// ("leave alone", the Net's too), the sACN priority left, no command.
std::vector<std::uint8_t> NeutralArtAddress() {
  std::vector<std::uint8_t> d(kArtAddressMinLen, 0x7F);
  const std::uint8_t header[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0x00, 0x00, 0x60, 0x00, 0x0E};
  std::memcpy(d.data(), header, sizeof header);
  d[kArtAddressBindIndex] = 0;
  std::fill_n(d.begin() + kArtAddressShortName, kShortNameLen, 0);
  std::fill_n(d.begin() + kArtAddressLongName, kLongNameLen, 0);
  d[kArtAddressAcnPriority] = kAcnPriorityNoChange;
  d[kArtAddressCommand] = 0;
  return d;
}

std::vector<std::uint8_t> ArtInput(std::uint8_t num_ports_lo, std::array<std::uint8_t, 4> input) {
  return {'A',      'r',          't',      '-',     'N',  'e',
          't',      0x00,         0x00,     0x70,    0x00, 0x0E,  // header, ProtVer
          0x00,     0x00,                                         // Filler1, BindIndex
          0x00,     num_ports_lo,                                 // NumPorts
          input[0], input[1],     input[2], input[3]};
}

class RemoteProgrammingTest : public NodeTest {
 protected:
  // The nine addressing values in wire order: SwIn 1-4, SwOut 1-4, SubSwitch.
  std::array<std::uint8_t, 9> Addressing() const {
    const auto& s = node.state();
    return {s.UniIn[0],  s.UniIn[1],  s.UniIn[2],  s.UniIn[3], s.UniOut[0],
            s.UniOut[1], s.UniOut[2], s.UniOut[3], s.Subnet};
  }
  // The local choice, in the same order.
  void SetWindow(const std::array<std::uint8_t, 9>& w) {
    for (std::size_t p = 0; p < 4; ++p) {
      config.ports[p].input_universe = w[p];
      config.ports[p].output_universe = w[4 + p];
    }
    config.subnet = w[8];
  }
  void Send(const std::vector<std::uint8_t>& d) {
    ASSERT_EQ(node.DispatchPacket(Ip(2, 0, 0, 9), d), DropReason::kNone);
  }
};

TEST_F(RemoteProgrammingTest, AddressingByteCodingOnEveryField) {
  struct Case {
    std::uint8_t code;
    std::uint8_t expected;  // with the value at 7 and the local choice at 2
  };
  const Case cases[] = {
      {0x7F, 7},   // unchanged
      {0x01, 7},   // unchanged
      {0x80, 0},   // programs 0
      {0x8F, 15},  // programs 15
      {0xF5, 5},   // bits 6-4 ignored
      {0x00, 2},   // back to the local choice
  };
  for (std::size_t field = 0; field < 9; ++field) {
    for (const auto& c : cases) {
      SetWindow({2, 2, 2, 2, 2, 2, 2, 2, 2});
      auto all7 = NeutralArtAddress();
      std::fill_n(all7.begin() + kArtAddressSwIn, 9, 0x87);
      Send(all7);
      auto d = NeutralArtAddress();
      d[kArtAddressSwIn + field] = c.code;
      Send(d);
      for (std::size_t f = 0; f < 9; ++f) {
        EXPECT_EQ(Addressing()[f], f == field ? c.expected : 7)
            << "code 0x" << std::hex << int{c.code} << std::dec << " on field " << field
            << ", looking at field " << f;
      }
    }
  }
}

TEST_F(RemoteProgrammingTest, NetworkProgrammedBothWays) {
  ClearRecords();
  auto d = NeutralArtAddress();
  d[kArtAddressSwIn + 1] = 0x83;  // port 2 input universe 3
  Send(d);
  EXPECT_EQ(node.state().UniIn[1], 3);
  EXPECT_TRUE(node.state().NetworkProgrammed);
  ASSERT_EQ(sender.sent.size(), 1u);  // answered whatever ReplyOnChange says
  EXPECT_EQ(sender.sent[0].bytes[kPollReplyStatus1] & 0x30, 0x20);

  // All nine reset: back to the local choice and user controlled.
  config.ports[3].output_universe = 9;
  auto reset = NeutralArtAddress();
  std::fill_n(reset.begin() + kArtAddressSwIn, 9, 0x00);
  Send(reset);
  EXPECT_EQ(Addressing(), (std::array<std::uint8_t, 9>{0, 0, 0, 0, 0, 0, 0, 9, 0}));
  EXPECT_FALSE(node.state().NetworkProgrammed);
  EXPECT_EQ(Last().bytes[kPollReplyStatus1] & 0x30, 0x10);

  // Programming exactly the local choice leaves the node user controlled.
  config.ports[1].input_universe = 3;
  Send(d);
  EXPECT_FALSE(node.state().NetworkProgrammed);
}

// NetSwitch is coded as the other addressing bytes, with seven bits: the Net
// programmed shows in the reply and decides which ArtDmx the ports take.
TEST_F(RemoteProgrammingTest, NetSwitchProgramsTheNet) {
  struct Case {
    std::uint8_t code;
    std::uint8_t expected;  // with the Net at 7 and the local choice at 2
    bool programmed;
  };
  const Case cases[] = {
      {0x7F, 7, true},     // unchanged
      {0x01, 7, true},     // unchanged
      {0x80, 0, true},     // programs 0
      {0xFF, 127, true},   // programs 127
      {0x85, 5, true},     // programs 5
      {0x82, 2, false},    // programs the local choice
      {0x00, 2, false},    // back to the local choice
  };
  for (const auto& c : cases) {
    config.net = 2;
    auto at7 = NeutralArtAddress();
    at7[kArtAddressNetSwitch] = 0x87;
    Send(at7);
    auto d = NeutralArtAddress();
    d[kArtAddressNetSwitch] = c.code;
    Send(d);
    const std::string code = "code 0x" + ::testing::PrintToString(int{c.code});
    EXPECT_EQ(node.state().Net, c.expected) << code;
    EXPECT_EQ(node.state().NetworkProgrammed, c.programmed) << code;
    EXPECT_EQ(Last().bytes[kPollReplyNetSwitch], c.expected) << code;
    EXPECT_EQ(Addressing(), (std::array<std::uint8_t, 9>{})) << code;  // the rest stays
  }
}

TEST_F(RemoteProgrammingTest, ALocalValueOf255ResetsTo255AndCountsAsEqual) {
  // A local value no command gives, as a sub-net box without a selection
  // gave (its -1 read as 255).
  config.subnet = 255;
  auto reset = NeutralArtAddress();
  reset[kArtAddressSubSwitch] = 0x00;
  Send(reset);
  EXPECT_EQ(node.state().Subnet, 255);
  EXPECT_FALSE(node.state().NetworkProgrammed);
}

TEST_F(RemoteProgrammingTest, NamesAreTakenWholeWhenTheirFirstByteIsSet) {
  ClearRecords();
  auto d = NeutralArtAddress();
  std::memcpy(d.data() + kArtAddressShortName, "ABCDEFGHIJKLMNOPQR", 18);  // no terminator
  std::memcpy(d.data() + kArtAddressLongName, "Stage left", 10);
  Send(d);
  EXPECT_EQ(std::string(node.state().ShortName.begin(), node.state().ShortName.end()),
            "ABCDEFGHIJKLMNOPQR");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(node.state().LongName.data())), "Stage left");
  // The reply that answers it carries all 18 bytes.
  const auto& b = Last().bytes;
  EXPECT_EQ(std::string(b.begin() + kPollReplyShortName, b.begin() + kPollReplyShortName + 18),
            "ABCDEFGHIJKLMNOPQR");

  // A short name starting with a zero byte is left alone; the long name changes.
  auto e = NeutralArtAddress();
  e[kArtAddressShortName + 1] = 'x';  // ignored with the first byte 0
  std::memcpy(e.data() + kArtAddressLongName, "Rig 2", 5);
  display.log.clear();
  Send(e);
  EXPECT_EQ(std::string(node.state().ShortName.begin(), node.state().ShortName.end()),
            "ABCDEFGHIJKLMNOPQR");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(node.state().LongName.data())), "Rig 2");
  // Refreshes: names, addressing, merge indicators, in that order, once each.
  EXPECT_EQ(display.log, (std::vector<std::string>{"name", "address", "merge"}));
}

TEST_F(RemoteProgrammingTest, Commands) {
  struct Case {
    std::uint8_t command;
    IndicatorMode indicator;
    std::array<bool, 4> ltp;
  };
  const auto kN = IndicatorMode::kNormal;
  const Case cases[] = {
      {0x02, kN, {}},
      {0x03, IndicatorMode::kMute, {}},
      {0x04, IndicatorMode::kLocate, {}},
      {0x10, kN, {true, false, false, false}},
      {0x11, kN, {false, true, false, false}},
      {0x13, kN, {false, false, false, true}},
      {0x05, kN, {}},  // no command
      {0x20, kN, {}},
      {0x14, kN, {}},  // one past AcMergeLtp3
      {0x54, kN, {}},  // one past AcMergeHtp3
      {0x00, kN, {}},
  };
  for (const auto& c : cases) {
    node.state().Indicator = kN;
    node.state().MergeLtp = {};
    ClearRecords();
    auto d = NeutralArtAddress();
    d[kArtAddressCommand] = c.command;
    Send(d);
    EXPECT_EQ(node.state().Indicator, c.indicator) << "command 0x" << std::hex << int{c.command};
    EXPECT_EQ(node.state().MergeLtp, c.ltp) << "command 0x" << std::hex << int{c.command};
    EXPECT_EQ(std::count(display.log.begin(), display.log.end(), "merge"), 1);
    EXPECT_EQ(sender.sent.size(), 1u);
  }
}

TEST_F(RemoteProgrammingTest, HtpCommandsUndoLtpPerPort) {
  node.state().MergeLtp = {true, true, true, true};
  auto d = NeutralArtAddress();
  d[kArtAddressCommand] = 0x51;
  Send(d);
  EXPECT_EQ(node.state().MergeLtp, (std::array<bool, 4>{true, false, true, true}));
  d[kArtAddressCommand] = 0x53;
  Send(d);
  EXPECT_EQ(node.state().MergeLtp, (std::array<bool, 4>{true, false, true, false}));
}

TEST_F(RemoteProgrammingTest, CancelMergeFreesEverySource) {
  frames.PortOutActive[0] = true;
  Send(NodeTest::ArtDmx(0x00, {10, 200}));
  ASSERT_EQ(node.DispatchPacket(Ip(2, 0, 0, 8), NodeTest::ArtDmx(0x00, {50, 100})),
            DropReason::kNone);
  ASSERT_TRUE(node.state().Merging[0]);
  const auto output = frames.PortOutFrame[0];
  auto d = NeutralArtAddress();
  d[kArtAddressCommand] = kAcCancelMerge;
  Send(d);
  EXPECT_FALSE(node.state().Merging[0]);
  EXPECT_EQ(node.merge().merge_state().MergeSourceA[0], 0u);
  EXPECT_EQ(node.merge().merge_state().MergeSourceB[0], 0u);
  EXPECT_EQ(frames.PortOutFrame[0], output);  // the output is not touched
  EXPECT_EQ(Last().bytes[kPollReplyGoodOutput] & kGoodOutputMerging, 0);
}

TEST_F(RemoteProgrammingTest, ClearOutputOnlyWhileThePortHasPcOutput) {
  frames.PortOutActive[0] = true;
  frames.PortOutActive[2] = false;
  Send(NodeTest::ArtDmx(0x00, {10, 200}));
  frames.PortOutFrame[2][0] = 77;  // left from an earlier mode
  ClearRecords();
  auto d = NeutralArtAddress();
  d[kArtAddressCommand] = 0x92;  // port 3
  Send(d);
  EXPECT_EQ(frames.PortOutFrame[2][0], 77);
  EXPECT_EQ(sender.sent.size(), 1u);  // still answered
  d[kArtAddressCommand] = 0x90;       // port 1
  Send(d);
  EXPECT_EQ(frames.PortOutFrame[0], dmx::DmxFrame{});
  // The source stays, so its next packet writes the output again.
  Send(NodeTest::ArtDmx(0x00, {11}));
  EXPECT_EQ(frames.PortOutFrame[0][0], 11);
}

TEST_F(RemoteProgrammingTest, ShortArtAddressHasNoEffectAndNoReply) {
  ClearRecords();
  auto d = NeutralArtAddress();
  std::memcpy(d.data() + kArtAddressShortName, "Name", 4);
  d[kArtAddressSwIn] = 0x85;
  d[kArtAddressCommand] = kAcLedLocate;
  d.resize(kArtAddressMinLen - 1);
  Send(d);
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_TRUE(display.log.empty());
  EXPECT_EQ(node.state().ShortName[0], 0);
  EXPECT_EQ(node.state().UniIn[0], 0);
  EXPECT_EQ(node.state().Indicator, IndicatorMode::kNormal);
}

TEST_F(RemoteProgrammingTest, ArtInputAppliesOnlyForFourPorts) {
  struct Case {
    std::uint8_t num_ports_lo;
    std::array<std::uint8_t, 4> input;
    std::array<bool, 4> enabled;
  };
  const Case cases[] = {
      {4, {0x01, 0x00, 0x01, 0x00}, {false, true, false, true}},
      {4, {0x00, 0xFE, 0x03, 0x80}, {true, true, false, true}},  // only bit 0 counts
      {1, {0x01, 0x01, 0x01, 0x01}, {true, true, true, true}},
      {2, {0x01, 0x01, 0x01, 0x01}, {true, true, true, true}},
      {0, {0x01, 0x01, 0x01, 0x01}, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    node.state().InputEnabled = {true, true, true, true};
    display.log.clear();
    Send(ArtInput(c.num_ports_lo, c.input));
    EXPECT_EQ(node.state().InputEnabled, c.enabled) << "NumPortsLo " << int{c.num_ports_lo};
    EXPECT_EQ(display.log, std::vector<std::string>{"input"});
  }
}

TEST_F(RemoteProgrammingTest, ArtInputIsAnsweredOnlyWhenAskedAndShortOnesDoNothing) {
  ClearRecords();
  Send(ArtInput(4, {1, 1, 1, 1}));
  EXPECT_TRUE(sender.sent.empty());  // TalkToMe of the start-up: no replies on change

  Send(NodeTest::ArtPoll(0x02));
  ClearRecords();
  auto short_input = ArtInput(4, {0, 0, 0, 0});
  short_input.resize(kArtInputMinLen - 1);
  Send(short_input);
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_TRUE(display.log.empty());
  EXPECT_EQ(node.state().InputEnabled, (std::array<bool, 4>{false, false, false, false}));

  Send(ArtInput(4, {0, 0, 0, 0}));
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].destination, kFixtureBroadcast);
  EXPECT_EQ(std::vector<std::uint8_t>(sender.sent[0].bytes.begin() + kPollReplyGoodInput,
                                      sender.sent[0].bytes.begin() + kPollReplyGoodInput + 4),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace veltrane::artnet::testing
