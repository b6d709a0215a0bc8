// SPDX-License-Identifier: MIT
// RDM through a widget: the registry and the widget backend against
// tools/dmxpro-emu with emulated responders behind it (label 7 and 11 out,
// label 5 and 12 back), DMX going on while discovery runs, and no RDM below
// firmware 2.4.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rdm/responder.h"
#include "rdm/wire.h"
#include "tests/tarvex/usbpro/backend_fixture.h"

namespace tarvex::usbpro {
namespace {

namespace rdm = veltrane::rdm;
using usbpro_testing::EmulatorProcess;
using usbpro_testing::WaitUntil;

constexpr char kSerial[] = "USBPRO0012345678";

struct Outcome {
  std::uint32_t ticket;
  std::int32_t status;
  std::vector<std::uint8_t> data;
};
std::vector<Outcome> outcomes;

void OnRdm(void* /*context*/, std::uint32_t ticket, std::int32_t status, const unsigned char* data,
           std::int32_t length) {
  outcomes.push_back({ticket, status, std::vector<std::uint8_t>(data, data + length)});
}

std::vector<std::uint8_t> Request(rdm::Uid to, rdm::CommandClass cc, std::uint16_t pid,
                                  std::vector<std::uint8_t> data = {}) {
  rdm::Message m;
  m.destination = to;
  m.source = rdm::Uid{0x7A70, 1};
  m.transaction = 9;
  m.port_or_response = 1;
  m.command_class = cc;
  m.pid = pid;
  m.data = data;
  rdm::FrameBuffer buf;
  const std::size_t n = rdm::BuildFrame(m, buf);
  return {buf.begin(), buf.begin() + static_cast<long>(n)};
}

std::vector<std::string> Uids(const std::vector<std::uint8_t>& data) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + rdm::kUidSize <= data.size(); i += rdm::kUidSize) {
    out.push_back(rdm::FormatUid(rdm::UidFromBytes(std::span(data).subspan(i))));
  }
  return out;
}

// A number from an emulator line: the value after "key=".
long Field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size() + 1));
}

class UsbProRdmTest : public UsbProBackendFixture {
 protected:
  void SetUp() override {
    UsbProBackendFixture::SetUp();
    outcomes.clear();
  }
  std::optional<Outcome> Await(std::int32_t ticket) {
    EXPECT_GT(ticket, 0);
    std::optional<Outcome> got;
    WaitUntil(
        [&] {
          for (const auto& o : outcomes) {
            if (o.ticket == static_cast<std::uint32_t>(ticket)) got = o;
          }
          return got.has_value();
        },
        [&] { Pump(); }, std::chrono::seconds(30));
    return got;
  }
  std::int32_t Send(const std::vector<std::uint8_t>& frame) {
    RdmJob job;
    job.request = frame;
    return registry_.RdmStart(S(kSerial), std::move(job), OnRdm, nullptr);
  }
  std::int32_t Discover(bool incremental) {
    RdmJob job;
    job.kind = incremental ? RdmJob::Kind::kDiscoverIncremental : RdmJob::Kind::kDiscoverFull;
    return registry_.RdmStart(S(kSerial), std::move(job), OnRdm, nullptr);
  }
};

TEST_F(UsbProRdmTest, FirmwareBelowTwoPointFourHasNoRdm) {
  const std::string link = dir_.path() + "/widget";
  Emulator({"--serial", "12345678", "--firmware", "0x0203", "--responders", "2", "--link", link});
  Start(Options({{link, LineKind::kShared}}));
  ASSERT_EQ(Connected(), std::vector<std::string>{kSerial});
  EXPECT_EQ(registry_.RdmCapable(S(kSerial)), 0);
  EXPECT_EQ(Discover(false), kNoRdm);
  EXPECT_EQ(registry_.RdmCapable(S("USBPRO0099999999")), kUnknownDevice);
}

TEST_F(UsbProRdmTest, DiscoversGetsNacksAndTimesOutThroughTheWidget) {
  const std::string link = dir_.path() + "/widget";
  EmulatorProcess& emu = Emulator(
      {"--serial", "12345678", "--responders", "48", "--rdm-delay", "1000", "--link", link});
  Start(Options({{link, LineKind::kShared}}));
  ASSERT_EQ(Connected(), std::vector<std::string>{kSerial});
  EXPECT_EQ(registry_.Version(S(kSerial)), 0x0204);
  EXPECT_EQ(registry_.RdmCapable(S(kSerial)), 1);

  // DMX output runs the whole time.
  alignas(64) std::array<std::uint8_t, 512> out{};
  alignas(64) std::array<std::uint8_t, 512> in{};
  ASSERT_EQ(registry_.OpenLink(S(kSerial), out.data(), in.data()), kDone);
  ASSERT_EQ(registry_.SetMode(S(kSerial), 2), kDone);
  out[0] = 0x11;
  ASSERT_TRUE(WaitUntil([&] { return emu.Command("out").find(" 0 512 11") != std::string::npos; },
                        [&] { Pump(); }));

  const std::int32_t ticket = Discover(false);
  const auto done = Await(ticket);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, TARVEX_RDM_RESPONSE);
  const auto uids = Uids(done->data);
  ASSERT_EQ(uids.size(), 48U);
  EXPECT_EQ(uids.front(), "7FF1:00000001");
  EXPECT_EQ(uids.back(), "7FF1:00000030");
  // DMX packets reached the widget between the discovery's requests (48
  // neighbours take hundreds of requests of a millisecond each on the line:
  // dozens of frame periods).
  const std::string rdm_line = emu.Command("rdm");
  EXPECT_GT(Field(rdm_line, "dmx-between"), 0) << rdm_line;
  // Forty-eight neighbours collide in many branches.
  EXPECT_GT(Field(rdm_line, "discovery"), 48);

  // GET DEVICE_INFO on label 7, its answer on label 5.
  auto got =
      Await(Send(Request(rdm::Uid{0x7FF1, 2}, rdm::CommandClass::kGet, rdm::pid::kDeviceInfo)));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, TARVEX_RDM_RESPONSE);
  rdm::ParsedFrame p = rdm::ParseFrame(got->data);
  ASSERT_EQ(p.error, rdm::FrameError::kNone);
  EXPECT_EQ(p.message.source, (rdm::Uid{0x7FF1, 2}));
  EXPECT_EQ(p.message.transaction, 9);
  ASSERT_TRUE(rdm::DecodeDeviceInfo(p.message.data));

  // An unknown parameter: NACK NR_UNKNOWN_PID.
  got = Await(Send(Request(rdm::Uid{0x7FF1, 2}, rdm::CommandClass::kGet, 0x8001)));
  ASSERT_TRUE(got);
  p = rdm::ParseFrame(got->data);
  ASSERT_EQ(p.error, rdm::FrameError::kNone);
  EXPECT_EQ(p.message.response_type(), rdm::ResponseType::kNackReason);
  EXPECT_EQ(rdm::ReadU16Be(p.message.data, 0), 0x0000);

  // Nobody at that UID: label 12.
  got = Await(Send(Request(rdm::Uid{0x7FF1, 99}, rdm::CommandClass::kGet, rdm::pid::kDeviceInfo)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, TARVEX_RDM_NO_RESPONSE);

  // A broadcast SET is obeyed and answers nothing.
  got = Await(
      Send(Request(rdm::kBroadcastAll, rdm::CommandClass::kSet, rdm::pid::kIdentifyDevice, {1})));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, TARVEX_RDM_NO_RESPONSE);
  EXPECT_TRUE(WaitUntil([&] {
    const std::string list = emu.Command("rdm-list");
    return list.find("identify=off") == std::string::npos;
  }));

  // One leaves, one comes: incremental discovery follows.
  ASSERT_EQ(emu.Command("rdm-remove 7FF1:00000005"), "ok");
  ASSERT_EQ(emu.Command("rdm-add 4154:00000001"), "ok");
  got = Await(Discover(true));
  ASSERT_TRUE(got);
  const auto after = Uids(got->data);
  EXPECT_EQ(after.size(), 48U);
  EXPECT_EQ(after.front(), "4154:00000001");
  EXPECT_EQ(std::count(after.begin(), after.end(), "7FF1:00000005"), 0);
  // The output is still what the program gave.
  EXPECT_NE(emu.Command("out").find(" 0 512 11"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::usbpro
