// SPDX-License-Identifier: MIT
// Who sent a frame, as the merge tells sources apart: 16 bytes, wide enough
// for an sACN source's CID or an IPv4 address with its UDP port. The protocol
// that feeds the merge chooses how it keys its senders; a port takes one
// protocol at a time, so keys of the two kinds never meet in one merger.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace veltrane::dmx {

struct alignas(8) SourceKey {
  // An address key: the address first octet first, then the UDP port high
  // byte first, then zeros. A CID key: the CID's 16 bytes as sent.
  std::array<std::uint8_t, 16> bytes{};

  // `address` with its first octet in the high byte, as the sockets give it.
  static constexpr SourceKey FromIpv4(std::uint32_t address, std::uint16_t udp_port = 0) {
    SourceKey k;
    k.bytes[0] = static_cast<std::uint8_t>(address >> 24);
    k.bytes[1] = static_cast<std::uint8_t>(address >> 16);
    k.bytes[2] = static_cast<std::uint8_t>(address >> 8);
    k.bytes[3] = static_cast<std::uint8_t>(address);
    k.bytes[4] = static_cast<std::uint8_t>(udp_port >> 8);
    k.bytes[5] = static_cast<std::uint8_t>(udp_port);
    return k;
  }
  static constexpr SourceKey FromCid(std::span<const std::uint8_t, 16> cid) {
    SourceKey k;
    for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = cid[i];
    return k;
  }

  // The address of a key made by FromIpv4 (first octet in the high byte).
  constexpr std::uint32_t Ipv4() const {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  }
  // All zeros: kNoSource, which is never a source (an address key of 0.0.0.0
  // and port 0 is one).
  constexpr bool IsNone() const {
    const auto x = std::bit_cast<std::array<std::uint64_t, 2>>(bytes);
    return (x[0] | x[1]) == 0;
  }

  // Two words, not a byte loop or a call to memcmp: every frame compares keys.
  friend constexpr bool operator==(const SourceKey& a, const SourceKey& b) {
    const auto x = std::bit_cast<std::array<std::uint64_t, 2>>(a.bytes);
    const auto y = std::bit_cast<std::array<std::uint64_t, 2>>(b.bytes);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
};

inline constexpr SourceKey kNoSource{};

}  // namespace veltrane::dmx
