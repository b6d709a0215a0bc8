// SPDX-License-Identifier: MIT
#include "rdm/wire.h"

#include <algorithm>

namespace veltrane::rdm {

std::string_view FrameErrorName(FrameError e) {
  switch (e) {
    case FrameError::kNone:
      return "none";
    case FrameError::kTooShort:
      return "too short";
    case FrameError::kBadStartCode:
      return "bad start code";
    case FrameError::kBadSubStartCode:
      return "bad sub-start code";
    case FrameError::kBadMessageLength:
      return "bad message length";
    case FrameError::kLengthMismatch:
      return "message length does not match the frame";
    case FrameError::kBadPdl:
      return "bad parameter data length";
    case FrameError::kBadChecksum:
      return "bad checksum";
    case FrameError::kBadCommandClass:
      return "bad command class";
  }
  return "unknown";
}

// Sums in 32 bits and keeps the low 16. A full 255-byte message adds up to at most 255 * 255 =
// 65025, so the mask matters only for longer spans; an empty span gives 0.
std::uint16_t Checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}

namespace {

// The cast is defined for any byte because the enum has a fixed underlying type; a value outside
// the enumerators falls past the switch to false.
bool KnownCommandClass(std::uint8_t cc) {
  switch (static_cast<CommandClass>(cc)) {
    case CommandClass::kDiscovery:
    case CommandClass::kDiscoveryResponse:
    case CommandClass::kGet:
    case CommandClass::kGetResponse:
    case CommandClass::kSet:
    case CommandClass::kSetResponse:
      return true;
  }
  return false;
}

}  // namespace

// The size check has to come first: with 26 bytes present, the fixed offsets up to 23 can be read
// without further tests. The first failed check returns, with the message left at its defaults.
ParsedFrame ParseFrame(std::span<const std::uint8_t> f) {
  ParsedFrame out;
  auto fail = [&](FrameError e) {
    out.error = e;
    return out;
  };
  if (f.size() < kMinFrame) return fail(FrameError::kTooShort);
  if (f[kStartCodeAt] != kStartCode) return fail(FrameError::kBadStartCode);
  if (f[kSubStartCodeAt] != kSubStartCode) return fail(FrameError::kBadSubStartCode);
  const std::size_t length = f[kMessageLengthAt];
  if (length < kHeaderSize) return fail(FrameError::kBadMessageLength);
  // Equality, so trailing bytes are refused too, and the checksum read at length and length + 1
  // stays inside the frame. With 4 data bytes: length 28, frame 30, checksum at 28 and 29.
  if (length + kChecksumSize != f.size()) return fail(FrameError::kLengthMismatch);
  const std::size_t pdl = f[kPdlAt];
  // length is at least 24 here, so the subtraction cannot wrap; as length came from one byte, pdl
  // is also held to 255 - 24 = 231.
  if (pdl != length - kHeaderSize) return fail(FrameError::kBadPdl);
  if (Checksum(f.first(length)) != ReadU16Be(f, length)) return fail(FrameError::kBadChecksum);
  if (!KnownCommandClass(f[kCommandClassAt])) return fail(FrameError::kBadCommandClass);

  Message& m = out.message;
  m.destination = UidFromBytes(f.subspan(kDestinationAt));
  m.source = UidFromBytes(f.subspan(kSourceAt));
  m.transaction = f[kTransactionAt];
  m.port_or_response = f[kPortOrResponseTypeAt];
  m.message_count = f[kMessageCountAt];
  m.sub_device = ReadU16Be(f, kSubDeviceAt);
  m.command_class = static_cast<CommandClass>(f[kCommandClassAt]);
  m.pid = ReadU16Be(f, kPidAt);
  m.data = f.subspan(kDataAt, pdl);
  return out;
}

std::size_t BuildFrame(const Message& m, FrameBuffer& out) {
  // Tested before anything is written, so a refused message leaves the buffer as it was. The limit
  // also keeps length within its one byte.
  if (m.data.size() > kMaxPdl) return 0;
  out.fill(0);
  const std::size_t length = kHeaderSize + m.data.size();
  out[kStartCodeAt] = kStartCode;
  out[kSubStartCodeAt] = kSubStartCode;
  out[kMessageLengthAt] = static_cast<std::uint8_t>(length);
  const UidBytes dst = ToBytes(m.destination);
  const UidBytes src = ToBytes(m.source);
  std::copy(dst.begin(), dst.end(), out.begin() + kDestinationAt);
  std::copy(src.begin(), src.end(), out.begin() + kSourceAt);
  out[kTransactionAt] = m.transaction;
  out[kPortOrResponseTypeAt] = m.port_or_response;
  out[kMessageCountAt] = m.message_count;
  WriteU16Be(out, kSubDeviceAt, m.sub_device);
  out[kCommandClassAt] = static_cast<std::uint8_t>(m.command_class);
  WriteU16Be(out, kPidAt, m.pid);
  out[kPdlAt] = static_cast<std::uint8_t>(m.data.size());
  std::copy(m.data.begin(), m.data.end(), out.begin() + kDataAt);
  // Has to come last: the sum covers the bytes written above, and length doubles as the checksum's
  // offset.
  WriteU16Be(out, length, Checksum(std::span<const std::uint8_t>(out.data(), length)));
  return length + kChecksumSize;
}

Message ResponseFor(const Message& request, const Uid& self, ResponseType type,
                    std::span<const std::uint8_t> data) {
  Message r;
  r.destination = request.source;
  r.source = self;
  r.transaction = request.transaction;
  r.port_or_response = static_cast<std::uint8_t>(type);
  r.message_count = 0;
  r.sub_device = request.sub_device;
  // Sets the low bit: kGet 0x20 becomes kGetResponse 0x21, and a class that is already a response
  // stays the same.
  r.command_class = ResponseTo(request.command_class);
  r.pid = request.pid;
  r.data = data;
  return r;
}

}  // namespace veltrane::rdm
