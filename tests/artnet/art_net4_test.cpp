// SPDX-License-Identifier: MIT
// Art-Net 4 beside the fixed replies: the service's status fields, the
// targeted ArtPoll and ArtDiagData.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/artnet/node_fakes.h"

namespace veltrane::artnet::testing {
namespace {

// An Art-Net 4 ArtPoll: Flags, DiagPriority and the targeted range.
std::vector<std::uint8_t> ArtPoll4(std::uint8_t flags, std::uint8_t diag_priority,
                                   std::uint16_t top, std::uint16_t bottom) {
  return {'A',
          'r',
          't',
          '-',
          'N',
          'e',
          't',
          0x00,
          0x00,
          0x20,  // OpCode ArtPoll
          0x00,
          0x0E,  // ProtVer 14
          flags,
          diag_priority,  // Flags, DiagPriority
          static_cast<std::uint8_t>(top >> 8),
          static_cast<std::uint8_t>(top & 0xFF),
          static_cast<std::uint8_t>(bottom >> 8),
          static_cast<std::uint8_t>(bottom & 0xFF),
          0x00,
          0x00,
          0x00,
          0x00};  // EstaMan, Oem: not looked at
}

class ArtNet4Test : public NodeTest {
 protected:
  void Send(const std::vector<std::uint8_t>& d, std::uint32_t from = Ip(2, 0, 0, 9)) {
    ASSERT_EQ(node.DispatchPacket(from, d), DropReason::kNone);
  }
};

// The fields the service adds, decoded from the built reply; the window
// programs' replies keep zeros there whatever the node's configuration.
TEST_F(ArtNet4Test, ServiceReplyFieldsAgainstTheWindows) {
  struct Case {
    const char* name;
    ReplyOptions options;
    std::uint8_t status2;
    std::uint8_t good_output_b;
    std::uint8_t status3;
    std::uint8_t acn_priority;
    std::uint8_t good_input_2;  // port 2 on sACN, its input not active
  };
  const Case cases[] = {
      {"window", {}, 0x00, 0x00, 0x00, 0, 0x00},
      {"window, web flag alone", {.web_configuration = true}, 0x00, 0x00, 0x00, 0, 0x00},
      {"service, page off", {.art_net4_status = true}, 0x18, 0xC0, 0x20, 150, 0x01},
      {"service, page on",
       {.art_net4_status = true, .web_configuration = true},
       0x19,
       0xC0,
       0x20,
       150,
       0x01},
  };
  config.acn_priority = 150;
  config.port(2).protocol = config::Protocol::kSacn;
  for (const auto& c : cases) {
    node.SetReplyOptions(c.options);
    node.ReplyToController();
    const auto& b = Last().bytes;
    ASSERT_EQ(b.size(), kArtPollReplyLen) << c.name;
    EXPECT_EQ(b[kPollReplyStatus2], c.status2) << c.name;
    for (std::size_t p = 0; p < 4; ++p) {
      EXPECT_EQ(b[kPollReplyGoodOutputB + p], c.good_output_b) << c.name << " port " << p + 1;
    }
    EXPECT_EQ(b[kPollReplyStatus3], c.status3) << c.name;
    EXPECT_EQ(b[kPollReplyAcnPriority], c.acn_priority) << c.name;
    EXPECT_EQ(b[kPollReplyGoodInput + 1], c.good_input_2) << c.name;
    EXPECT_EQ(b[kPollReplyGoodInput + 0], 0x00) << c.name;  // port 1 on Art-Net
    // Nothing beyond: BindIp, BindIndex, the RDM UID and the filler zero.
    for (std::size_t k = kPollReplyBindIp; k < kPollReplyStatus2; ++k) {
      EXPECT_EQ(b[k], 0) << c.name << " byte " << k;
    }
    for (std::size_t k = kPollReplyFiller; k < kArtPollReplyLen; ++k) {
      EXPECT_EQ(b[k], 0) << c.name << " byte " << k;
    }
  }
}

// GoodInput bit 0 joins the other bits of an active port on sACN.
TEST_F(ArtNet4Test, GoodInputOfAnActiveSacnInput) {
  node.SetReplyOptions({.art_net4_status = true});
  frames.PortInActive = {false, false, true, false};
  config.port(3).protocol = config::Protocol::kSacn;
  node.state().InputEnabled[2] = false;
  node.ReplyToController();
  EXPECT_EQ(Last().bytes[kPollReplyGoodInput + 2], 0x89);
}

// Targeted ArtPoll: answered only when an input's or an output's
// Port-Address is within bottom..top. Net 1, sub-net 2: port 1 outputs on
// 0x0123 and takes input on 0x0125; the other ports sit on 0x0120.
TEST_F(ArtNet4Test, TargetedPollRanges) {
  node.state().Net = 1;
  node.state().Subnet = 2;
  node.state().UniOut = {3, 0, 0, 0};
  node.state().UniIn = {5, 0, 0, 0};
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::uint16_t bottom, top;
    bool answered;
  };
  const Case cases[] = {
      {"the output alone", 0x20, 0x0123, 0x0123, true},
      {"the input alone", 0x20, 0x0125, 0x0125, true},
      {"the idle ports' universe", 0x20, 0x0120, 0x0120, true},
      {"a range with the output at its top", 0x20, 0x0000, 0x0120, true},
      {"a range with the input at its bottom", 0x20, 0x0125, 0x7FFF, true},
      {"between the output and the input", 0x20, 0x0124, 0x0124, false},
      {"above every port", 0x20, 0x0126, 0x7FFF, false},
      {"below every port", 0x20, 0x0000, 0x011F, false},
      {"another Net", 0x20, 0x0023, 0x0025, false},
      {"bottom above top", 0x20, 0x0125, 0x0120, false},
      {"bit 5 off: the range is not looked at", 0x00, 0x0000, 0x0000, true},
      {"bit 5 off, with other flags", 0x02, 0x7000, 0x7001, true},
  };
  for (const auto& c : cases) {
    ClearRecords();
    Send(ArtPoll4(c.flags, 0, c.top, c.bottom));
    EXPECT_EQ(sender.sent.size(), c.answered ? 1u : 0u) << c.name;
  }
}

// A targeted poll that misses the node changes nothing; a short ArtPoll of
// an older console, bit 5 set or not, is answered as ever.
TEST_F(ArtNet4Test, AMissedTargetedPollIsNotTheLastPoll) {
  Send(ArtPoll(0x02));
  ASSERT_TRUE(node.state().ReplyOnChange);
  ClearRecords();
  Send(ArtPoll4(0x21, 0, 0x7FFF, 0x7FFF), Ip(2, 0, 0, 7));
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_TRUE(node.state().ReplyOnChange);
  EXPECT_TRUE(node.state().ReplyBroadcast);
  EXPECT_EQ(node.state().LastPollerIP, "2.0.0.9");

  for (const std::size_t length : {kArtPollMinLen, kArtPollTargetedLen - 1}) {
    ClearRecords();
    auto short_poll = ArtPoll4(0x20, 0, 0x7FFF, 0x7FFF);
    short_poll.resize(length);
    Send(short_poll);
    EXPECT_EQ(sender.sent.size(), 1u) << length << " bytes";
  }
}

// The ArtDiagData of one line, byte for byte.
TEST(ArtDiagDataTest, BuiltBytes) {
  ArtDiagDataBytes out{};
  const std::size_t n = BuildArtDiagData(kDpMed, "port 2: gone\n\xC3\xA9", out);
  const std::vector<std::uint8_t> expected = {'A',  'r',  't', '-', 'N', 'e', 't', 0x00,  // ID
                                              0x00, 0x23,  // OpCode ArtDiagData, low byte first
                                              0x00, 0x0E,  // ProtVer 14
                                              0x00,        // Filler1
                                              0x40,        // DiagPriority DpMed
                                              0x00,        // LogicalPort: the node
                                              0x00,        // Filler3
                                              0x00, 0x10,  // Length 16, high byte first
                                              'p',  'o',  'r', 't', ' ', '2', ':', ' ',
                                              'g',  'o',  'n', 'e', '?', '?', '?', 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)),
            expected);
}

TEST(ArtDiagDataTest, ALongLineIsCutToThePacket) {
  ArtDiagDataBytes out{};
  const std::size_t n = BuildArtDiagData(kDpLow, std::string(2000, 'x'), out);
  EXPECT_EQ(n, kArtDiagData + kArtDiagMaxData);
  EXPECT_EQ(ReadU16Be(out, kArtDiagLengthHi), kArtDiagMaxData);
  EXPECT_EQ(out[n - 2], 'x');
  EXPECT_EQ(out[n - 1], 0);
}

// Flags bit 2 turns diagnostics on at the poll's DiagPriority, bit 3 sends
// them to the poller; a poll without bit 2 stops them.
TEST_F(ArtNet4Test, DiagnosticsFollowTheLastPoll) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::uint8_t diag_priority;
    std::uint8_t line_priority;
    const char* destination;  // nullptr: nothing sent
  };
  const Case cases[] = {
      {"off", 0x00, 0x10, kDpHigh, nullptr},
      {"broadcast, all", 0x04, 0x10, kDpLow, kFixtureBroadcast},
      {"to the poller", 0x0C, 0x10, kDpLow, "2.0.0.9"},
      {"below the asked priority", 0x04, 0x40, kDpLow, nullptr},
      {"at the asked priority", 0x04, 0x40, kDpMed, kFixtureBroadcast},
      {"above it", 0x0C, 0x40, kDpHigh, "2.0.0.9"},
      {"bit 3 alone", 0x08, 0x10, kDpHigh, nullptr},
      {"stopped again", 0x00, 0x10, kDpHigh, nullptr},
  };
  for (const auto& c : cases) {
    Send(ArtPoll4(c.flags, c.diag_priority, 0, 0));
    ClearRecords();
    node.SendDiagnostic(c.line_priority, "a line");
    if (c.destination == nullptr) {
      EXPECT_TRUE(sender.sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sender.sent.size(), 1u) << c.name;
    EXPECT_EQ(sender.sent[0].destination, c.destination) << c.name;
    EXPECT_EQ(ReadU16Le(sender.sent[0].bytes, kOpCodeOffset), 0x2300) << c.name;
    EXPECT_EQ(sender.sent[0].bytes[kArtDiagPriority], c.line_priority) << c.name;
    EXPECT_EQ(sender.flushes, 1) << c.name;
  }
}

// Received ArtDiagData (another node's, or our own broadcast) is dropped
// like any OpCode the node does not take.
TEST_F(ArtNet4Test, ReceivedDiagDataIsDropped) {
  ArtDiagDataBytes out{};
  const std::size_t n = BuildArtDiagData(kDpLow, "x", out);
  EXPECT_EQ(node.DispatchPacket(Ip(2, 0, 0, 9), std::span<const std::uint8_t>(out).first(n)),
            DropReason::kUnknownOpCode);
}

}  // namespace
}  // namespace veltrane::artnet::testing
