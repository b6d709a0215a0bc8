// SPDX-License-Identifier: MIT
// The few Art-Net wire facts the load generator and the floor receiver share.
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

}  // namespace veltrane::e2e
