// SPDX-License-Identifier: MIT
// Serial numbers inside the library.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tarvex/src/backend.h"

namespace tarvex {

// The serial that means "no device".
inline constexpr std::string_view kNoSerialText = "0000000000000000";

inline Serial SerialFromBytes(const unsigned char* bytes) {
  Serial s;
  std::memcpy(s.data(), bytes, kSerialLen);
  return s;
}

inline std::string SerialText(const Serial& serial) {
  return std::string(serial.begin(), serial.end());
}

// A serial a device may carry: exactly 16 printable ASCII characters other
// than blank and comma (so that it survives the environment variable and the
// control protocol), and not the "none" serial.
inline std::optional<Serial> ParseSerial(std::string_view text) {
  if (text.size() != kSerialLen || text == kNoSerialText) return std::nullopt;
  Serial s;
  for (std::size_t i = 0; i < kSerialLen; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f || c == ',') return std::nullopt;
    s[i] = c;
  }
  return s;
}

}  // namespace tarvex
