// SPDX-License-Identifier: MIT
// ArtAddress and ArtInput: what a controller may change over the network.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// Applies what it is asked to the fixture's configuration, as the runtime
// does through the model's commands, and records each call.
class ApplyingRemote final : public RemoteConfig {
 public:
  explicit ApplyingRemote(config::NodeConfig& config) : config_(config) {}
  void SelectProtocol(int port, config::Protocol protocol) override {
    calls.push_back("port " + std::to_string(port) +
                    (protocol == config::Protocol::kSacn ? " sACN" : " Art-Net"));
    config_.port(port).protocol = protocol;
  }
  void SetAcnPriority(int priority) override {
    calls.push_back("priority " + std::to_string(priority));
    config_.acn_priority = static_cast<std::uint8_t>(priority);
  }
  void SetFailsafe(config::Failsafe failsafe) override {
    calls.push_back("failsafe " + std::string(config::FailsafeName(failsafe)));
    config_.failsafe = failsafe;
  }
  void RecordFailsafeScene() override { calls.push_back("record"); }
  std::vector<std::string> calls;

 private:
  config::NodeConfig& config_;
};

class RemoteConfigTest : public RemoteProgrammingTest {
 protected:
  RemoteConfigTest() : node2(core2, sender, display, config, &remote) {}
  void SetUp() override {
    RemoteProgrammingTest::SetUp();
    node2.state() = node.state();
    ClearRecords();
  }
  void Send2(const std::vector<std::uint8_t>& d) {
    ASSERT_EQ(node2.DispatchPacket(Ip(2, 0, 0, 9), d), DropReason::kNone);
  }
  ApplyingRemote remote{config};
  dmx::Core core2{frames};  // a node of its own over the same frames
  Node node2;
};

// AcArtNetSel and AcAcnSel pick a port's protocol, both directions; the
// reply that answers them shows it in GoodOutput bit 0.
TEST_F(RemoteConfigTest, ProtocolCommandsPerPort) {
  struct Case {
    std::uint8_t command;
    const char* call;            // nullptr: none
    std::uint8_t good_output_2;  // port 2's GoodOutput in the reply afterwards
  };
  const Case cases[] = {
      {0x71, "port 2 sACN", 0x01},     {0x61, "port 2 Art-Net", 0x00},
      {0x70, "port 1 sACN", 0x00},     {0x73, "port 4 sACN", 0x00},
      {0x74, nullptr, 0x00},           {0x64, nullptr, 0x00},
      {0x6F, nullptr, 0x00},           {0x71, "port 2 sACN", 0x01},
      {0x63, "port 4 Art-Net", 0x01},
  };
  for (const auto& c : cases) {
    remote.calls.clear();
    auto d = NeutralArtAddress();
    d[kArtAddressCommand] = c.command;
    Send2(d);
    const std::string command = "command " + ::testing::PrintToString(int{c.command});
    if (c.call == nullptr) {
      EXPECT_TRUE(remote.calls.empty()) << command;
    } else {
      EXPECT_EQ(remote.calls, std::vector<std::string>{c.call}) << command;
    }
    EXPECT_EQ(Last().bytes[kPollReplyGoodOutput + 1], c.good_output_2) << command;
  }
  EXPECT_EQ(Last().bytes[kPollReplyGoodOutput + 0], 0x01);
  EXPECT_EQ(Last().bytes[kPollReplyGoodOutput + 3], 0x00);
}

// AcnPriority: 1 to 200 set it; 0 (what an older console sends in its
// SwVideo byte with every rename) and anything above 200 leave it. In turn,
// from the default 100.
TEST_F(RemoteConfigTest, AcnPriority) {
  const std::pair<std::uint8_t, int> cases[] = {{0, 100},   {1, 1},     {150, 150}, {0, 150},
                                                {200, 200}, {201, 200}, {255, 200}, {100, 100}};
  for (const auto& [byte, expected] : cases) {
    remote.calls.clear();
    auto d = NeutralArtAddress();
    d[kArtAddressAcnPriority] = byte;
    Send2(d);
    EXPECT_EQ(config.acn_priority, expected) << "AcnPriority " << int{byte};
    EXPECT_EQ(remote.calls.size(), byte >= 1 && byte <= 200 ? 1u : 0u)
        << "AcnPriority " << int{byte};
  }
}

// A rename from an older console: names set, byte 105 zero. The names are
// taken; the sACN priority stays.
TEST_F(RemoteConfigTest, ARenameWithSwVideoZeroKeepsThePriority) {
  config.acn_priority = 150;
  auto d = NeutralArtAddress();
  std::memcpy(d.data() + kArtAddressShortName, "Dimmers", 7);
  d[kArtAddressAcnPriority] = 0;
  Send2(d);
  EXPECT_EQ(NameFieldText(node2.state().ShortName), "Dimmers");
  EXPECT_EQ(config.acn_priority, 150);
  EXPECT_TRUE(remote.calls.empty());
}

// AcAcnSel and AcArtNetSel leave a port's own sACN universe alone.
TEST_F(RemoteConfigTest, ProtocolCommandsKeepThePortsSacnUniverse) {
  config.port(3).sacn_universe = 100;
  for (const std::uint8_t command : {std::uint8_t{0x72}, std::uint8_t{0x62}, std::uint8_t{0x72}}) {
    auto d = NeutralArtAddress();
    d[kArtAddressCommand] = command;
    Send2(d);
    EXPECT_EQ(config.port(3).sacn_universe, 100) << "command " << int{command};
  }
  EXPECT_EQ(config.port(3).protocol, config::Protocol::kSacn);
}

// AcFailHold..AcFailScene set the failsafe of every port, AcFailRecord
// records the scene; the reply that answers each shows the failsafe in force
// in Status3 bits 7-6 (00 hold, 01 zero, 10 full, 11 scene) and nothing else
// of that byte. The neighbours are no failsafe command.
TEST_F(RemoteConfigTest, FailsafeCommands) {
  struct Case {
    std::uint8_t command;
    const char* call;      // nullptr: none
    std::uint8_t status3;  // in the reply afterwards
  };
  const Case cases[] = {
      {0x09, "failsafe zero", 0x40}, {0x0A, "failsafe full", 0x80}, {0x0B, "failsafe scene", 0xC0},
      {0x0C, "record", 0xC0},        {0x07, nullptr, 0xC0},         {0x0D, nullptr, 0xC0},
      {0x08, "failsafe hold", 0x00}, {0x0C, "record", 0x00},        {0x0A, "failsafe full", 0x80},
  };
  for (const auto& c : cases) {
    remote.calls.clear();
    sender.sent.clear();
    auto d = NeutralArtAddress();
    d[kArtAddressCommand] = c.command;
    Send2(d);
    const std::string command = "command " + ::testing::PrintToString(int{c.command});
    if (c.call == nullptr) {
      EXPECT_TRUE(remote.calls.empty()) << command;
    } else {
      EXPECT_EQ(remote.calls, std::vector<std::string>{c.call}) << command;
    }
    ASSERT_EQ(sender.sent.size(), 1u) << command;  // answered as every ArtAddress
    EXPECT_EQ(Last().bytes[kPollReplyStatus3], c.status3) << command;
  }
  // A node without anyone to apply them answers and stays at hold.
  sender.sent.clear();
  config.failsafe = config::Failsafe::kHold;
  auto d = NeutralArtAddress();
  d[kArtAddressCommand] = 0x09;
  Send(d);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(Last().bytes[kPollReplyStatus3], 0x00);
  EXPECT_EQ(config.failsafe, config::Failsafe::kHold);
}

// A port on sACN takes no ArtDmx and sends no ArtDmx of its input; the
// other ports go on as before.
TEST_F(RemoteConfigTest, APortOnSacnIgnoresArtNet) {
  frames.PortOutActive = {true, true, false, false};
  frames.PortInActive = {true, true, false, false};
  config.port(2).protocol = config::Protocol::kSacn;
  ASSERT_EQ(node2.DispatchPacket(Ip(2, 0, 0, 9), ArtDmx(0x00, {77})), DropReason::kNone);
  EXPECT_EQ(frames.PortOutFrame[0][0], 77);
  EXPECT_EQ(frames.PortOutFrame[1][0], 0);
  EXPECT_EQ(node2.merge().merge_state().MergeSourceA[1], 0U);  // no slot claimed
  sender.sent.clear();
  frames.PortInFrame[0][0] = 1;
  frames.PortInFrame[1][0] = 2;
  node2.OnInputChange();
  node2.SendInputFrame(2, frames.PortInFrame[1]);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].bytes[kArtDmxPhysical], 0);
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
