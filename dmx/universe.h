// SPDX-License-Identifier: MIT
// Where a universe lives on the network, in the two ways the node's
// protocols address it. A Port-Address is Art-Net's 15 bits: Net (7 bits),
// sub-net (4) and universe (4). An sACN universe is 1..63999. A port that
// switches from Art-Net to sACN keeps its place: its sACN universe is its
// Port-Address, except that Port-Address 0 (which sACN does not have) takes
// universe 1. Plain values: no protocol's bytes are read or written here.
#pragma once

#include <cstdint>
#include <optional>

namespace veltrane::dmx {

inline constexpr int kNetCount = 128;      // Port-Address bits 14..8
inline constexpr int kSubnetCount = 16;    // bits 7..4
inline constexpr int kUniverseCount = 16;  // bits 3..0
inline constexpr std::uint16_t kSacnUniverseFirst = 1;
inline constexpr std::uint16_t kSacnUniverseLast = 63999;

struct PortAddress {
  std::uint8_t net = 0;       // 0..127
  std::uint8_t subnet = 0;    // 0..15
  std::uint8_t universe = 0;  // 0..15

  // Parts out of range are cut to their bits, as the protocol's fields are.
  constexpr std::uint16_t Value() const {
    return static_cast<std::uint16_t>((net & 0x7F) << 8 | (subnet & 0x0F) << 4 | (universe & 0x0F));
  }
  // Sub-net and universe as one byte, as Art-Net's SubUni field carries them.
  constexpr std::uint8_t SubUni() const {
    return static_cast<std::uint8_t>((subnet & 0x0F) << 4 | (universe & 0x0F));
  }
  // The low 15 bits of `value`.
  static constexpr PortAddress FromValue(std::uint16_t value) {
    return {static_cast<std::uint8_t>((value >> 8) & 0x7F),
            static_cast<std::uint8_t>((value >> 4) & 0x0F), static_cast<std::uint8_t>(value & 0x0F)};
  }
  friend constexpr bool operator==(const PortAddress&, const PortAddress&) = default;
};

// The sACN universe of a port at `address`: its Port-Address, 0 taking 1.
constexpr std::uint16_t SacnUniverse(const PortAddress& address) {
  const std::uint16_t value = address.Value();
  return value == 0 ? kSacnUniverseFirst : value;
}

// The Port-Address of sACN universe `universe`; nothing for one beyond the
// Port-Address's 15 bits or outside sACN's range.
constexpr std::optional<PortAddress> PortAddressOfSacnUniverse(std::uint16_t universe) {
  if (universe < kSacnUniverseFirst || universe > 0x7FFF) return std::nullopt;
  return PortAddress::FromValue(universe);
}

}  // namespace veltrane::dmx
