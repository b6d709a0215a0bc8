// SPDX-License-Identifier: MIT
// The emulated responder answers as E1.20 asks: ACKs with the right data,
// NACKs with the right reason, silence for broadcasts and bad frames.
#include "rdm/responder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veltrane::rdm {
namespace {

constexpr Uid kController{0x7A70, 0x00000001};
constexpr Uid kFixture{0x4154, 0x00000010};

ResponderConfig Fixture() {
  ResponderConfig c;
  c.uid = kFixture;
  c.model_id = 0x1234;
  c.footprint = 6;
  c.start_address = 17;
  c.label = "Wash left";
  c.manufacturer_label = "Acme";
  c.model_description = "Par 6ch";
  c.software_label = "2.1";
  c.software_version = 0x00020100;
  return c;
}

std::vector<std::uint8_t> Request(CommandClass cc, std::uint16_t p,
                                  std::vector<std::uint8_t> data = {}, Uid to = kFixture,
                                  std::uint16_t sub_device = kRootDevice) {
  Message m;
  m.destination = to;
  m.source = kController;
  m.transaction = 42;
  m.port_or_response = 1;
  m.sub_device = sub_device;
  m.command_class = cc;
  m.pid = p;
  m.data = data;
  FrameBuffer buf;
  const std::size_t n = BuildFrame(m, buf);
  return {buf.begin(), buf.begin() + static_cast<long>(n)};
}

struct Answered {
  Message m;
  std::vector<std::uint8_t> data;
};

// The response frame, parsed; nothing when the responder kept silent.
std::optional<Answered> Ask(Responder& r, const std::vector<std::uint8_t>& request) {
  const LineReply reply = r.Answer(request);
  if (reply.kind == LineReply::Kind::kNone) return std::nullopt;
  EXPECT_EQ(reply.kind, LineReply::Kind::kFrame);
  const ParsedFrame p = ParseFrame(reply.view());
  EXPECT_EQ(p.error, FrameError::kNone);
  return Answered{p.message, {p.message.data.begin(), p.message.data.end()}};
}

TEST(RdmResponder, DeviceInfoAnswersEveryFieldInOrder) {
  Responder r(Fixture());
  const auto a = Ask(r, Request(CommandClass::kGet, pid::kDeviceInfo));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->m.destination, kController);
  EXPECT_EQ(a->m.source, kFixture);
  EXPECT_EQ(a->m.transaction, 42);
  EXPECT_EQ(a->m.response_type(), ResponseType::kAck);
  EXPECT_EQ(a->m.command_class, CommandClass::kGetResponse);
  EXPECT_EQ(a->m.pid, pid::kDeviceInfo);
  const std::vector<std::uint8_t> expected = {
      0x01, 0x00,              // RDM protocol 1.0
      0x12, 0x34,              // model
      0x01, 0x01,              // category: fixed fixture
      0x00, 0x02, 0x01, 0x00,  // software version
      0x00, 0x06,              // footprint
      0x01, 0x01,              // personality 1 of 1
      0x00, 0x11,              // start address 17
      0x00, 0x00,              // no sub-devices
      0x00,                    // no sensors
  };
  EXPECT_EQ(a->data, expected);
}

TEST(RdmResponder, TextParametersAndSupportedParameters) {
  Responder r(Fixture());
  auto text = [&](std::uint16_t p) {
    const auto a = Ask(r, Request(CommandClass::kGet, p));
    return a ? std::string(a->data.begin(), a->data.end()) : std::string("<silent>");
  };
  EXPECT_EQ(text(pid::kDeviceLabel), "Wash left");
  EXPECT_EQ(text(pid::kManufacturerLabel), "Acme");
  EXPECT_EQ(text(pid::kDeviceModelDescription), "Par 6ch");
  EXPECT_EQ(text(pid::kSoftwareVersionLabel), "2.1");
  const auto s = Ask(r, Request(CommandClass::kGet, pid::kSupportedParameters));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data, (std::vector<std::uint8_t>{0x00, 0x80, 0x00, 0x81, 0x00, 0x82}));
}

TEST(RdmResponder, SetsChangeStateAndAnswerWithAnEmptyAck) {
  Responder r(Fixture());
  const auto a = Ask(r, Request(CommandClass::kSet, pid::kDmxStartAddress, {0x01, 0x00}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->m.response_type(), ResponseType::kAck);
  EXPECT_EQ(a->m.command_class, CommandClass::kSetResponse);
  EXPECT_TRUE(a->data.empty());
  EXPECT_EQ(r.config().start_address, 256);
  ASSERT_TRUE(Ask(r, Request(CommandClass::kSet, pid::kIdentifyDevice, {1})));
  EXPECT_TRUE(r.config().identify);
  ASSERT_TRUE(Ask(r, Request(CommandClass::kSet, pid::kDeviceLabel, {'S', 'R'})));
  EXPECT_EQ(r.config().label, "SR");
}

TEST(RdmResponder, NacksCarryTheirReason) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
    NackReason reason;
  };
  const Case cases[] = {
      {"unknown PID", Request(CommandClass::kGet, 0x8123), NackReason::kUnknownPid},
      {"unknown PID set", Request(CommandClass::kSet, 0x8123, {1}), NackReason::kUnknownPid},
      {"GET with data", Request(CommandClass::kGet, pid::kDeviceInfo, {0}),
       NackReason::kFormatError},
      {"SET of GET-only", Request(CommandClass::kSet, pid::kDeviceInfo, {}),
       NackReason::kUnsupportedCommandClass},
      {"address 0", Request(CommandClass::kSet, pid::kDmxStartAddress, {0, 0}),
       NackReason::kDataOutOfRange},
      {"address 513", Request(CommandClass::kSet, pid::kDmxStartAddress, {0x02, 0x01}),
       NackReason::kDataOutOfRange},
      {"address one byte", Request(CommandClass::kSet, pid::kDmxStartAddress, {1}),
       NackReason::kFormatError},
      {"identify 2", Request(CommandClass::kSet, pid::kIdentifyDevice, {2}),
       NackReason::kDataOutOfRange},
      {"label of 33",
       Request(CommandClass::kSet, pid::kDeviceLabel, std::vector<std::uint8_t>(33, 'a')),
       NackReason::kFormatError},
      {"sub-device 1", Request(CommandClass::kGet, pid::kDeviceInfo, {}, kFixture, 1),
       NackReason::kSubDeviceOutOfRange},
      {"GET to all sub-devices",
       Request(CommandClass::kGet, pid::kDeviceInfo, {}, kFixture, kAllSubDevices),
       NackReason::kSubDeviceOutOfRange},
  };
  for (const Case& c : cases) {
    Responder r(Fixture());
    const auto a = Ask(r, c.request);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->m.response_type(), ResponseType::kNackReason) << c.name;
    ASSERT_EQ(a->data.size(), 2U) << c.name;
    EXPECT_EQ(ReadU16Be(a->data, 0), static_cast<std::uint16_t>(c.reason)) << c.name;
    EXPECT_EQ(r.config().start_address, 17) << c.name;  // nothing changed
  }
}

TEST(RdmResponder, BroadcastsAreActedOnButNeverAnswered) {
  Responder r(Fixture());
  EXPECT_FALSE(Ask(r, Request(CommandClass::kSet, pid::kIdentifyDevice, {1}, kBroadcastAll)));
  EXPECT_TRUE(r.config().identify);
  EXPECT_FALSE(
      Ask(r, Request(CommandClass::kSet, pid::kDmxStartAddress, {0, 9}, Uid{0x4154, kAllDevices})));
  EXPECT_EQ(r.config().start_address, 9);
  // Another maker's broadcast and another UID are not for it.
  EXPECT_FALSE(
      Ask(r, Request(CommandClass::kSet, pid::kDmxStartAddress, {0, 5}, Uid{0x4155, kAllDevices})));
  EXPECT_FALSE(Ask(r, Request(CommandClass::kGet, pid::kDeviceInfo, {}, Uid{0x4154, 0x11})));
  EXPECT_EQ(r.config().start_address, 9);
}

TEST(RdmResponder, BadChecksumIsIgnored) {
  Responder r(Fixture());
  auto f = Request(CommandClass::kSet, pid::kIdentifyDevice, {1});
  f.back() ^= 1;
  EXPECT_EQ(r.Answer(f).kind, LineReply::Kind::kNone);
  EXPECT_FALSE(r.config().identify);
}

TEST(RdmResponder, MuteFlagGovernsDiscoveryAnswers) {
  Responder r(Fixture());
  auto branch = [](Uid lo, Uid hi) {
    std::vector<std::uint8_t> d;
    for (auto b : ToBytes(lo)) d.push_back(b);
    for (auto b : ToBytes(hi)) d.push_back(b);
    return Request(CommandClass::kDiscovery, pid::kDiscUniqueBranch, d, kBroadcastAll);
  };
  const auto all = branch(Uid{0, 0}, Uid::FromValue(kUidMax));
  LineReply dub = r.Answer(all);
  ASSERT_EQ(dub.kind, LineReply::Kind::kDub);
  EXPECT_EQ(DecodeDubResponse(dub.view()).uid, kFixture);
  // Bounds are inclusive; outside them it keeps silent.
  EXPECT_EQ(r.Answer(branch(kFixture, kFixture)).kind, LineReply::Kind::kDub);
  EXPECT_EQ(r.Answer(branch(Uid{0x4154, 0x11}, Uid::FromValue(kUidMax))).kind,
            LineReply::Kind::kNone);

  const auto mute = Ask(r, Request(CommandClass::kDiscovery, pid::kDiscMute));
  ASSERT_TRUE(mute);
  EXPECT_EQ(mute->m.command_class, CommandClass::kDiscoveryResponse);
  EXPECT_EQ(mute->data, (std::vector<std::uint8_t>{0, 0}));  // control field
  EXPECT_TRUE(r.muted());
  EXPECT_EQ(r.Answer(all).kind, LineReply::Kind::kNone);
  // A muted responder still answers everything else.
  EXPECT_TRUE(Ask(r, Request(CommandClass::kGet, pid::kDeviceInfo)));
  // The broadcast un-mute is obeyed in silence.
  EXPECT_FALSE(Ask(r, Request(CommandClass::kDiscovery, pid::kDiscUnMute, {}, kBroadcastAll)));
  EXPECT_FALSE(r.muted());
  EXPECT_EQ(r.Answer(all).kind, LineReply::Kind::kDub);
}

}  // namespace
}  // namespace veltrane::rdm
