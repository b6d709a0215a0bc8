// SPDX-License-Identifier: MIT
// The answer to DISC_UNIQUE_BRANCH (E1.20 7.5): not an RDM message but a
// burst of bytes with no break:
//   0..7 x 0xFE      preamble (in-line devices may shorten it)
//   0xAA             preamble separator
//   12 bytes         the UID, each byte b sent as (b | 0xAA, b | 0x55)
//   4 bytes          the checksum of those 12 bytes, high byte first, sent
//                    the same way
// Several responders answering at once overlap on the line; the emulators
// OR their bytes, and the checksum then fails: that is how a collision shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rdm/uid.h"

namespace veltrane::rdm {

inline constexpr std::uint8_t kDubPreambleByte = 0xFE;
inline constexpr std::uint8_t kDubSeparator = 0xAA;
inline constexpr std::size_t kDubMaxPreamble = 7;
inline constexpr std::size_t kDubEncodedSize = 16;  // 12 UID bytes + 4 checksum bytes
inline constexpr std::size_t kDubResponseSize = kDubMaxPreamble + 1 + kDubEncodedSize;  // 24

using DubResponse = std::array<std::uint8_t, kDubResponseSize>;
// The answer of `uid` with the full preamble of seven 0xFE.
DubResponse EncodeDubResponse(const Uid& uid);

enum class DubError : std::uint8_t {
  kNone,
  kEmpty,        // no bytes at all
  kNoSeparator,  // no 0xAA after at most seven 0xFE
  kTooShort,     // fewer than 16 bytes after the separator
  kBadEncoding,  // a pair whose bits cannot come from (b | 0xAA, b | 0x55)
  kBadChecksum,  // the usual sign of two or more answers at once
};
std::string_view DubErrorName(DubError e);

struct DecodedDub {
  DubError error = DubError::kNone;
  Uid uid;  // valid when error is kNone
};

// Bytes after the 16 encoded ones are ignored (a line may carry noise after
// the burst).
DecodedDub DecodeDubResponse(std::span<const std::uint8_t> bytes);

}  // namespace veltrane::rdm
