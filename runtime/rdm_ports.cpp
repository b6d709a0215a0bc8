// SPDX-License-Identifier: MIT
#include "runtime/rdm_ports.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "artnet/wire.h"
#include "runtime/ini_file.h"

namespace veltrane::runtime {

namespace {

// E1.20 parameter IDs the node asks for itself (Table A-3).
constexpr std::uint16_t kPidDeviceInfo = 0x0060;
constexpr std::uint16_t kPidDeviceModelDescription = 0x0080;
constexpr std::uint16_t kPidManufacturerLabel = 0x0081;
constexpr std::uint16_t kPidDeviceLabel = 0x0082;
constexpr std::uint16_t kPidDmxStartAddress = 0x00F0;
constexpr std::uint16_t kPidIdentifyDevice = 0x1000;
constexpr std::uint8_t kResponseAck = 0x00;
constexpr std::size_t kLabelMax = 32;  // E1.20 10.5.4 and the like
// DEVICE_INFO's fields (E1.20 10.5.1), from the start of its data.
constexpr std::size_t kInfoFootprint = 10;
constexpr std::size_t kInfoPersonality = 12;
constexpr std::size_t kInfoPersonalityCount = 13;
constexpr std::size_t kInfoStartAddress = 14;
constexpr std::size_t kInfoLen = 19;
constexpr std::uint16_t kNoStartAddress = 0xFFFF;  // a fixture that takes no DMX

std::string PortKey(int port) {
  return "Uni" + std::to_string(port) + "Rdm";
}
constexpr const char* kPortSection = "Port Control";

}  // namespace

std::string FormatRdmUid(const artnet::RdmUid& uid) {
  std::array<char, 14> text{};
  std::snprintf(text.data(), text.size(), "%02X%02X:%02X%02X%02X%02X", uid[0], uid[1], uid[2],
                uid[3], uid[4], uid[5]);
  return text.data();
}

std::optional<artnet::RdmUid> ParseRdmUid(std::string_view text) {
  if (text.size() != 13 || text[4] != ':') return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  artnet::RdmUid uid{};
  std::size_t at = 0;
  for (std::size_t b = 0; b < uid.size(); ++b) {
    if (at == 4) ++at;  // the colon
    const int hi = digit(text[at]);
    const int lo = digit(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uid[b] = static_cast<std::uint8_t>(hi * 16 + lo);
    at += 2;
  }
  return uid;
}

RdmPorts::RdmPorts(const artnet::NodeState& state, artnet::DatagramSender& sender,
                   const Clock& clock, artnet::RdmLines* lines, EventLog* log)
    : state_(state),
      clock_(clock),
      log_(log),
      node_(state, sender, lines != nullptr ? *lines : no_lines_, *this, this) {}

std::vector<RdmFixture> RdmPorts::Fixtures(int port) const {
  std::vector<RdmFixture> out;
  for (const auto& [uid, fixture] : fixtures_) {
    if (fixture.port == port) out.push_back(fixture);
  }
  return out;
}

std::optional<RdmFixture> RdmPorts::Find(const artnet::RdmUid& uid) const {
  const auto found = fixtures_.find(uid);
  if (found == fixtures_.end()) return std::nullopt;
  return found->second;
}

// --- The tables ---------------------------------------------------------------------

void RdmPorts::FixtureAppeared(int port, const artnet::RdmUid& uid) {
  Log("port " + std::to_string(port) + ": RDM fixture " + FormatRdmUid(uid) + " found");
  RdmFixture& fixture = fixtures_[uid];
  fixture = RdmFixture{};
  fixture.port = port;
  fixture.uid = uid;
  // What it is and where it listens: asked once, answered as the line
  // allows between the controllers' requests.
  for (const std::uint16_t pid : {kPidDeviceInfo, kPidManufacturerLabel, kPidDeviceModelDescription,
                                  kPidDeviceLabel, kPidIdentifyDevice}) {
    Ask(port, uid, artnet::kRdmGetCommand, pid);
  }
}

void RdmPorts::FixtureLeft(int port, const artnet::RdmUid& uid) {
  Log("port " + std::to_string(port) + ": RDM fixture " + FormatRdmUid(uid) + " left");
  const auto found = fixtures_.find(uid);
  if (found != fixtures_.end() && found->second.port == port) fixtures_.erase(found);
}

artnet::RdmUid RdmPorts::OwnUid() const {
  // The ESTA code's letters, then the adapter's MAC's last four bytes: a
  // controller UID of our own, told apart from other nodes of ours.
  artnet::RdmUid uid = {static_cast<std::uint8_t>(artnet::kEstaCode[0]),
                        static_cast<std::uint8_t>(artnet::kEstaCode[1]),
                        0,
                        0,
                        0,
                        0};
  if (const auto mac = artnet::ParseMacText(state_.NodeMAC)) {
    std::copy(mac->begin() + 2, mac->end(), uid.begin() + 2);
  }
  return uid;
}

bool RdmPorts::Ask(int port, const artnet::RdmUid& uid, std::uint8_t command_class,
                   std::uint16_t pid, std::span<const std::uint8_t> data) {
  using namespace artnet;
  if (data.size() > kRdmMaxPdl) return false;
  RdmFrame frame{};
  const std::size_t length = kRdmHeaderLen + data.size();
  frame[kRdmStartCodeAt] = kRdmStartCode;
  frame[kRdmSubStartCodeAt] = kRdmSubStartCode;
  frame[kRdmMessageLengthAt] = static_cast<std::uint8_t>(length);
  std::copy(uid.begin(), uid.end(), frame.begin() + kRdmDestinationAt);
  const RdmUid own = OwnUid();
  std::copy(own.begin(), own.end(), frame.begin() + kRdmSourceAt);
  frame[kRdmTransactionAt] = transaction_++;
  frame[kRdmPortIdAt] = static_cast<std::uint8_t>(port);
  frame[kRdmMessageCountAt] = 0;
  WriteU16Be(frame, kRdmSubDeviceAt, 0);  // the root device
  frame[kRdmCommandClassAt] = command_class;
  WriteU16Be(frame, kRdmPidAt, pid);
  frame[kRdmPdlAt] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), frame.begin() + kRdmDataAt);
  WriteU16Be(frame, length, RdmChecksum(std::span<const std::uint8_t>(frame).first(length), false));
  const std::uint32_t tag = next_tag_++;
  if (!node_.QueueOwnRequest(port, tag, std::span<const std::uint8_t>(frame).first(length + 2))) {
    return false;
  }
  asked_[tag] = {uid, pid};
  return true;
}

void RdmPorts::OwnAnswer(int /*port*/, std::uint32_t tag,
                         std::optional<std::span<const std::uint8_t>> frame) {
  using namespace artnet;
  const auto found = asked_.find(tag);
  if (found == asked_.end()) return;
  const Asked asked = found->second;
  asked_.erase(found);
  // A NACK, a fixture gone quiet, or one that left: what was known stays.
  if (!frame || (*frame)[kRdmPortIdAt] != kResponseAck) return;
  const auto fixture = fixtures_.find(asked.uid);
  if (fixture == fixtures_.end()) return;
  const auto f = *frame;
  if (ReadU16Be(f, kRdmPidAt) != asked.pid) return;
  const bool get = f[kRdmCommandClassAt] == kRdmGetCommandResponse;
  const auto data = f.subspan(kRdmDataAt, f[kRdmPdlAt]);
  const auto text = [&data] {
    std::string t(data.begin(), data.begin() + static_cast<long>(std::min(data.size(), kLabelMax)));
    t.erase(std::find(t.begin(), t.end(), '\0'), t.end());
    return t;
  };
  RdmFixture& fx = fixture->second;
  if (!get) {
    // A SET took: read the value back, as the fixture has it now.
    Ask(fx.port, fx.uid, kRdmGetCommand,
        asked.pid == kPidDmxStartAddress ? kPidDeviceInfo : asked.pid);
    return;
  }
  switch (asked.pid) {
    case kPidDeviceInfo:
      if (data.size() < kInfoLen) return;
      fx.footprint = ReadU16Be(data, kInfoFootprint);
      fx.personality = data[kInfoPersonality];
      fx.personalities = data[kInfoPersonalityCount];
      fx.start_address = ReadU16Be(data, kInfoStartAddress) == kNoStartAddress
                             ? 0
                             : ReadU16Be(data, kInfoStartAddress);
      break;
    case kPidManufacturerLabel:
      fx.manufacturer = text();
      break;
    case kPidDeviceModelDescription:
      fx.model = text();
      break;
    case kPidDeviceLabel:
      fx.label = text();
      break;
    case kPidIdentifyDevice:
      if (!data.empty()) fx.identify = data[0] != 0;
      break;
    default:
      break;
  }
}

std::string RdmPorts::Change(const artnet::RdmUid& uid, const RdmFixtureChange& change) {
  const auto found = fixtures_.find(uid);
  if (found == fixtures_.end()) return "no fixture " + FormatRdmUid(uid) + " in any port's table";
  const RdmFixture& fx = found->second;
  if (change.start_address && (*change.start_address < 1 || *change.start_address > 512)) {
    return "startAddress must be 1..512";
  }
  if (change.label && change.label->size() > kLabelMax) return "label must be at most 32 bytes";
  bool queued = true;
  if (change.start_address) {
    std::array<std::uint8_t, 2> data{};
    artnet::WriteU16Be(data, 0, static_cast<std::uint16_t>(*change.start_address));
    queued = Ask(fx.port, uid, artnet::kRdmSetCommand, kPidDmxStartAddress, data) && queued;
  }
  if (change.label) {
    const std::vector<std::uint8_t> data(change.label->begin(), change.label->end());
    queued = Ask(fx.port, uid, artnet::kRdmSetCommand, kPidDeviceLabel, data) && queued;
  }
  if (change.identify) {
    const std::array<std::uint8_t, 1> data = {static_cast<std::uint8_t>(*change.identify ? 1 : 0)};
    queued = Ask(fx.port, uid, artnet::kRdmSetCommand, kPidIdentifyDevice, data) && queued;
  }
  return queued ? "" : "the port's RDM queue is full or RDM is off; try again";
}

// --- Settings -------------------------------------------------------------------

void RdmPorts::ReadSettings(const IniFile& ini, bool by_default) {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto value = ini.ReadInteger(kPortSection, PortKey(p));
    node_.SetRdmEnabled(p, value ? *value != 0 : by_default);
  }
}

void RdmPorts::WriteSettings(IniFile& ini, bool by_default) const {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const bool on = node_.RdmEnabled(static_cast<std::size_t>(p - 1));
    if (on != by_default || ini.ReadString(kPortSection, PortKey(p))) {
      ini.WriteInteger(kPortSection, PortKey(p), on ? 1 : 0);
    }
  }
}

}  // namespace veltrane::runtime
