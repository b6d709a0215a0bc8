// SPDX-License-Identifier: MIT
// The sACN (ANSI E1.31) packets this node reads and writes, byte by byte:
// named offsets and constants, the byte-order helpers, the parser and the
// builders. Every offset is named once here; the parser and the builders use
// only these names.
//
// A packet is three layers: the root layer (ACN's preamble, identifier and
// the sender's CID), a framing layer (data, synchronization or universe
// discovery) and the layer that carries the payload (DMP's property values:
// a start code and up to 512 slots; or a list of universes). Each layer
// starts with 16 bits of flags (0x7, the high nibble) and length (the low 12
// bits: the bytes from the layer's start to the end of the packet).
//
// Receiving: ParseDatagram(bytes, &packet) checks every layer and either
// fills `packet` with views into `bytes` (no copy, nothing allocated; valid
// while the bytes are) and returns DropReason::kNone, or returns why the
// datagram is no sACN packet the node can read. It decides nothing else:
// what a packet means to a port (sequence, preview, sources) is the
// Receiver's (receiver.h).
//
// Sending: BuildDataPacket and BuildDiscoveryPacket write every byte of a
// fixed array from zeros and return the packet's length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "dmx/frames.h"
#include "dmx/priority.h"

namespace veltrane::sacn {

inline constexpr std::uint16_t kSacnPort = 5568;  // UDP, both directions

// A source's CID: a UUID it makes once and keeps, sent as its 16 bytes.
using Cid = std::array<std::uint8_t, 16>;

// --- Universes and their multicast groups ------------------------------------
inline constexpr std::uint16_t kUniverseFirst = 1;
inline constexpr std::uint16_t kUniverseLast = 63999;
inline constexpr std::uint16_t kDiscoveryUniverse = 64214;  // universe discovery's own

// 239.255.hi.lo, first octet in the high byte: where `universe`'s data goes.
constexpr std::uint32_t MulticastAddress(std::uint16_t universe) {
  return 0xEFFF0000U | universe;
}

// --- Root layer --------------------------------------------------------------
inline constexpr std::size_t kPreambleSize = 0;    // 16 bits: 0x0010
inline constexpr std::size_t kPostambleSize = 2;   // 16 bits: 0x0000
inline constexpr std::size_t kPacketId = 4;        // 12 bytes
inline constexpr std::size_t kRootFlagsLength = 16;
inline constexpr std::size_t kRootVector = 18;     // 32 bits
inline constexpr std::size_t kCid = 22;            // 16 bytes
inline constexpr std::size_t kRootLayerEnd = 38;   // the framing layer starts here

inline constexpr std::uint16_t kPreambleSizeValue = 0x0010;
inline constexpr std::uint16_t kPostambleSizeValue = 0x0000;
inline constexpr std::array<std::uint8_t, 12> kAcnPacketId = {'A', 'S', 'C', '-', 'E', '1',
                                                              '.', '1', '7', 0,   0,   0};
inline constexpr std::uint8_t kFlags = 0x7;  // the high nibble of every layer's flags and length
inline constexpr std::uint32_t kVectorRootData = 0x00000004;      // VECTOR_ROOT_E131_DATA
inline constexpr std::uint32_t kVectorRootExtended = 0x00000008;  // VECTOR_ROOT_E131_EXTENDED

// --- Framing layer of a data packet (root vector kVectorRootData) ------------
inline constexpr std::size_t kFramingFlagsLength = 38;
inline constexpr std::size_t kFramingVector = 40;  // 32 bits
inline constexpr std::size_t kSourceName = 44;     // 64 bytes, UTF-8, NUL-terminated
inline constexpr std::size_t kPriority = 108;
inline constexpr std::size_t kSyncAddress = 109;  // 16 bits
inline constexpr std::size_t kSequence = 111;
inline constexpr std::size_t kOptions = 112;
inline constexpr std::size_t kUniverse = 113;  // 16 bits
inline constexpr std::size_t kSourceNameLen = 64;

inline constexpr std::uint32_t kVectorDataPacket = 0x00000002;  // VECTOR_E131_DATA_PACKET
inline constexpr std::uint8_t kPriorityMax = dmx::kMaxPriority;
inline constexpr std::uint8_t kPriorityDefault = dmx::kDefaultPriority;
inline constexpr std::uint8_t kOptionPreviewData = 0x80;
inline constexpr std::uint8_t kOptionStreamTerminated = 0x40;
inline constexpr std::uint8_t kOptionForceSynchronization = 0x20;

// --- DMP layer of a data packet ----------------------------------------------
inline constexpr std::size_t kDmpFlagsLength = 115;
inline constexpr std::size_t kDmpVector = 117;
inline constexpr std::size_t kAddressDataType = 118;
inline constexpr std::size_t kFirstPropertyAddress = 119;  // 16 bits
inline constexpr std::size_t kAddressIncrement = 121;      // 16 bits
inline constexpr std::size_t kPropertyValueCount = 123;    // 16 bits: the start code and the slots
inline constexpr std::size_t kStartCode = 125;
inline constexpr std::size_t kSlots = 126;  // slot 1 (channel 1) first

inline constexpr std::uint8_t kVectorDmpSetProperty = 0x02;
inline constexpr std::uint8_t kAddressDataTypeValue = 0xA1;
inline constexpr std::uint16_t kFirstPropertyAddressValue = 0x0000;
inline constexpr std::uint16_t kAddressIncrementValue = 0x0001;
inline constexpr std::uint8_t kStartCodeLevels = 0x00;              // DMX512 levels
inline constexpr std::uint8_t kStartCodeChannelPriorities = 0xDD;  // a priority per channel

inline constexpr std::size_t kDataPacketMinLen = kSlots;                         // no slot
inline constexpr std::size_t kDataPacketMaxLen = kSlots + dmx::kDmxChannels;  // 638

// --- Extended packets (root vector kVectorRootExtended) ----------------------
inline constexpr std::uint32_t kVectorExtendedSynchronization = 0x00000001;
inline constexpr std::uint32_t kVectorExtendedDiscovery = 0x00000002;

// Synchronization: the framing layer is the whole packet.
inline constexpr std::size_t kSyncSequence = 44;
inline constexpr std::size_t kSyncSyncAddress = 45;  // 16 bits
inline constexpr std::size_t kSyncReserved = 47;     // 16 bits, not looked at
inline constexpr std::size_t kSyncPacketLen = 49;

// Universe discovery: framing layer, then the universe discovery layer.
inline constexpr std::size_t kDiscoverySourceName = 44;  // 64 bytes
inline constexpr std::size_t kDiscoveryReserved = 108;   // 32 bits, not looked at
inline constexpr std::size_t kDiscoveryFlagsLength = 112;
inline constexpr std::size_t kDiscoveryVector = 114;  // 32 bits
inline constexpr std::size_t kDiscoveryPage = 118;
inline constexpr std::size_t kDiscoveryLastPage = 119;
inline constexpr std::size_t kDiscoveryList = 120;  // 16 bits per universe, ascending

inline constexpr std::uint32_t kVectorDiscoveryUniverseList = 0x00000001;
inline constexpr std::size_t kDiscoveryUniversesPerPage = 512;
inline constexpr std::size_t kDiscoveryPacketMinLen = kDiscoveryList;  // an empty list
inline constexpr std::size_t kDiscoveryPacketMaxLen =
    kDiscoveryList + 2 * kDiscoveryUniversesPerPage;  // 1144

// --- Byte order (network order throughout) -----------------------------------
inline std::uint16_t ReadU16Be(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t ReadU32Be(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
inline void WriteU16Be(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}
inline void WriteU32Be(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v & 0xFF);
}

// Why a received datagram was not taken: first the parser's reasons, layer
// by layer in the order it tests them, then the Receiver's. kNone: taken (a
// data packet merged or a source's end heard; a synchronization or
// discovery packet read and, as the node uses neither, left at that).
enum class DropReason : std::uint8_t {
  kNone,
  // Root layer.
  kTooShort,            // shorter than the smallest packet of its kind
  kBadPreambleSize,     // not 0x0010
  kBadPostambleSize,    // not 0
  kBadPacketId,         // not "ASC-E1.17" and three zero bytes
  kBadRootFlags,        // flags not 0x7
  kBadRootLength,       // length not the datagram's bytes from offset 16
  kUnknownRootVector,   // neither data (4) nor extended (8)
  // Framing layer.
  kBadFramingFlags,
  kBadFramingLength,
  kUnknownFramingVector,  // data: not 2; extended: neither 1 nor 2
  kBadPriority,           // above 200
  kBadSyncAddress,        // above 63999
  kBadUniverse,           // not 1..63999
  // DMP layer.
  kBadDmpFlags,
  kBadDmpLength,
  kBadDmpVector,          // not 0x02
  kBadAddressDataType,    // not 0xA1
  kBadFirstAddress,       // not 0
  kBadAddressIncrement,   // not 1
  kBadValueCount,         // not 1..513, or not what the datagram holds
  // Universe discovery layer.
  kBadDiscoveryFlags,
  kBadDiscoveryLength,
  kBadDiscoveryVector,    // not 1
  kBadDiscoveryPage,      // page after the last page
  kBadDiscoveryList,      // odd length, over 512 universes, not ascending or out of range
  // The Receiver's (receiver.h).
  kUnknownStartCode,      // neither levels (0) nor per-channel priorities (0xDD)
  kPreview,               // Preview_Data: for visualisers, never output
  kOutOfSequence,         // within the discard window behind the source's last
  kNoPort,                // a universe no port listens to
  kSourceLimit,           // a new source while the port holds its limit
  kUnknownSourceEnded,    // Stream_Terminated from a source the port does not hold
};

inline constexpr std::size_t kDropReasonCount =
    static_cast<std::size_t>(DropReason::kUnknownSourceEnded) + 1;  // keep on the last reason

// A few words for the operator's log and the counters ("too short", "bad
// root length"); "" for kNone.
std::string_view DropReasonName(DropReason reason);

enum class PacketKind : std::uint8_t { kData, kSync, kDiscovery };

// A data packet's fields as sent, and views of its name and slots.
struct DataPacket {
  std::span<const std::uint8_t> source_name;  // 64 bytes as sent; SourceNameText() reads it
  std::uint8_t priority = 0;                  // 0..200
  std::uint16_t sync_address = 0;             // 0: not synchronized
  std::uint8_t sequence = 0;
  std::uint8_t options = 0;
  std::uint16_t universe = 0;  // 1..63999
  std::uint8_t start_code = 0;
  std::span<const std::uint8_t> slots;  // 0..512, slot 1 first

  bool preview() const { return (options & kOptionPreviewData) != 0; }
  bool stream_terminated() const { return (options & kOptionStreamTerminated) != 0; }
  bool force_synchronization() const { return (options & kOptionForceSynchronization) != 0; }
};

struct SyncPacket {
  std::uint8_t sequence = 0;
  std::uint16_t sync_address = 0;
};

struct DiscoveryPacket {
  std::span<const std::uint8_t> source_name;  // 64 bytes as sent
  std::uint8_t page = 0;
  std::uint8_t last_page = 0;
  std::span<const std::uint8_t> list;  // 2 bytes per universe, high byte first

  std::size_t universe_count() const { return list.size() / 2; }
  std::uint16_t universe(std::size_t i) const { return ReadU16Be(list, 2 * i); }
};

// One parsed packet: its kind, the sender's CID and the fields of its kind
// (the others stay as they were).
struct Packet {
  PacketKind kind = PacketKind::kData;
  Cid cid{};
  DataPacket data;
  SyncPacket sync;
  DiscoveryPacket discovery;
};

// Checks every layer of `datagram`, in order, and fills `out` when it is a
// packet the node can read (kNone); otherwise returns the first fault found
// and `out` holds nothing meaningful.
DropReason ParseDatagram(std::span<const std::uint8_t> datagram, Packet* out);

// A 64-byte source name as text: up to its first NUL, or all 64 bytes when
// it has none. A view of the same bytes.
std::string_view SourceNameText(std::span<const std::uint8_t> name);

// What a data packet says beyond its slots.
struct DataPacketFields {
  Cid cid{};
  std::string_view source_name;  // its first 63 bytes are sent; the rest of the 64 are NUL
  std::uint8_t priority = kPriorityDefault;  // sent as given: the caller keeps it in 0..200
  std::uint16_t sync_address = 0;
  std::uint8_t sequence = 0;
  std::uint8_t options = 0;
  std::uint16_t universe = kUniverseFirst;
  std::uint8_t start_code = kStartCodeLevels;
};

using DataPacketBytes = std::array<std::uint8_t, kDataPacketMaxLen>;

// Writes every byte of `out` from zeros: the packet with the first 512 of
// `slots`; returns its length (126 + the slots: 638 for a whole universe).
std::size_t BuildDataPacket(const DataPacketFields& fields, std::span<const std::uint8_t> slots,
                            DataPacketBytes& out);

struct DiscoveryPacketFields {
  Cid cid{};
  std::string_view source_name;  // as in a data packet
  std::uint8_t page = 0;
  std::uint8_t last_page = 0;
  std::span<const std::uint16_t> universes;  // this page's, ascending; the first 512 are sent
};

using DiscoveryPacketBytes = std::array<std::uint8_t, kDiscoveryPacketMaxLen>;

// Writes every byte of `out` from zeros; returns the packet's length
// (120 + 2 per universe).
std::size_t BuildDiscoveryPacket(const DiscoveryPacketFields& fields, DiscoveryPacketBytes& out);

}  // namespace veltrane::sacn
