// SPDX-License-Identifier: MIT
// The few Art-Net and sACN wire facts the load generator and the floor
// receiver share.
// Kept here, header-only, so that neither links any of the node's code: the
// load generator must measure the node from outside, and the floor must stay
// the bare minimum a receiver can do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace veltrane::e2e {

constexpr std::uint16_t kArtNetPort = 6454;
constexpr std::array<std::uint8_t, 8> kArtNetId = {'A', 'r', 't', '-', 'N', 'e', 't', 0};

constexpr std::uint16_t kOpPoll = 0x2000;
constexpr std::uint16_t kOpPollReply = 0x2100;
constexpr std::uint16_t kOpDmx = 0x5000;

// Common header.
constexpr std::size_t kOpCodeLo = 8;  // OpCode, low byte first
constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kProtVerHi = 10;
constexpr std::size_t kProtVerLo = 11;
constexpr std::uint8_t kProtVer = 14;

// ArtPoll.
constexpr std::size_t kPollTalkToMe = 12;
constexpr std::size_t kPollPriority = 13;
constexpr std::size_t kPollSize = 14;
constexpr std::uint8_t kTalkToMeReplyToSender = 0x01;

// ArtPollReply.
constexpr std::size_t kReplyIp = 10;
constexpr std::size_t kReplyPortLo = 14;
constexpr std::size_t kReplyShortName = 26;
constexpr std::size_t kReplyNumPortsLo = 173;
constexpr std::size_t kReplySize = 239;

// ArtDmx.
constexpr std::size_t kDmxSequence = 12;
constexpr std::size_t kDmxPhysical = 13;
constexpr std::size_t kDmxSubUni = 14;
constexpr std::size_t kDmxNet = 15;
constexpr std::size_t kDmxLengthHi = 16;
constexpr std::size_t kDmxLengthLo = 17;
constexpr std::size_t kDmxData = 18;
constexpr std::size_t kDmxSlots = 512;
constexpr std::size_t kDmxFullSize = kDmxData + kDmxSlots;  // 530

inline std::uint16_t ReadU16Le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint16_t ReadU16Be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void WriteU16Le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void WriteU16Be(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

// ID and OpCode of a datagram of `size` bytes; 0 when it is not Art-Net.
inline std::uint16_t ArtNetOpCode(const std::uint8_t* p, std::size_t size) {
  if (size < kHeaderSize || std::memcmp(p, kArtNetId.data(), kArtNetId.size()) != 0) return 0;
  return ReadU16Le(p + kOpCodeLo);
}

// The channel values of frame number `seq` from sender `sender` (1 or 2).
// Slots 1-4 carry the frame number, high byte first, and slot 5 the sender,
// so a receiver's final state names the frame it ends on; every other slot
// changes with the frame too, so a stale or torn copy shows anywhere in it.
inline void FillFrame(std::uint8_t* data, std::uint32_t seq, std::uint8_t sender) {
  data[0] = static_cast<std::uint8_t>(seq >> 24);
  data[1] = static_cast<std::uint8_t>(seq >> 16);
  data[2] = static_cast<std::uint8_t>(seq >> 8);
  data[3] = static_cast<std::uint8_t>(seq);
  data[4] = sender;
  const auto base = static_cast<std::uint8_t>(seq + 37u * sender);
  for (std::size_t i = 5; i < kDmxSlots; ++i) data[i] = static_cast<std::uint8_t>(base + i);
}

// sACN (E1.31) data packets: a root layer, a framing layer and DMP's property
// values, each layer starting with flags 0x7 and its length to the packet's
// end. Only what a 512-slot level packet needs.
constexpr std::uint16_t kSacnPort = 5568;
constexpr std::array<std::uint8_t, 12> kAcnPacketId = {'A', 'S', 'C', '-', 'E', '1',
                                                       '.', '1', '7', 0,   0,   0};
constexpr std::size_t kSacnPreamble = 0;  // 0x0010
constexpr std::size_t kSacnPacketId = 4;  // 12 bytes
constexpr std::size_t kSacnRootFlagsLength = 16;
constexpr std::size_t kSacnRootVector = 18;  // 32 bits: 4, data
constexpr std::size_t kSacnCid = 22;         // 16 bytes
constexpr std::size_t kSacnFramingFlagsLength = 38;
constexpr std::size_t kSacnFramingVector = 40;  // 32 bits: 2, data packet
constexpr std::size_t kSacnSourceName = 44;     // 64 bytes
constexpr std::size_t kSacnPriority = 108;
constexpr std::size_t kSacnSequence = 111;
constexpr std::size_t kSacnOptions = 112;
constexpr std::size_t kSacnUniverse = 113;  // 16 bits
constexpr std::size_t kSacnDmpFlagsLength = 115;
constexpr std::size_t kSacnDmpVector = 117;         // 2, set property
constexpr std::size_t kSacnAddressType = 118;       // 0xA1
constexpr std::size_t kSacnAddressIncrement = 121;  // 16 bits: 1
constexpr std::size_t kSacnValueCount = 123;        // 16 bits: start code + slots
constexpr std::size_t kSacnStartCode = 125;
constexpr std::size_t kSacnSlots = 126;
constexpr std::size_t kSacnFullSize = kSacnSlots + kDmxSlots;  // 638

inline void WriteU32Be(std::uint8_t* p, std::uint32_t v) {
  WriteU16Be(p, static_cast<std::uint16_t>(v >> 16));
  WriteU16Be(p + 2, static_cast<std::uint16_t>(v & 0xFFFF));
}
inline std::uint32_t ReadU32Be(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(ReadU16Be(p)) << 16) | ReadU16Be(p + 2);
}

// 239.255.hi.lo in host order: where a universe's data goes.
constexpr std::uint32_t SacnGroup(std::uint16_t universe) {
  return 0xEFFF0000U | universe;
}

// Writes the 638 bytes of a level packet of source `cid` (the slots are
// left to the caller).
inline void BuildSacnHeader(std::uint8_t* p, const std::array<std::uint8_t, 16>& cid,
                            const char* name, std::uint8_t priority, std::uint8_t sequence,
                            std::uint16_t universe) {
  std::memset(p, 0, kSacnSlots);
  WriteU16Be(p + kSacnPreamble, 0x0010);
  std::memcpy(p + kSacnPacketId, kAcnPacketId.data(), kAcnPacketId.size());
  WriteU16Be(p + kSacnRootFlagsLength,
             static_cast<std::uint16_t>(0x7000 | (kSacnFullSize - kSacnRootFlagsLength)));
  WriteU32Be(p + kSacnRootVector, 4);
  std::memcpy(p + kSacnCid, cid.data(), cid.size());
  WriteU16Be(p + kSacnFramingFlagsLength,
             static_cast<std::uint16_t>(0x7000 | (kSacnFullSize - kSacnFramingFlagsLength)));
  WriteU32Be(p + kSacnFramingVector, 2);
  std::strncpy(reinterpret_cast<char*>(p + kSacnSourceName), name, 63);
  p[kSacnPriority] = priority;
  p[kSacnSequence] = sequence;
  WriteU16Be(p + kSacnUniverse, universe);
  WriteU16Be(p + kSacnDmpFlagsLength,
             static_cast<std::uint16_t>(0x7000 | (kSacnFullSize - kSacnDmpFlagsLength)));
  p[kSacnDmpVector] = 2;
  p[kSacnAddressType] = 0xA1;
  WriteU16Be(p + kSacnAddressIncrement, 1);
  WriteU16Be(p + kSacnValueCount, static_cast<std::uint16_t>(1 + kDmxSlots));
  p[kSacnStartCode] = 0;
}

// The universe of a level packet of `size` bytes whose every layer is as a
// receiver must find it (identifier, vectors, lengths, DMP's fixed fields,
// start code 0, not Preview_Data or Stream_Terminated); 0 otherwise. The
// slot count is what the DMP layer says.
inline std::uint16_t SacnLevelUniverse(const std::uint8_t* p, std::size_t size,
                                       std::size_t* slots) {
  if (size < kSacnSlots + 1 || size > kSacnFullSize) return 0;
  if (ReadU16Be(p + kSacnPreamble) != 0x0010 || ReadU16Be(p + 2) != 0 ||
      std::memcmp(p + kSacnPacketId, kAcnPacketId.data(), kAcnPacketId.size()) != 0) {
    return 0;
  }
  const auto layer_ok = [&](std::size_t at) {
    return static_cast<std::size_t>(ReadU16Be(p + at)) == (0x7000 | (size - at));
  };
  if (!layer_ok(kSacnRootFlagsLength) || ReadU32Be(p + kSacnRootVector) != 4 ||
      !layer_ok(kSacnFramingFlagsLength) || ReadU32Be(p + kSacnFramingVector) != 2 ||
      !layer_ok(kSacnDmpFlagsLength) || p[kSacnDmpVector] != 2 || p[kSacnAddressType] != 0xA1 ||
      ReadU16Be(p + kSacnAddressIncrement) != 1 ||
      static_cast<std::size_t>(ReadU16Be(p + kSacnValueCount)) != size - kSacnStartCode ||
      p[kSacnStartCode] != 0 || p[kSacnPriority] > 200 || (p[kSacnOptions] & 0xC0) != 0) {
    return 0;
  }
  *slots = size - kSacnSlots;
  const std::uint16_t universe = ReadU16Be(p + kSacnUniverse);
  return universe >= 1 && universe <= 63999 ? universe : 0;
}

}  // namespace veltrane::e2e
