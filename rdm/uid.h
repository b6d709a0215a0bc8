// SPDX-License-Identifier: MIT
// RDM unique identifiers (E1.20 5.1): 48 bits, a 16-bit ESTA manufacturer ID
// and a 32-bit device ID, sent most significant byte first. Written as text
// "MMMM:DDDDDDDD" (hexadecimal), the way tools and logs show them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::rdm {

inline constexpr std::size_t kUidSize = 6;  // bytes on the wire
using UidBytes = std::array<std::uint8_t, kUidSize>;

struct Uid {
  std::uint16_t manufacturer = 0;
  std::uint32_t device = 0;

  // The UID as one 48-bit number: the order of the discovery search.
  constexpr std::uint64_t value() const {
    return (static_cast<std::uint64_t>(manufacturer) << 32) | device;
  }
  static constexpr Uid FromValue(std::uint64_t v) {
    return Uid{static_cast<std::uint16_t>((v >> 32) & 0xFFFF),
               static_cast<std::uint32_t>(v & 0xFFFFFFFF)};
  }
  friend constexpr auto operator<=>(const Uid& a, const Uid& b) { return a.value() <=> b.value(); }
  friend constexpr bool operator==(const Uid& a, const Uid& b) = default;
};

inline constexpr std::uint32_t kAllDevices = 0xFFFFFFFF;
inline constexpr std::uint16_t kAllManufacturers = 0xFFFF;
// E1.20 5.1: FFFF:FFFFFFFF reaches every responder; MMMM:FFFFFFFF every
// responder of manufacturer MMMM.
inline constexpr Uid kBroadcastAll{kAllManufacturers, kAllDevices};
inline constexpr std::uint64_t kUidMax = 0xFFFFFFFFFFFF;  // the top of the search space

constexpr bool IsBroadcast(const Uid& uid) {
  return uid.device == kAllDevices;
}
// Whether a message to `destination` is for the responder `self`.
constexpr bool Reaches(const Uid& destination, const Uid& self) {
  if (destination == self) return true;
  return destination.device == kAllDevices && (destination.manufacturer == kAllManufacturers ||
                                               destination.manufacturer == self.manufacturer);
}

UidBytes ToBytes(const Uid& uid);
// The first six bytes of `bytes` (which must hold them).
Uid UidFromBytes(std::span<const std::uint8_t> bytes);

// "MMMM:DDDDDDDD", upper-case hexadecimal.
std::string FormatUid(const Uid& uid);
// Exactly four and eight hexadecimal digits (either case) around one colon.
std::optional<Uid> ParseUid(std::string_view text);

}  // namespace veltrane::rdm
