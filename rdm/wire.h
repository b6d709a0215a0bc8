// SPDX-License-Identifier: MIT
// The RDM message format (E1.20 6.2) and its 16-bit additive checksum
// (E1.20 6.2.11): parse into a view or a reason, build every byte.
//
//   offset  field
//   0       START Code 0xCC (SC_RDM)
//   1       Sub-START Code 0x01 (SC_SUB_MESSAGE)
//   2       Message Length: bytes from the START Code to the end of the
//           parameter data, checksum excluded (24 + PDL)
//   3-8     Destination UID
//   9-14    Source UID
//   15      Transaction Number
//   16      Port ID (requests) / Response Type (responses)
//   17      Message Count
//   18-19   Sub-Device
//   20      Command Class
//   21-22   Parameter ID
//   23      Parameter Data Length (0..231)
//   24..    Parameter Data
//   then    Checksum, the sum of every byte before it, high byte first
//
// Pure code: no allocation, no I/O. ParseFrame decides nothing beyond the
// format; what a message asks is the responder's or the controller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rdm/uid.h"

namespace veltrane::rdm {

inline constexpr std::uint8_t kStartCode = 0xCC;     // SC_RDM
inline constexpr std::uint8_t kSubStartCode = 0x01;  // SC_SUB_MESSAGE

inline constexpr std::size_t kStartCodeAt = 0;
inline constexpr std::size_t kSubStartCodeAt = 1;
inline constexpr std::size_t kMessageLengthAt = 2;
inline constexpr std::size_t kDestinationAt = 3;
inline constexpr std::size_t kSourceAt = 9;
inline constexpr std::size_t kTransactionAt = 15;
inline constexpr std::size_t kPortOrResponseTypeAt = 16;
inline constexpr std::size_t kMessageCountAt = 17;
inline constexpr std::size_t kSubDeviceAt = 18;
inline constexpr std::size_t kCommandClassAt = 20;
inline constexpr std::size_t kPidAt = 21;
inline constexpr std::size_t kPdlAt = 23;
inline constexpr std::size_t kDataAt = 24;

inline constexpr std::size_t kHeaderSize = 24;  // the smallest message length
inline constexpr std::size_t kMaxPdl = 231;     // E1.20 6.2.3: 255 - 24
inline constexpr std::size_t kChecksumSize = 2;
inline constexpr std::size_t kMinFrame = kHeaderSize + kChecksumSize;            // 26
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxPdl + kChecksumSize;  // 257

// Command classes (E1.20 6.2.10).
enum class CommandClass : std::uint8_t {
  kDiscovery = 0x10,
  kDiscoveryResponse = 0x11,
  kGet = 0x20,
  kGetResponse = 0x21,
  kSet = 0x30,
  kSetResponse = 0x31,
};
constexpr bool IsResponse(CommandClass cc) {
  return (static_cast<std::uint8_t>(cc) & 0x01) != 0;
}
constexpr CommandClass ResponseTo(CommandClass cc) {
  return static_cast<CommandClass>(static_cast<std::uint8_t>(cc) | 0x01);
}

// Response types (E1.20 6.2.8.2).
enum class ResponseType : std::uint8_t {
  kAck = 0x00,
  kAckTimer = 0x01,
  kNackReason = 0x02,
  kAckOverflow = 0x03,
};

// NACK reason codes (E1.20 6.3.1, Table 6-5).
enum class NackReason : std::uint16_t {
  kUnknownPid = 0x0000,
  kFormatError = 0x0001,
  kHardwareFault = 0x0002,
  kProxyReject = 0x0003,
  kWriteProtect = 0x0004,
  kUnsupportedCommandClass = 0x0005,
  kDataOutOfRange = 0x0006,
  kBufferFull = 0x0007,
  kPacketSizeUnsupported = 0x0008,
  kSubDeviceOutOfRange = 0x0009,
};

// Parameter IDs this system uses (E1.20 Table A-3).
namespace pid {
inline constexpr std::uint16_t kDiscUniqueBranch = 0x0001;
inline constexpr std::uint16_t kDiscMute = 0x0002;
inline constexpr std::uint16_t kDiscUnMute = 0x0003;
inline constexpr std::uint16_t kSupportedParameters = 0x0050;
inline constexpr std::uint16_t kDeviceInfo = 0x0060;
inline constexpr std::uint16_t kDeviceModelDescription = 0x0080;
inline constexpr std::uint16_t kManufacturerLabel = 0x0081;
inline constexpr std::uint16_t kDeviceLabel = 0x0082;
inline constexpr std::uint16_t kSoftwareVersionLabel = 0x00C0;
inline constexpr std::uint16_t kDmxStartAddress = 0x00F0;
inline constexpr std::uint16_t kIdentifyDevice = 0x1000;
}  // namespace pid

inline constexpr std::uint16_t kRootDevice = 0x0000;
inline constexpr std::uint16_t kAllSubDevices = 0xFFFF;  // SUB_DEVICE_ALL_CALL (E1.20 6.2.9)

// Why a frame was refused, in the order ParseFrame checks.
enum class FrameError : std::uint8_t {
  kNone,
  kTooShort,          // fewer than 26 bytes
  kBadStartCode,      // byte 0 not 0xCC
  kBadSubStartCode,   // byte 1 not 0x01
  kBadMessageLength,  // below 24
  kLengthMismatch,    // message length + 2 is not the frame's size
  kBadPdl,            // parameter data length not message length - 24
  kBadChecksum,
  kBadCommandClass,  // not one of the six
};
std::string_view FrameErrorName(FrameError e);

// One message. `data` points into the parsed bytes, or at what the builder
// is given; it lives no longer than they do.
struct Message {
  Uid destination;
  Uid source;
  std::uint8_t transaction = 0;
  std::uint8_t port_or_response = 0;  // Port ID (requests) or Response Type (responses)
  std::uint8_t message_count = 0;
  std::uint16_t sub_device = kRootDevice;
  CommandClass command_class = CommandClass::kGet;
  std::uint16_t pid = 0;
  std::span<const std::uint8_t> data;

  ResponseType response_type() const { return static_cast<ResponseType>(port_or_response); }
};

struct ParsedFrame {
  FrameError error = FrameError::kNone;
  Message message;  // valid when error is kNone
};

// E1.20 6.2.11: the arithmetic sum of every byte from the START Code to the
// end of the parameter data, modulo 0x10000.
std::uint16_t Checksum(std::span<const std::uint8_t> bytes);

// The whole frame, START Code through checksum, nothing after it.
ParsedFrame ParseFrame(std::span<const std::uint8_t> frame);

using FrameBuffer = std::array<std::uint8_t, kMaxFrame>;
// Writes the frame of `m` into `out` from zeros and returns its size, or 0
// when the parameter data is longer than 231 bytes.
std::size_t BuildFrame(const Message& m, FrameBuffer& out);

// A response to `request` from `self`, every field but the data and the
// response type taken from the request as E1.20 6.2.8 asks (transaction
// number and sub-device echoed, destination the request's source, message
// count 0).
Message ResponseFor(const Message& request, const Uid& self, ResponseType type,
                    std::span<const std::uint8_t> data);

inline std::uint16_t ReadU16Be(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t ReadU32Be(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}
inline void WriteU16Be(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}
inline void WriteU32Be(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  WriteU16Be(b, at, static_cast<std::uint16_t>(v >> 16));
  WriteU16Be(b, at + 2, static_cast<std::uint16_t>(v & 0xFFFF));
}

}  // namespace veltrane::rdm
