// SPDX-License-Identifier: MIT
#include "sacn/wire.h"

#include <algorithm>
#include <cstring>

namespace veltrane::sacn {
namespace {

// Translates between sACN datagrams and structs, in both directions. ParseDatagram checks the
// parts common to all packets, picks the kind from the root and framing vectors, and hands over to
// ParseData, ParseSync or ParseDiscovery; the first check that fails decides the DropReason. The
// builders work the other way: they zero the buffer, write the layers at fixed offsets and return
// the length to send. Each layer's length runs from its own flags field to the end of the packet,
// which TestFlagsLength checks and WriteFlagsLength writes.
constexpr std::size_t kLengthMask = 0x0FFF;

// A layer's flags and length at `at`: the flags must be 0x7 and the length
// the bytes from `at` to the end of the datagram (nothing after the packet,
// nothing missing). The flags' reason, the length's, or kNone.
DropReason TestFlagsLength(std::span<const std::uint8_t> d, std::size_t at, DropReason bad_flags,
                           DropReason bad_length) {
  // The top 4 bits are the flags and the low 12 the length. With 622 bytes from `at` to the end,
  // the word must be 0x726E, as 622 is 0x26E.
  const std::uint16_t v = ReadU16Be(d, at);
  if ((v >> 12) != kFlags) return bad_flags;
  // `at` must lie within the datagram, or the subtraction would wrap; the callers test the size
  // first.
  if ((v & kLengthMask) != d.size() - at) return bad_length;
  return DropReason::kNone;
}

void WriteFlagsLength(std::span<std::uint8_t> b, std::size_t at, std::size_t total) {
  // `total` is the whole packet's length, so it must be known before any layer is written.
  WriteU16Be(b, at, static_cast<std::uint16_t>(kFlags << 12 | ((total - at) & kLengthMask)));
}

void WriteSourceName(std::span<std::uint8_t> b, std::size_t at, std::string_view name) {
  // The last of the 64 bytes stays NUL: the name is always terminated.
  const std::size_t n = std::min(name.size(), kSourceNameLen - 1);
  // Writes no padding or terminator: the bytes after the name are zero because the builders fill
  // the buffer first.
  std::memcpy(b.data() + at, name.data(), n);
}

DropReason ParseData(std::span<const std::uint8_t> d, DataPacket& out) {
  // Makes the fixed-offset reads below stay inside the datagram.
  if (d.size() < kDataPacketMinLen) return DropReason::kTooShort;
  // source_name, and slots further down, are views into `d`, so they are valid just as long as the
  // datagram's buffer.
  out.source_name = d.subspan(kSourceName, kSourceNameLen);
  out.priority = d[kPriority];
  // Fields are stored before they are tested, so after a refusal `out` is partly filled and must
  // not be used.
  if (out.priority > kPriorityMax) return DropReason::kBadPriority;
  out.sync_address = ReadU16Be(d, kSyncAddress);
  // 0 passes, which in E1.31 means that the data waits for no synchronization packet.
  if (out.sync_address > kUniverseLast) return DropReason::kBadSyncAddress;
  out.sequence = d[kSequence];
  out.options = d[kOptions];
  out.universe = ReadU16Be(d, kUniverse);
  if (out.universe < kUniverseFirst || out.universe > kUniverseLast) {
    return DropReason::kBadUniverse;
  }
  if (const DropReason r = TestFlagsLength(d, kDmpFlagsLength, DropReason::kBadDmpFlags,
                                           DropReason::kBadDmpLength);
      r != DropReason::kNone) {
    return r;
  }
  if (d[kDmpVector] != kVectorDmpSetProperty) return DropReason::kBadDmpVector;
  if (d[kAddressDataType] != kAddressDataTypeValue) return DropReason::kBadAddressDataType;
  if (ReadU16Be(d, kFirstPropertyAddress) != kFirstPropertyAddressValue) {
    return DropReason::kBadFirstAddress;
  }
  if (ReadU16Be(d, kAddressIncrement) != kAddressIncrementValue) {
    return DropReason::kBadAddressIncrement;
  }
  const std::uint16_t count = ReadU16Be(d, kPropertyValueCount);
  // The count includes the start code, so 512 slots give 513, and it must match the bytes really
  // there from the start code on. Refusing 0 also keeps the count - 1 below from wrapping.
  if (count < 1 || count > dmx::kDmxChannels + 1 || count != d.size() - kStartCode) {
    return DropReason::kBadValueCount;
  }
  out.start_code = d[kStartCode];
  // Empty when the count is 1, a packet with just a start code.
  out.slots = d.subspan(kSlots, count - 1U);
  return DropReason::kNone;
}

DropReason ParseSync(std::span<const std::uint8_t> d, SyncPacket& out) {
  if (d.size() != kSyncPacketLen) {
    // The framing length was found equal to the datagram's: only the size is wrong.
    return d.size() < kSyncPacketLen ? DropReason::kTooShort : DropReason::kBadFramingLength;
  }
  out.sequence = d[kSyncSequence];
  out.sync_address = ReadU16Be(d, kSyncSyncAddress);
  if (out.sync_address > kUniverseLast) return DropReason::kBadSyncAddress;
  return DropReason::kNone;
}

DropReason ParseDiscovery(std::span<const std::uint8_t> d, DiscoveryPacket& out) {
  // Covers the fixed fields up to the list; the list itself may be empty.
  if (d.size() < kDiscoveryPacketMinLen) return DropReason::kTooShort;
  out.source_name = d.subspan(kDiscoverySourceName, kSourceNameLen);
  if (const DropReason r = TestFlagsLength(d, kDiscoveryFlagsLength,
                                           DropReason::kBadDiscoveryFlags,
                                           DropReason::kBadDiscoveryLength);
      r != DropReason::kNone) {
    return r;
  }
  if (ReadU32Be(d, kDiscoveryVector) != kVectorDiscoveryUniverseList) {
    return DropReason::kBadDiscoveryVector;
  }
  out.page = d[kDiscoveryPage];
  out.last_page = d[kDiscoveryLastPage];
  // Pages count from 0, so a list that fits on one page has page 0 and last page 0.
  if (out.page > out.last_page) return DropReason::kBadDiscoveryPage;
  out.list = d.subspan(kDiscoveryList);
  // Two bytes a universe, so an odd size would end in half an entry; 512 universes take at most
  // 1024 bytes.
  if (out.list.size() % 2 != 0 || out.list.size() > 2 * kDiscoveryUniversesPerPage) {
    return DropReason::kBadDiscoveryList;
  }
  // Starting from 0 makes the first test refuse universe 0 as well.
  std::uint16_t previous = 0;
  for (std::size_t i = 0; i < out.universe_count(); ++i) {
    const std::uint16_t u = out.universe(i);
    // Strictly ascending, so duplicates are refused too: 1, 5, 5 fails at the third entry.
    if (u <= previous || u > kUniverseLast) return DropReason::kBadDiscoveryList;
    previous = u;
  }
  return DropReason::kNone;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run and can be kept without
// copying.
std::string_view DropReasonName(DropReason reason) {
  switch (reason) {
    case DropReason::kNone: return "";
    case DropReason::kTooShort: return "too short";
    case DropReason::kBadPreambleSize: return "bad preamble size";
    case DropReason::kBadPostambleSize: return "bad postamble size";
    case DropReason::kBadPacketId: return "not ACN";
    case DropReason::kBadRootFlags: return "bad root layer flags";
    case DropReason::kBadRootLength: return "bad root layer length";
    case DropReason::kUnknownRootVector: return "unknown root vector";
    case DropReason::kBadFramingFlags: return "bad framing layer flags";
    case DropReason::kBadFramingLength: return "bad framing layer length";
    case DropReason::kUnknownFramingVector: return "unknown framing vector";
    case DropReason::kBadPriority: return "priority above 200";
    case DropReason::kBadSyncAddress: return "bad synchronization address";
    case DropReason::kBadUniverse: return "universe out of range";
    case DropReason::kBadDmpFlags: return "bad DMP layer flags";
    case DropReason::kBadDmpLength: return "bad DMP layer length";
    case DropReason::kBadDmpVector: return "bad DMP vector";
    case DropReason::kBadAddressDataType: return "bad address and data type";
    case DropReason::kBadFirstAddress: return "bad first property address";
    case DropReason::kBadAddressIncrement: return "bad address increment";
    case DropReason::kBadValueCount: return "bad property value count";
    case DropReason::kBadDiscoveryFlags: return "bad discovery layer flags";
    case DropReason::kBadDiscoveryLength: return "bad discovery layer length";
    case DropReason::kBadDiscoveryVector: return "bad discovery vector";
    case DropReason::kBadDiscoveryPage: return "discovery page after the last";
    case DropReason::kBadDiscoveryList: return "bad discovery list";
    // The parsers in this file return none of the reasons from here on; a packet given one of them
    // can be well formed.
    case DropReason::kUnknownStartCode: return "other start code";
    case DropReason::kPreview: return "preview data";
    case DropReason::kOutOfSequence: return "out of sequence";
    case DropReason::kNoPort: return "for a universe of no port";
    case DropReason::kSourceLimit: return "past the source limit";
    case DropReason::kUnknownSourceEnded: return "end of a source not held";
  }
  // Reached when the value is no enumerator, such as a number cast to DropReason.
  return "";
}

// Returns kNone when `out` holds a whole packet, and otherwise the first fault found. `out` must
// not be null. It is filled along the way, so its kind and fields count just after kNone.
DropReason ParseDatagram(std::span<const std::uint8_t> d, Packet* out) {
  // The root layer and the framing layer's flags, length and vector: what
  // every kind of packet has.
  if (d.size() < kFramingVector + 4) return DropReason::kTooShort;
  if (ReadU16Be(d, kPreambleSize) != kPreambleSizeValue) return DropReason::kBadPreambleSize;
  if (ReadU16Be(d, kPostambleSize) != kPostambleSizeValue) return DropReason::kBadPostambleSize;
  if (!std::equal(kAcnPacketId.begin(), kAcnPacketId.end(), d.begin() + kPacketId)) {
    return DropReason::kBadPacketId;
  }
  // Root before framing: both lengths must reach the end of the datagram, so cut or padded packets
  // stop here, before anything is read as a particular kind.
  if (const DropReason r = TestFlagsLength(d, kRootFlagsLength, DropReason::kBadRootFlags,
                                           DropReason::kBadRootLength);
      r != DropReason::kNone) {
    return r;
  }
  const std::uint32_t root_vector = ReadU32Be(d, kRootVector);
  if (root_vector != kVectorRootData && root_vector != kVectorRootExtended) {
    return DropReason::kUnknownRootVector;
  }
  if (const DropReason r = TestFlagsLength(d, kFramingFlagsLength, DropReason::kBadFramingFlags,
                                           DropReason::kBadFramingLength);
      r != DropReason::kNone) {
    return r;
  }
  // The CID is copied, unlike the source name and slots, so it outlives the datagram's buffer.
  std::copy_n(d.begin() + kCid, out->cid.size(), out->cid.begin());
  const std::uint32_t framing_vector = ReadU32Be(d, kFramingVector);
  // Framing vectors are read in the light of the root vector: data packets come under one root
  // value, and synchronization and discovery share the other.
  if (root_vector == kVectorRootData) {
    if (framing_vector != kVectorDataPacket) return DropReason::kUnknownFramingVector;
    // The kind tells the caller which of data, sync and discovery was filled; the other two are
    // not touched.
    out->kind = PacketKind::kData;
    return ParseData(d, out->data);
  }
  if (framing_vector == kVectorExtendedSynchronization) {
    out->kind = PacketKind::kSync;
    return ParseSync(d, out->sync);
  }
  if (framing_vector == kVectorExtendedDiscovery) {
    out->kind = PacketKind::kDiscovery;
    return ParseDiscovery(d, out->discovery);
  }
  return DropReason::kUnknownFramingVector;
}

// Cuts the fixed field at its first NUL: "Desk" followed by zeros gives 4 characters. Without a
// NUL the whole field is the text, so reading never runs past it. The result points into `name`.
std::string_view SourceNameText(std::span<const std::uint8_t> name) {
  const auto end = std::find(name.begin(), name.end(), std::uint8_t{0});
  return {reinterpret_cast<const char*>(name.data()),
          static_cast<std::size_t>(end - name.begin())};
}

// Builds a whole packet in `out` and returns how many of its bytes to send. Values are written as
// given, with no range check, so the caller supplies a valid priority and universe.
std::size_t BuildDataPacket(const DataPacketFields& f, std::span<const std::uint8_t> slots,
                            DataPacketBytes& out) {
  // The buffer is reused between packets; without this, the end of a longer source name from
  // before would show after a shorter one.
  out.fill(0);
  std::span<std::uint8_t> b(out);
  const std::size_t n = std::min(slots.size(), dmx::kDmxChannels);
  // Only the slots given are sent, so the size varies: 512 slots make 638 bytes, 100 make 226.
  const std::size_t total = kSlots + n;
  // Root layer.
  WriteU16Be(b, kPreambleSize, kPreambleSizeValue);
  WriteU16Be(b, kPostambleSize, kPostambleSizeValue);
  std::copy(kAcnPacketId.begin(), kAcnPacketId.end(), out.begin() + kPacketId);
  // The three layers get the same total and different lengths, as each counts from its own offset.
  WriteFlagsLength(b, kRootFlagsLength, total);
  WriteU32Be(b, kRootVector, kVectorRootData);
  std::copy(f.cid.begin(), f.cid.end(), out.begin() + kCid);
  // Framing layer.
  WriteFlagsLength(b, kFramingFlagsLength, total);
  WriteU32Be(b, kFramingVector, kVectorDataPacket);
  WriteSourceName(b, kSourceName, f.source_name);
  out[kPriority] = f.priority;
  WriteU16Be(b, kSyncAddress, f.sync_address);
  out[kSequence] = f.sequence;
  out[kOptions] = f.options;
  WriteU16Be(b, kUniverse, f.universe);
  // DMP layer.
  WriteFlagsLength(b, kDmpFlagsLength, total);
  out[kDmpVector] = kVectorDmpSetProperty;
  out[kAddressDataType] = kAddressDataTypeValue;
  WriteU16Be(b, kFirstPropertyAddress, kFirstPropertyAddressValue);
  WriteU16Be(b, kAddressIncrement, kAddressIncrementValue);
  // One more than the slots, for the start code, which is what ParseData expects.
  WriteU16Be(b, kPropertyValueCount, static_cast<std::uint16_t>(n + 1));
  out[kStartCode] = f.start_code;
  // An empty span may have a null pointer, which memcpy must not be given even for 0 bytes.
  if (n != 0) std::memcpy(out.data() + kSlots, slots.data(), n);
  return total;
}

// Builds one page of the universe list; splitting a longer list and numbering its pages is the
// caller's part, as Sender::SendDiscoveryIfDue does.
std::size_t BuildDiscoveryPacket(const DiscoveryPacketFields& f, DiscoveryPacketBytes& out) {
  out.fill(0);
  std::span<std::uint8_t> b(out);
  // Universes past a full page are left out, which keeps the writes below within the page.
  const std::size_t n = std::min(f.universes.size(), kDiscoveryUniversesPerPage);
  // Two bytes a universe: 3 universes add 6 bytes to the fixed part, and none gives the fixed part
  // alone.
  const std::size_t total = kDiscoveryList + 2 * n;
  // Root layer.
  WriteU16Be(b, kPreambleSize, kPreambleSizeValue);
  WriteU16Be(b, kPostambleSize, kPostambleSizeValue);
  std::copy(kAcnPacketId.begin(), kAcnPacketId.end(), out.begin() + kPacketId);
  WriteFlagsLength(b, kRootFlagsLength, total);
  // The extended root vector, unlike the data packet's; with the other one ParseDatagram would
  // refuse the framing vector.
  WriteU32Be(b, kRootVector, kVectorRootExtended);
  std::copy(f.cid.begin(), f.cid.end(), out.begin() + kCid);
  // Framing layer.
  WriteFlagsLength(b, kFramingFlagsLength, total);
  WriteU32Be(b, kFramingVector, kVectorExtendedDiscovery);
  WriteSourceName(b, kDiscoverySourceName, f.source_name);
  // Universe discovery layer.
  WriteFlagsLength(b, kDiscoveryFlagsLength, total);
  WriteU32Be(b, kDiscoveryVector, kVectorDiscoveryUniverseList);
  out[kDiscoveryPage] = f.page;
  out[kDiscoveryLastPage] = f.last_page;
  // Written in the order given. The caller must pass them ascending and without duplicates, or
  // ParseDiscovery would refuse the page.
  for (std::size_t i = 0; i < n; ++i) WriteU16Be(b, kDiscoveryList + 2 * i, f.universes[i]);
  return total;
}

}  // namespace veltrane::sacn
