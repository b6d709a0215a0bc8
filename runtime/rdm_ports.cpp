// SPDX-License-Identifier: MIT
#include "runtime/rdm_ports.h"

#include <algorithm>
#include <array>

#include "artnet/wire.h"
#include "rdm/responder.h"
#include "runtime/ini_file.h"

namespace veltrane::runtime {

namespace {

constexpr std::size_t kLabelMax = rdm::kMaxLabel;
constexpr const char* kPortSection = "Port Control";

// Port 1 gives "Uni1Rdm"; reading and writing both build the key here, so they cannot drift apart.
std::string PortKey(int port) {
  return "Uni" + std::to_string(port) + "Rdm";
}

}  // namespace

// This object passes itself to the node twice, as its clock and as its observer. clock_ and
// no_lines_ are declared before node_ and so are ready when it is built; the fixture tables are
// declared after it and are not.
RdmPorts::RdmPorts(const artnet::NodeState& state, artnet::DatagramSender& sender,
                   const Clock& clock, artnet::RdmLines* lines, EventLog* log)
    : state_(state),
      clock_(clock),
      log_(log),
      node_(state, sender, lines != nullptr ? *lines : no_lines_, *this, this) {}

// The map is ordered by UID, which gives the result its order. The fixtures are copies, so later
// answers do not alter them.
std::vector<RdmFixture> RdmPorts::Fixtures(int port) const {
  std::vector<RdmFixture> out;
  for (const auto& [uid, fixture] : fixtures_) {
    if (fixture.port == port) out.push_back(fixture);
  }
  return out;
}

std::optional<RdmFixture> RdmPorts::Find(const rdm::Uid& uid) const {
  const auto found = fixtures_.find(uid);
  if (found == fixtures_.end()) return std::nullopt;
  return found->second;
}

// --- The tables ---------------------------------------------------------------------

void RdmPorts::FixtureAppeared(int port, const rdm::Uid& uid) {
  Log("port " + std::to_string(port) + ": RDM fixture " + rdm::FormatUid(uid) + " found");
  // A UID has one entry across all ports. One that turns up again starts from blank values under
  // its new port, so nothing learned earlier is shown as current.
  RdmFixture& fixture = fixtures_[uid];
  fixture = RdmFixture{};
  fixture.port = port;
  fixture.uid = uid;
  // What it is and where it listens: asked once, answered as the line
  // allows between the controllers' requests.
  for (const std::uint16_t pid :
       {rdm::pid::kDeviceInfo, rdm::pid::kManufacturerLabel, rdm::pid::kDeviceModelDescription,
        rdm::pid::kDeviceLabel, rdm::pid::kIdentifyDevice}) {
    Ask(port, uid, rdm::CommandClass::kGet, pid);
  }
}

void RdmPorts::FixtureLeft(int port, const rdm::Uid& uid) {
  Log("port " + std::to_string(port) + ": RDM fixture " + rdm::FormatUid(uid) + " left");
  const auto found = fixtures_.find(uid);
  // The port must match: when a fixture moved from port 1 to port 2 and was found there before
  // port 1 reports it gone, the entry already belongs to port 2 and stays.
  if (found != fixtures_.end() && found->second.port == port) fixtures_.erase(found);
}

rdm::Uid RdmPorts::OwnUid() const {
  // The ESTA code's letters, then the adapter's MAC's last four bytes: a
  // controller UID of our own, told apart from other nodes of ours.
  rdm::Uid uid{static_cast<std::uint16_t>(static_cast<std::uint8_t>(artnet::kEstaCode[0]) << 8 |
                                          static_cast<std::uint8_t>(artnet::kEstaCode[1])),
               0};
  // Bytes 2 to 5 of the MAC, high byte first: 02:00:0A:0B:0C:0D gives device 0x0A0B0C0D. Without a
  // readable MAC the device part stays 0.
  if (const auto mac = artnet::ParseMacText(state_.NodeMAC)) uid.device = rdm::ReadU32Be(*mac, 2);
  return uid;
}

// True means queued, not answered. The tag ties the later answer in OwnAnswer to the UID and PID
// asked for; it is remembered only once the node has accepted the request, so refused ones leave
// no entry behind.
bool RdmPorts::Ask(int port, const rdm::Uid& uid, rdm::CommandClass command_class,
                   std::uint16_t pid, std::span<const std::uint8_t> data) {
  rdm::Message m;
  m.destination = uid;
  m.source = OwnUid();
  // Eight bits wide, so it wraps from 255 to 0; answers are matched by the tag, not by this
  // number.
  m.transaction = transaction_++;
  m.port_or_response = static_cast<std::uint8_t>(port);
  m.command_class = command_class;
  m.pid = pid;
  m.data = data;
  rdm::FrameBuffer frame{};
  const std::size_t length = rdm::BuildFrame(m, frame);
  if (length == 0) return false;
  const std::uint32_t tag = next_tag_++;
  if (!node_.QueueOwnRequest(port, tag, {frame.data(), length})) return false;
  asked_[tag] = {uid, pid};
  return true;
}

void RdmPorts::OwnAnswer(int /*port*/, std::uint32_t tag,
                         std::optional<std::span<const std::uint8_t>> frame) {
  const auto found = asked_.find(tag);
  if (found == asked_.end()) return;
  // Copied before the entry is erased, since erasing ends what the iterator refers to. Each tag is
  // used up by its first answer, whatever that answer holds.
  const Asked asked = found->second;
  asked_.erase(found);
  if (!frame) return;  // a fixture gone quiet, or one that left: what was known stays
  const rdm::ParsedFrame parsed = rdm::ParseFrame(*frame);
  const rdm::Message& m = parsed.message;
  // A NACK leaves the value as it was, and so does an answer to another.
  if (parsed.error != rdm::FrameError::kNone || m.response_type() != rdm::ResponseType::kAck ||
      m.pid != asked.pid || m.source != asked.uid) {
    return;
  }
  const auto fixture = fixtures_.find(asked.uid);
  if (fixture == fixtures_.end()) return;
  RdmFixture& fx = fixture->second;
  if (m.command_class == rdm::CommandClass::kSetResponse) {
    // A SET took: read the value back, as the fixture has it now.
    Ask(fx.port, fx.uid, rdm::CommandClass::kGet,
        asked.pid == rdm::pid::kDmxStartAddress ? rdm::pid::kDeviceInfo : asked.pid);
    return;
  }
  const auto text = [&m] {
    std::string t(m.data.begin(),
                  m.data.begin() + static_cast<long>(std::min(m.data.size(), kLabelMax)));
    // The text ends at the first NUL, if there is one: "Spot" followed by a NUL and padding is
    // kept as "Spot".
    t.erase(std::find(t.begin(), t.end(), '\0'), t.end());
    return t;
  };
  switch (asked.pid) {
    case rdm::pid::kDeviceInfo:
      if (const auto info = rdm::DecodeDeviceInfo(m.data)) {
        fx.footprint = info->footprint;
        fx.personality = info->personality;
        fx.personalities = info->personality_count;
        fx.start_address = info->start_address == rdm::kNoStartAddress ? 0 : info->start_address;
      }
      break;
    case rdm::pid::kManufacturerLabel:
      fx.manufacturer = text();
      break;
    case rdm::pid::kDeviceModelDescription:
      fx.model = text();
      break;
    case rdm::pid::kDeviceLabel:
      fx.label = text();
      break;
    case rdm::pid::kIdentifyDevice:
      if (!m.data.empty()) fx.identify = m.data[0] != 0;
      break;
    default:
      break;
  }
}

// Every value is tested before anything is queued, so a label that is too long does not leave a
// new start address half of the change. An empty result says that the SETs were queued, not that
// the fixture took them.
std::string RdmPorts::Change(const rdm::Uid& uid, const RdmFixtureChange& change) {
  const auto found = fixtures_.find(uid);
  if (found == fixtures_.end()) return "no fixture " + rdm::FormatUid(uid) + " in any port's table";
  const RdmFixture& fx = found->second;
  if (change.start_address && (*change.start_address < 1 || *change.start_address > 512)) {
    return "startAddress must be 1..512";
  }
  if (change.label && change.label->size() > kLabelMax) return "label must be at most 32 bytes";
  bool queued = true;
  if (change.start_address) {
    std::array<std::uint8_t, 2> data{};
    // High byte first, as RDM sends its numbers: address 300 goes out as 0x01 0x2C.
    rdm::WriteU16Be(data, 0, static_cast<std::uint16_t>(*change.start_address));
    // Ask stands before "&& queued" so that it runs even when an earlier SET was refused; the
    // other way round, one refusal would skip the rest.
    queued = Ask(fx.port, uid, rdm::CommandClass::kSet, rdm::pid::kDmxStartAddress, data) && queued;
  }
  if (change.label) {
    const std::vector<std::uint8_t> data(change.label->begin(), change.label->end());
    queued = Ask(fx.port, uid, rdm::CommandClass::kSet, rdm::pid::kDeviceLabel, data) && queued;
  }
  if (change.identify) {
    const std::array<std::uint8_t, 1> data = {static_cast<std::uint8_t>(*change.identify ? 1 : 0)};
    queued = Ask(fx.port, uid, rdm::CommandClass::kSet, rdm::pid::kIdentifyDevice, data) && queued;
  }
  return queued ? "" : "the port's RDM queue is full or RDM is off; try again";
}

// --- Settings -------------------------------------------------------------------

void RdmPorts::ReadSettings(const IniFile& ini, bool by_default) {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto value = ini.ReadInteger(kPortSection, PortKey(p));
    // Any number but 0 turns RDM on; by_default counts only where no value was read.
    node_.SetRdmEnabled(p, value ? *value != 0 : by_default);
  }
}

void RdmPorts::WriteSettings(IniFile& ini, bool by_default) const {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const bool on = node_.RdmEnabled(static_cast<std::size_t>(p - 1));
    // A port left at the default gets no key and so follows a later default. Once the key exists
    // it is kept up to date: with a default of on, switching off writes 0, and switching on again
    // writes 1.
    if (on != by_default || ini.ReadString(kPortSection, PortKey(p))) {
      ini.WriteInteger(kPortSection, PortKey(p), on ? 1 : 0);
    }
  }
}

}  // namespace veltrane::runtime
