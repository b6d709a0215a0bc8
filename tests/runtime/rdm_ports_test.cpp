// SPDX-License-Identifier: MIT
// The runtime's RDM: the per-port switch kept in the settings (on by default
// in the service, off in the windows), the log of fixtures that appear and
// leave, what the node asks each fixture and shows of it, and a change of a
// fixture's start address put on its line.
#include "runtime/rdm_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "rdm/responder.h"
#include "rdm/wire.h"
#include "runtime/settings.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/support/test_files.h"

namespace veltrane::runtime {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using veltrane::testing::ReadAll;
using veltrane::testing::WriteAll;

constexpr std::uint32_t kController = 0x02000009;  // 2.0.0.9
constexpr rdm::Uid kFixture{0x7A70, 0x00000001};

// An ArtAddress that changes nothing but runs `command`.
std::vector<std::uint8_t> ArtAddressCommand(std::uint8_t command) {
  std::vector<std::uint8_t> p = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x60, 0, 14, 0x7F, 0};
  p.insert(p.end(), 18 + 64, 0);
  p.insert(p.end(), 8, 0x7F);
  p.insert(p.end(), {0x7F, 0xFF, command});
  return p;
}

// Lines whose port 1 carries RDM; requests are kept for the test to answer.
class HeldLines final : public artnet::RdmLines {
 public:
  bool Available(int port) const override { return port == 1; }
  bool SendRequest(int port, std::span<const std::uint8_t> frame) override {
    if (port != 1) return false;
    requests.emplace_back(frame.begin(), frame.end());
    return true;
  }
  bool StartDiscovery(int port, bool) override { return port == 1; }
  std::deque<std::vector<std::uint8_t>> requests;
};

class RdmPortsTest : public ::testing::Test {
 protected:
  void Start(SettingsFile::Kind kind, const char* file, bool by_default) {
    if (file != nullptr) WriteAll(path_, file);
    settings_ = std::make_unique<SettingsFile>(path_, kind);
    RuntimeOptions options;
    options.sender = &sender_;
    options.settings = settings_.get();
    options.log = &log_;
    options.rdm_by_default = by_default;
    options.rdm_lines = &lines_;
    runtime_ = std::make_unique<Runtime>(library_, adapters_, clock_, options);
    runtime_->Start();
    runtime_->LoadSettings();
  }
  bool On(int port) const {
    return runtime_->rdm().node().RdmEnabled(static_cast<std::size_t>(port - 1));
  }
  // The oldest request on the line, parsed; the test answers it next.
  rdm::Message Request() {
    EXPECT_FALSE(lines_.requests.empty());
    held_ = lines_.requests.front();
    lines_.requests.pop_front();
    const rdm::ParsedFrame parsed = rdm::ParseFrame(held_);
    EXPECT_EQ(parsed.error, rdm::FrameError::kNone);
    return parsed.message;
  }
  // The fixture answers `request` with ACK and `data`.
  void Answer(const rdm::Message& request, std::span<const std::uint8_t> data) {
    const rdm::Message response =
        rdm::ResponseFor(request, kFixture, rdm::ResponseType::kAck, data);
    rdm::FrameBuffer frame{};
    const std::size_t length = rdm::BuildFrame(response, frame);
    runtime_->rdm().node().OnLineResponse(1, {frame.data(), length});
  }

  ports::testing::FakeDriverLibrary library_;
  artnet::FixedAdapterLister adapters_{std::string(testing::kMac) + "\n"};
  testing::KeepingSender sender_;
  ManualClock clock_;
  KeptLog log_;
  HeldLines lines_;
  veltrane::testing::TempDir dir_;
  std::string path_ = dir_.File(kSettingsFileName);
  std::unique_ptr<SettingsFile> settings_;
  std::unique_ptr<Runtime> runtime_;
  std::vector<std::uint8_t> held_;
};

TEST_F(RdmPortsTest, TheServiceHasRdmOnAndKeepsAConsolesSwitch) {
  Start(SettingsFile::Kind::kService, nullptr, true);
  for (int p = 1; p <= 4; ++p) EXPECT_TRUE(On(p));
  runtime_->OnDatagram(kController, ArtAddressCommand(0xD1));  // AcRdmDisable, port 2
  EXPECT_FALSE(On(2));
  const auto& reply = sender_.sent.back().bytes;
  EXPECT_EQ(reply[artnet::kPollReplyStatus1] & artnet::kStatus1RdmCapable, 0x02);
  EXPECT_EQ(reply[artnet::kPollReplyGoodOutputB + 1], 0x80);
  EXPECT_EQ(reply[artnet::kPollReplyGoodOutputB + 0], 0x00);
  ASSERT_FALSE(runtime_->SaveSettings().has_value());
  const std::string saved = ReadAll(path_);
  EXPECT_THAT(saved, HasSubstr("Uni2Rdm=0"));
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("Uni1Rdm")));  // at its default: not written

  // The next start keeps it.
  runtime_.reset();
  Start(SettingsFile::Kind::kService, nullptr, true);
  EXPECT_TRUE(On(1));
  EXPECT_FALSE(On(2));
}

TEST_F(RdmPortsTest, TheWindowsHaveRdmOffUnlessTheirFileSaysSo) {
  Start(SettingsFile::Kind::kWindow, "[Port Control]\nUni3Rdm=1\n", false);
  EXPECT_FALSE(On(1));
  EXPECT_TRUE(On(3));
  runtime_->OnDatagram(kController, ArtAddressCommand(0xD2));  // port 3 off again
  EXPECT_EQ(sender_.sent.back().bytes[artnet::kPollReplyStatus1] & artnet::kStatus1RdmCapable, 0);
  ASSERT_FALSE(runtime_->SaveSettings().has_value());
  EXPECT_THAT(ReadAll(path_), HasSubstr("Uni3Rdm=0"));  // the file had it: written back
}

TEST_F(RdmPortsTest, AFixtureIsLoggedAskedAndChanged) {
  Start(SettingsFile::Kind::kService, nullptr, true);
  runtime_->rdm().node().OnDiscoveryDone(1, std::vector<rdm::Uid>{kFixture});
  EXPECT_THAT(log_.lines, Contains("port 1: RDM fixture 7A70:00000001 found"));

  // DEVICE_INFO first: footprint 6, personality 2 of 3, address 17.
  rdm::Message request = Request();
  EXPECT_EQ(request.pid, rdm::pid::kDeviceInfo);
  EXPECT_EQ(request.destination, kFixture);
  rdm::DeviceInfo info;
  info.footprint = 6;
  info.personality = 2;
  info.personality_count = 3;
  info.start_address = 17;
  const auto encoded = rdm::EncodeDeviceInfo(info);
  Answer(request, encoded);
  // The labels; the model description's request goes unanswered (time-out).
  request = Request();
  EXPECT_EQ(request.pid, rdm::pid::kManufacturerLabel);
  const std::string maker = "Acme";
  Answer(request, {reinterpret_cast<const std::uint8_t*>(maker.data()), maker.size()});
  request = Request();
  EXPECT_EQ(request.pid, rdm::pid::kDeviceModelDescription);
  clock_.Advance(artnet::RdmNode::kLineTimeout);
  runtime_->RunDue();
  request = Request();
  EXPECT_EQ(request.pid, rdm::pid::kDeviceLabel);

  const auto fixtures = runtime_->rdm().Fixtures(1);
  ASSERT_EQ(fixtures.size(), 1u);
  EXPECT_EQ(fixtures[0].start_address, 17);
  EXPECT_EQ(fixtures[0].footprint, 6);
  EXPECT_EQ(fixtures[0].personality, 2);
  EXPECT_EQ(fixtures[0].personalities, 3);
  EXPECT_EQ(fixtures[0].manufacturer, "Acme");
  EXPECT_EQ(fixtures[0].model, "");

  // A new address: a SET of DMX_START_ADDRESS behind what waits.
  RdmFixtureChange change;
  change.start_address = 101;
  EXPECT_EQ(runtime_->rdm().Change(kFixture, change), "");
  change.start_address = 513;
  EXPECT_THAT(runtime_->rdm().Change(kFixture, change), HasSubstr("1..512"));
  EXPECT_THAT(runtime_->rdm().Change(rdm::Uid{1, 2}, RdmFixtureChange{}), HasSubstr("no fixture"));
  Answer(request, {});  // the label, empty
  request = Request();
  EXPECT_EQ(request.pid, rdm::pid::kIdentifyDevice);
  const std::uint8_t off[] = {0};
  Answer(request, off);
  request = Request();
  EXPECT_EQ(request.command_class, rdm::CommandClass::kSet);
  EXPECT_EQ(request.pid, rdm::pid::kDmxStartAddress);
  ASSERT_EQ(request.data.size(), 2u);
  EXPECT_EQ(rdm::ReadU16Be(request.data, 0), 101);

  // The SET goes unanswered; then an incremental discovery finds it gone.
  clock_.Advance(artnet::RdmNode::kIncrementalInterval);
  runtime_->RunDue();
  runtime_->rdm().node().OnDiscoveryDone(1, std::vector<rdm::Uid>{});
  EXPECT_THAT(log_.lines, Contains("port 1: RDM fixture 7A70:00000001 left"));
  EXPECT_TRUE(runtime_->rdm().Fixtures(1).empty());
}

}  // namespace
}  // namespace veltrane::runtime
