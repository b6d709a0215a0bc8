// SPDX-License-Identifier: MIT
#include "rdm/responder.h"

#include <algorithm>

namespace veltrane::rdm {

namespace {

// Parameters beyond the required ones, listed by SUPPORTED_PARAMETERS
// (E1.20 10.4.1: the required ones are left out of the list).
constexpr std::uint16_t kOptionalPids[] = {pid::kDeviceModelDescription, pid::kManufacturerLabel,
                                           pid::kDeviceLabel};

// Get() and Set() ask this before anything else, so an unknown PID is refused as such whatever its
// sub-device or data. A PID added here also needs a case in Get(), or its default still refuses it
// as unknown.
bool Known(std::uint16_t p) {
  switch (p) {
    case pid::kSupportedParameters:
    case pid::kDeviceInfo:
    case pid::kDeviceModelDescription:
    case pid::kManufacturerLabel:
    case pid::kDeviceLabel:
    case pid::kSoftwareVersionLabel:
    case pid::kDmxStartAddress:
    case pid::kIdentifyDevice:
      return true;
    default:
      return false;
  }
}

// Tells a read-only parameter from an unknown one: a SET of kDeviceInfo passes Known(), fails here
// and is refused with kUnsupportedCommandClass.
bool Settable(std::uint16_t p) {
  return p == pid::kDeviceLabel || p == pid::kDmxStartAddress || p == pid::kIdentifyDevice;
}

}  // namespace

// The fields lie back to back, high byte first, and fill the 19 bytes exactly. DecodeDeviceInfo()
// reads the same offsets, so the two must change together.
std::array<std::uint8_t, kDeviceInfoSize> EncodeDeviceInfo(const DeviceInfo& info) {
  std::array<std::uint8_t, kDeviceInfoSize> out{};
  WriteU16Be(out, 0, info.protocol_version);
  WriteU16Be(out, 2, info.model_id);
  WriteU16Be(out, 4, info.product_category);
  WriteU32Be(out, 6, info.software_version);
  WriteU16Be(out, 10, info.footprint);
  out[12] = info.personality;
  out[13] = info.personality_count;
  WriteU16Be(out, 14, info.start_address);
  WriteU16Be(out, 16, info.sub_device_count);
  out[18] = info.sensor_count;
  return out;
}

std::optional<DeviceInfo> DecodeDeviceInfo(std::span<const std::uint8_t> d) {
  // The reads below use fixed offsets up to 18 and rely on this check; a longer block is refused
  // too.
  if (d.size() != kDeviceInfoSize) return std::nullopt;
  DeviceInfo info;
  info.protocol_version = ReadU16Be(d, 0);
  info.model_id = ReadU16Be(d, 2);
  info.product_category = ReadU16Be(d, 4);
  info.software_version = ReadU32Be(d, 6);
  info.footprint = ReadU16Be(d, 10);
  info.personality = d[12];
  info.personality_count = d[13];
  info.start_address = ReadU16Be(d, 14);
  info.sub_device_count = ReadU16Be(d, 16);
  info.sensor_count = d[18];
  return info;
}

Responder::Responder(ResponderConfig config) : config_(std::move(config)) {
  // A label that is too long is cut here, while SetLabel() refuses it and keeps the old one.
  if (config_.label.size() > kMaxLabel) config_.label.resize(kMaxLabel);
}

// The protocol version and sensor count are not in the configuration and keep the defaults of
// DeviceInfo. With a footprint of 0 only the reported address changes; the stored one shows again
// once SetFootprint() gives the device slots.
DeviceInfo Responder::device_info() const {
  DeviceInfo info;
  info.model_id = config_.model_id;
  info.product_category = config_.product_category;
  info.software_version = config_.software_version;
  info.footprint = config_.footprint;
  info.personality = config_.personality;
  info.personality_count = config_.personality_count;
  // E1.20 10.6.3: a device that uses no slots reports 0xFFFF.
  info.start_address = config_.footprint == 0 ? kNoStartAddress : config_.start_address;
  info.sub_device_count = config_.sub_device_count;
  return info;
}

// Used by the simulation and by Set(), which turns false into a NACK. A refused address leaves the
// old one in place.
bool Responder::SetStartAddress(std::uint16_t address) {
  if (address < 1 || address > 512) return false;
  config_.start_address = address;
  return true;
}

bool Responder::SetLabel(std::string_view label) {
  if (label.size() > kMaxLabel) return false;
  config_.label = std::string(label);
  return true;
}

LineReply Responder::Answer(std::span<const std::uint8_t> request) {
  const ParsedFrame parsed = ParseFrame(request);
  // E1.20 6.2.11: a message with a bad checksum (or any broken format) is
  // ignored.
  if (parsed.error != FrameError::kNone) return {};
  const Message& m = parsed.message;
  if (IsResponse(m.command_class) || !Reaches(m.destination, config_.uid)) return {};
  LineReply reply;
  switch (m.command_class) {
    case CommandClass::kDiscovery:
      // Returns before the broadcast test below, because a branch request goes to the broadcast
      // address and still needs its answer. Discovery() decides for itself when to stay silent.
      return Discovery(m);
    case CommandClass::kGet:
      reply = Get(m);
      break;
    case CommandClass::kSet:
      // Runs before the broadcast test so that a broadcast SET takes effect; its reply, ACK or
      // NACK, is then dropped.
      reply = Set(m);
      break;
    default:
      return {};
  }
  // E1.20 6.3: broadcast requests are acted on but never answered.
  if (IsBroadcast(m.destination)) return {};
  return reply;
}

LineReply Responder::Respond(const Message& request, ResponseType type,
                             std::span<const std::uint8_t> data) {
  const Message response = ResponseFor(request, config_.uid, type, data);
  FrameBuffer buf;
  const std::size_t n = BuildFrame(response, buf);
  // The frame is copied into the reply's own array, so the local buffer may end with this call.
  return LineReply::Of(LineReply::Kind::kFrame, std::span<const std::uint8_t>(buf.data(), n));
}

// The reason travels as the response's only data, two bytes with the high one first.
LineReply Responder::Nack(const Message& request, NackReason reason) {
  std::array<std::uint8_t, 2> data{};
  WriteU16Be(data, 0, static_cast<std::uint16_t>(reason));
  return Respond(request, ResponseType::kNackReason, data);
}

LineReply Responder::Discovery(const Message& m) {
  switch (m.pid) {
    case pid::kDiscUniqueBranch: {
      // E1.20 7.5: answer while not muted and inside [lower, upper].
      if (muted_ || m.data.size() != 2 * kUidSize || m.sub_device != kRootDevice) return {};
      // The size check above guarantees 12 bytes: 0..5 hold the lower bound, 6..11 the upper.
      const Uid lower = UidFromBytes(m.data);
      const Uid upper = UidFromBytes(m.data.subspan(kUidSize));
      // Both bounds belong to the branch, so a UID equal to either one answers. A search narrowed
      // to lower == upper can therefore still find its one responder.
      if (config_.uid < lower || upper < config_.uid) return {};
      const DubResponse dub = EncodeDubResponse(config_.uid);
      return LineReply::Of(LineReply::Kind::kDub, dub);
    }
    case pid::kDiscMute:
    case pid::kDiscUnMute: {
      // E1.20 7.6.2/7.6.3: no parameter data; the flag changes even on a
      // broadcast, which is never answered.
      if (!m.data.empty() || m.sub_device != kRootDevice) return {};
      // Setting the flag again is harmless: a responder that is already muted still acknowledges,
      // so a controller that missed the first answer can repeat the mute.
      muted_ = m.pid == pid::kDiscMute;
      if (IsBroadcast(m.destination)) return {};
      // Control field: no managed proxy, no sub-devices, no boot-loader.
      const std::array<std::uint8_t, 2> control{0, 0};
      return Respond(m, ResponseType::kAck, control);
    }
    default:
      return {};  // E1.20 7.1: unknown discovery commands get no answer
  }
}

// The manufacturer, model and software texts are not limited when configured, so the cut to 32
// characters happens here. An empty text gives an ACK without data.
LineReply Responder::Text(const Message& m, const std::string& text) {
  const auto n = std::min(text.size(), kMaxLabel);
  return Respond(m, ResponseType::kAck,
                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), n));
}

LineReply Responder::Get(const Message& m) {
  if (!Known(m.pid)) return Nack(m, NackReason::kUnknownPid);
  // E1.20 9.2.2: GET to every sub-device at once is not allowed; this
  // responder has none but the root.
  if (m.sub_device != kRootDevice) return Nack(m, NackReason::kSubDeviceOutOfRange);
  if (!m.data.empty()) return Nack(m, NackReason::kFormatError);
  switch (m.pid) {
    case pid::kSupportedParameters: {
      // Sized from the list, two bytes per PID: three PIDs make 6 bytes, the last written at
      // offset 4. A PID added to the list lengthens the answer by itself.
      std::array<std::uint8_t, 2 * std::size(kOptionalPids)> data{};
      for (std::size_t i = 0; i < std::size(kOptionalPids); ++i) {
        WriteU16Be(data, 2 * i, kOptionalPids[i]);
      }
      return Respond(m, ResponseType::kAck, data);
    }
    case pid::kDeviceInfo:
      return Respond(m, ResponseType::kAck, EncodeDeviceInfo(device_info()));
    case pid::kDeviceModelDescription:
      return Text(m, config_.model_description);
    case pid::kManufacturerLabel:
      return Text(m, config_.manufacturer_label);
    case pid::kDeviceLabel:
      return Text(m, config_.label);
    case pid::kSoftwareVersionLabel:
      return Text(m, config_.software_label);
    case pid::kDmxStartAddress: {
      std::array<std::uint8_t, 2> data{};
      // Goes through device_info() so that this answer and DEVICE_INFO agree, including 0xFFFF for
      // a footprint of 0.
      WriteU16Be(data, 0, device_info().start_address);
      return Respond(m, ResponseType::kAck, data);
    }
    case pid::kIdentifyDevice: {
      const std::array<std::uint8_t, 1> data{static_cast<std::uint8_t>(config_.identify ? 1 : 0)};
      return Respond(m, ResponseType::kAck, data);
    }
    default:
      return Nack(m, NackReason::kUnknownPid);
  }
}

// The checks run from PID to sub-device to settable to data, and the first that fails picks the
// NACK reason. Each case validates before it stores, so a refused SET changes nothing.
LineReply Responder::Set(const Message& m) {
  if (!Known(m.pid)) return Nack(m, NackReason::kUnknownPid);
  // E1.20 6.2.9: SET may go to every sub-device (0xFFFF); the root is the
  // only device here, so that reaches the root alone.
  if (m.sub_device != kRootDevice && m.sub_device != kAllSubDevices) {
    return Nack(m, NackReason::kSubDeviceOutOfRange);
  }
  if (!Settable(m.pid)) return Nack(m, NackReason::kUnsupportedCommandClass);
  switch (m.pid) {
    case pid::kDeviceLabel: {
      // 32 bytes are accepted and 33 refused, not cut. Empty data is valid and clears the label.
      if (m.data.size() > kMaxLabel) return Nack(m, NackReason::kFormatError);
      config_.label.assign(m.data.begin(), m.data.end());
      break;
    }
    case pid::kDmxStartAddress: {
      // Must come before the read below, which needs both bytes.
      if (m.data.size() != 2) return Nack(m, NackReason::kFormatError);
      // E1.20 10.6.3: 1..512.
      if (!SetStartAddress(ReadU16Be(m.data, 0))) return Nack(m, NackReason::kDataOutOfRange);
      break;
    }
    case pid::kIdentifyDevice: {
      if (m.data.size() != 1) return Nack(m, NackReason::kFormatError);
      // E1.20 10.11.1: 0 stops, 1 starts; nothing else.
      if (m.data[0] > 1) return Nack(m, NackReason::kDataOutOfRange);
      config_.identify = m.data[0] == 1;
      break;
    }
    default:
      return Nack(m, NackReason::kUnsupportedCommandClass);
  }
  // Reached only after a setting was stored. The ACK carries no data, so a controller that wants
  // the new value has to GET it.
  return Respond(m, ResponseType::kAck, {});
}

}  // namespace veltrane::rdm
