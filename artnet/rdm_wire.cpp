// SPDX-License-Identifier: MIT
#include "artnet/rdm_wire.h"

#include <algorithm>

namespace veltrane::artnet {

std::string_view RdmDropReasonName(RdmDropReason reason) {
  switch (reason) {
    case RdmDropReason::kNone:
      return "taken";
    case RdmDropReason::kTooShort:
      return "too short";
    case RdmDropReason::kOversize:
      return "oversize";
    case RdmDropReason::kBadRdmVer:
      return "not RDM version 1";
    case RdmDropReason::kBadCommand:
      return "unknown command";
    case RdmDropReason::kOtherNet:
      return "other Net";
    case RdmDropReason::kNoPort:
      return "no RDM port at that address";
    case RdmDropReason::kBadSubStartCode:
      return "bad sub-START Code";
    case RdmDropReason::kBadLength:
      return "bad message length";
    case RdmDropReason::kBadChecksum:
      return "bad checksum";
    case RdmDropReason::kDiscovery:
      return "discovery command";
    case RdmDropReason::kNotRequest:
      return "not a request";
    case RdmDropReason::kQueueFull:
      return "queue full";
    case RdmDropReason::kNoLine:
      return "no RDM line";
    case RdmDropReason::kStale:
      return "waited too long";
    case RdmDropReason::kBadResponse:
      return "bad response from the line";
  }
  return "unknown";
}

std::uint16_t RdmChecksum(std::span<const std::uint8_t> bytes, bool without_start_code) {
  unsigned sum = without_start_code ? kRdmStartCode : 0;
  for (const std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}

namespace {

// The tests every RDM message takes, on the message as a line carries it
// (`skip` = 0) or as ArtRdm does (`skip` = 1, the START Code absent).
// `frame` is exactly the message: what follows the checksum is an error.
RdmDropReason CheckMessage(std::span<const std::uint8_t> frame, std::size_t skip,
                           std::uint8_t* command_class) {
  const auto at = [skip](std::size_t offset) { return offset - skip; };
  if (frame.size() < kRdmMinFrame - skip) return RdmDropReason::kTooShort;
  if (frame.size() > kRdmMaxFrame - skip) return RdmDropReason::kOversize;
  if (frame[at(kRdmSubStartCodeAt)] != kRdmSubStartCode) return RdmDropReason::kBadSubStartCode;
  // E1.20 6.2.3: the message length counts from the START Code to the end
  // of the parameter data; the checksum's two bytes follow it.
  const std::size_t length = frame[at(kRdmMessageLengthAt)];
  if (length < kRdmHeaderLen || length != kRdmHeaderLen + frame[at(kRdmPdlAt)] ||
      frame.size() != length - skip + kRdmChecksumLen) {
    return RdmDropReason::kBadLength;
  }
  const std::size_t sum_at = length - skip;
  if (RdmChecksum(frame.first(sum_at), skip == 1) != ReadU16Be(frame, sum_at)) {
    return RdmDropReason::kBadChecksum;
  }
  *command_class = frame[at(kRdmCommandClassAt)];
  return RdmDropReason::kNone;
}

}  // namespace

RdmDropReason ParseTodRequest(std::span<const std::uint8_t> datagram, TodRequestView* view) {
  if (datagram.size() < kTodRequestMinLen) return RdmDropReason::kTooShort;
  if (datagram.size() > kTodRequestMaxLen) return RdmDropReason::kOversize;
  if (datagram[kTodRequestCommand] != kTodFull) return RdmDropReason::kBadCommand;
  const std::size_t count = datagram[kTodRequestAdCount];
  if (count > kTodRequestMaxAddresses) return RdmDropReason::kBadLength;
  if (datagram.size() < kTodRequestAddress + count) return RdmDropReason::kTooShort;
  view->net = datagram[kTodRequestNet];
  view->addresses = datagram.subspan(kTodRequestAddress, count);
  return RdmDropReason::kNone;
}

RdmDropReason ParseTodControl(std::span<const std::uint8_t> datagram, TodControlView* view) {
  if (datagram.size() < kTodControlLen) return RdmDropReason::kTooShort;
  view->net = datagram[kTodControlNet];
  view->command = datagram[kTodControlCommand];
  view->address = datagram[kTodControlAddress];
  return RdmDropReason::kNone;
}

RdmDropReason ParseArtRdm(std::span<const std::uint8_t> datagram, ArtRdmView* view) {
  if (datagram.size() < kArtRdmMinLen) return RdmDropReason::kTooShort;
  if (datagram.size() > kArtRdmMaxLen) return RdmDropReason::kOversize;
  if (datagram[kArtRdmRdmVer] != kRdmVer) return RdmDropReason::kBadRdmVer;
  if (datagram[kArtRdmCommand] != kArProcess) return RdmDropReason::kBadCommand;
  const auto message = datagram.subspan(kArtRdmPacket);
  std::uint8_t command_class = 0;
  if (const RdmDropReason r = CheckMessage(message, 1, &command_class); r != RdmDropReason::kNone) {
    return r;
  }
  // Art-Net carries no discovery: the node runs it on its own lines, and a
  // DISC_UNIQUE_BRANCH passed through would collide every fixture at once.
  if (command_class == kRdmDiscoveryCommand) return RdmDropReason::kDiscovery;
  if (command_class != kRdmGetCommand && command_class != kRdmSetCommand) {
    return RdmDropReason::kNotRequest;
  }
  view->net = datagram[kArtRdmNet];
  view->address = datagram[kArtRdmAddress];
  view->command_class = command_class;
  view->message = message;
  return RdmDropReason::kNone;
}

RdmDropReason CheckRdmResponse(std::span<const std::uint8_t> frame) {
  if (frame.empty() || frame[kRdmStartCodeAt] != kRdmStartCode) return RdmDropReason::kBadResponse;
  std::uint8_t command_class = 0;
  if (CheckMessage(frame, 0, &command_class) != RdmDropReason::kNone) {
    return RdmDropReason::kBadResponse;
  }
  if (command_class != kRdmGetCommandResponse && command_class != kRdmSetCommandResponse) {
    return RdmDropReason::kBadResponse;
  }
  return RdmDropReason::kNone;
}

namespace {

void WriteHeader(RdmOpCode op, std::span<std::uint8_t> out) {
  std::copy(kArtNetId.begin(), kArtNetId.end(), out.begin() + kIdOffset);
  WriteU16Le(out, kOpCodeOffset, static_cast<std::uint16_t>(op));
  out[kProtVerHiOffset] = 0;
  out[kProtVerLoOffset] = kProtVer;
}

}  // namespace

std::size_t BuildArtTodData(int port, std::uint8_t net, std::uint8_t address,
                            std::uint16_t uid_total, std::uint8_t block,
                            std::span<const RdmUid> uids, ArtTodDataBytes& out) {
  const std::size_t count = std::min(uids.size(), kTodMaxUidsPerPacket);
  const std::size_t length = kTodDataTod + count * kRdmUidLen;
  out.fill(0);
  WriteHeader(RdmOpCode::kTodData, out);
  out[kTodDataRdmVer] = kRdmVer;
  out[kTodDataPort] = static_cast<std::uint8_t>(port);
  out[kTodDataBindIndex] = kRootBindIndex;
  out[kTodDataNet] = net;
  out[kTodDataCommandResponse] = kTodDataFull;
  out[kTodDataAddress] = address;
  WriteU16Be(out, kTodDataUidTotal, uid_total);
  out[kTodDataBlockCount] = block;
  out[kTodDataUidCount] = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::copy(uids[i].begin(), uids[i].end(), out.begin() + kTodDataTod + i * kRdmUidLen);
  }
  return length;
}

std::size_t BuildArtRdm(std::uint8_t net, std::uint8_t address, std::span<const std::uint8_t> frame,
                        ArtRdmBytes& out) {
  if (frame.size() < kRdmMinFrame || frame.size() > kRdmMaxFrame) return 0;
  out.fill(0);
  WriteHeader(RdmOpCode::kRdm, out);
  out[kArtRdmRdmVer] = kRdmVer;
  out[kArtRdmNet] = net;
  out[kArtRdmCommand] = kArProcess;
  out[kArtRdmAddress] = address;
  const auto message = frame.subspan(kRdmSubStartCodeAt);
  std::copy(message.begin(), message.end(), out.begin() + kArtRdmPacket);
  return kArtRdmPacket + message.size();
}

}  // namespace veltrane::artnet
