// SPDX-License-Identifier: MIT
#include "rdm/uid.h"

#include <cstdio>

#include "text/numbers.h"

namespace veltrane::rdm {

// Converts a UID between its two fields, its six bytes with the manufacturer first and each
// field's high byte first, and text such as 0001:0000000A. Only parsing text can report a failure.
UidBytes ToBytes(const Uid& uid) {
  return UidBytes{static_cast<std::uint8_t>(uid.manufacturer >> 8),
                  static_cast<std::uint8_t>(uid.manufacturer & 0xFF),
                  static_cast<std::uint8_t>(uid.device >> 24),
                  static_cast<std::uint8_t>((uid.device >> 16) & 0xFF),
                  static_cast<std::uint8_t>((uid.device >> 8) & 0xFF),
                  static_cast<std::uint8_t>(uid.device & 0xFF)};
}

// The caller must pass at least six bytes, as nothing here checks. Further ones are ignored, such
// as the checksum bytes DecodeDubResponse() leaves in its array.
Uid UidFromBytes(std::span<const std::uint8_t> b) {
  return Uid{static_cast<std::uint16_t>((b[0] << 8) | b[1]),
             (static_cast<std::uint32_t>(b[2]) << 24) | (static_cast<std::uint32_t>(b[3]) << 16) |
                 (static_cast<std::uint32_t>(b[4]) << 8) | b[5]};
}

std::string FormatUid(const Uid& uid) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%08X", static_cast<unsigned>(uid.manufacturer),
                static_cast<unsigned>(uid.device));
  return text;
}

std::optional<Uid> ParseUid(std::string_view text) {
  // Four digits, a colon and eight digits make 13, so leading zeros are required: 1:A is refused.
  if (text.size() != 13 || text[4] != ':') return std::nullopt;
  const auto m = text::ReadDigits(text.substr(0, 4), 16, 0xFFFF);
  const auto d = text::ReadDigits(text.substr(5), 16, 0xFFFFFFFF);
  if (!m || !d) return std::nullopt;
  return Uid{static_cast<std::uint16_t>(*m), *d};
}

}  // namespace veltrane::rdm
