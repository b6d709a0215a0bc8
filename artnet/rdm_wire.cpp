// SPDX-License-Identifier: MIT
#include "artnet/rdm_wire.h"

#include <algorithm>

namespace veltrane::artnet {

// Reads and writes the Art-Net packets that carry RDM, keeping no state between calls. Each parser
// checks the datagram's length before it reads a field and fills the caller's view only after its
// last test, so a refusal leaves the view as it was. The spans in a view point into the datagram,
// which must outlive them. RDM messages from the network and from a line both go through
// rdm::ParseFrame, whose errors become drop reasons. The builders zero the caller's buffer, write
// header and fields, and return the length to send.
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
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler that
  // checks enum switches can point out a reason added without a name.
  return "unknown";
}

namespace {

// The codec's verdict on a message in the node's words.
RdmDropReason FromFrameError(rdm::FrameError error) {
  switch (error) {
    case rdm::FrameError::kNone:
      return RdmDropReason::kNone;
    case rdm::FrameError::kTooShort:
      return RdmDropReason::kTooShort;
    case rdm::FrameError::kBadStartCode:  // never: the node writes it
    case rdm::FrameError::kBadSubStartCode:
      return RdmDropReason::kBadSubStartCode;
    case rdm::FrameError::kBadMessageLength:
    case rdm::FrameError::kLengthMismatch:
    case rdm::FrameError::kBadPdl:
      return RdmDropReason::kBadLength;
    case rdm::FrameError::kBadChecksum:
      return RdmDropReason::kBadChecksum;
    // An undefined class gets the same reason that ParseArtRdm gives a response class.
    case rdm::FrameError::kBadCommandClass:
      return RdmDropReason::kNotRequest;
  }
  return RdmDropReason::kBadLength;
}

}  // namespace

RdmDropReason ParseTodRequest(std::span<const std::uint8_t> datagram, TodRequestView* view) {
  if (datagram.size() < kTodRequestMinLen) return RdmDropReason::kTooShort;
  if (datagram.size() > kTodRequestMaxLen) return RdmDropReason::kOversize;
  if (datagram[kTodRequestCommand] != kTodFull) return RdmDropReason::kBadCommand;
  const std::size_t count = datagram[kTodRequestAdCount];
  if (count > kTodRequestMaxAddresses) return RdmDropReason::kBadLength;
  // A count of 3 needs 27 bytes, so 26 are too short. Bytes beyond the counted addresses are
  // ignored.
  if (datagram.size() < kTodRequestAddress + count) return RdmDropReason::kTooShort;
  view->net = datagram[kTodRequestNet];
  // A count of 0 passes with an empty span; the node then finds no matching port and drops the
  // request as kNoPort.
  view->addresses = datagram.subspan(kTodRequestAddress, count);
  return RdmDropReason::kNone;
}

RdmDropReason ParseTodControl(std::span<const std::uint8_t> datagram, TodControlView* view) {
  // Longer datagrams are taken and the surplus ignored. The command is not judged here:
  // HandleTodControl acts on AtcFlush alone.
  if (datagram.size() < kTodControlLen) return RdmDropReason::kTooShort;
  view->net = datagram[kTodControlNet];
  view->command = datagram[kTodControlCommand];
  view->address = datagram[kTodControlAddress];
  return RdmDropReason::kNone;
}

RdmDropReason ParseArtRdm(std::span<const std::uint8_t> datagram, ArtRdmView* view) {
  if (datagram.size() < kArtRdmMinLen) return RdmDropReason::kTooShort;
  // Bounds the copy below: 280 bytes less the 24 before the message leave 256, which with the
  // START Code make kMaxFrame, 257.
  if (datagram.size() > kArtRdmMaxLen) return RdmDropReason::kOversize;
  if (datagram[kArtRdmRdmVer] != kRdmVer) return RdmDropReason::kBadRdmVer;
  if (datagram[kArtRdmCommand] != kArProcess) return RdmDropReason::kBadCommand;
  // The message as the line will carry it, START Code first, for the codec.
  const auto message = datagram.subspan(kArtRdmPacket);
  rdm::FrameBuffer frame{};
  frame[rdm::kStartCodeAt] = rdm::kStartCode;
  std::copy(message.begin(), message.end(), frame.begin() + rdm::kSubStartCodeAt);
  const rdm::ParsedFrame parsed = rdm::ParseFrame({frame.data(), message.size() + 1});
  if (parsed.error != rdm::FrameError::kNone) return FromFrameError(parsed.error);
  const rdm::CommandClass command_class = parsed.message.command_class;
  // Art-Net carries no discovery: the node runs it on its own lines, and a
  // DISC_UNIQUE_BRANCH passed through would collide every fixture at once.
  if (command_class == rdm::CommandClass::kDiscovery) return RdmDropReason::kDiscovery;
  if (rdm::IsResponse(command_class)) return RdmDropReason::kNotRequest;
  view->net = datagram[kArtRdmNet];
  view->address = datagram[kArtRdmAddress];
  view->command_class = command_class;
  // The view must refer to the datagram, not to the local frame, which is gone on return.
  view->message = message;
  return RdmDropReason::kNone;
}

RdmDropReason CheckRdmResponse(std::span<const std::uint8_t> frame) {
  const rdm::ParsedFrame parsed = rdm::ParseFrame(frame);
  if (parsed.error != rdm::FrameError::kNone) return RdmDropReason::kBadResponse;
  const rdm::CommandClass cc = parsed.message.command_class;
  // Stricter than "not a request": a discovery response is refused too, since discovery results
  // come through OnDiscoveryDone.
  if (cc != rdm::CommandClass::kGetResponse && cc != rdm::CommandClass::kSetResponse) {
    return RdmDropReason::kBadResponse;
  }
  return RdmDropReason::kNone;
}

namespace {

void WriteHeader(RdmOpCode op, std::span<std::uint8_t> out) {
  std::copy(kArtNetId.begin(), kArtNetId.end(), out.begin() + kIdOffset);
  // The OpCode goes low byte first, so 0x8100 is sent as 00 81, while the UID total in ArtTodData
  // goes high byte first.
  WriteU16Le(out, kOpCodeOffset, static_cast<std::uint16_t>(op));
  out[kProtVerHiOffset] = 0;
  out[kProtVerLoOffset] = kProtVer;
}

}  // namespace

std::size_t BuildArtTodData(int port, std::uint8_t net, std::uint8_t address,
                            std::uint16_t uid_total, std::uint8_t block,
                            std::span<const rdm::Uid> uids, ArtTodDataBytes& out) {
  // UIDs beyond 200 are left out without notice, so the caller must split the table: SendTod sends
  // 450 as blocks of 200, 200 and 50.
  const std::size_t count = std::min(uids.size(), kTodMaxUidsPerPacket);
  const std::size_t length = kTodDataTod + count * rdm::kUidSize;
  out.fill(0);
  WriteHeader(RdmOpCode::kTodData, out);
  out[kTodDataRdmVer] = kRdmVer;
  out[kTodDataPort] = static_cast<std::uint8_t>(port);
  out[kTodDataBindIndex] = kRootBindIndex;
  out[kTodDataNet] = net;
  out[kTodDataCommandResponse] = kTodDataFull;
  out[kTodDataAddress] = address;
  // The size of the whole table, the same in each of its blocks; this block's own share is in
  // UidCount.
  WriteU16Be(out, kTodDataUidTotal, uid_total);
  out[kTodDataBlockCount] = block;
  out[kTodDataUidCount] = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    const rdm::UidBytes bytes = rdm::ToBytes(uids[i]);
    std::copy(bytes.begin(), bytes.end(), out.begin() + kTodDataTod + i * rdm::kUidSize);
  }
  return length;
}

std::size_t BuildArtRdm(std::uint8_t net, std::uint8_t address, std::span<const std::uint8_t> frame,
                        ArtRdmBytes& out) {
  // Tested before the buffer is touched; EndTransaction sends nothing on 0.
  if (frame.size() < rdm::kMinFrame || frame.size() > rdm::kMaxFrame) return 0;
  out.fill(0);
  WriteHeader(RdmOpCode::kRdm, out);
  out[kArtRdmRdmVer] = kRdmVer;
  out[kArtRdmNet] = net;
  out[kArtRdmCommand] = kArProcess;
  out[kArtRdmAddress] = address;
  const auto message = frame.subspan(rdm::kSubStartCodeAt);
  std::copy(message.begin(), message.end(), out.begin() + kArtRdmPacket);
  // A 257-byte frame loses its START Code and gives 24 + 256 = 280 bytes, exactly the buffer's
  // size.
  return kArtRdmPacket + message.size();
}

}  // namespace veltrane::artnet
