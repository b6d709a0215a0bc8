// SPDX-License-Identifier: MIT
// Digits of whole numbers, shared by the readers that each keep their own
// rules for signs and prefixes (the settings file's, the test tool's edits)
// and by the MAC address parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrane::text {

// The value of one hexadecimal digit (either case), or -1 for any other
// character.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A run of decimal (base 10) or hexadecimal (base 16) digits as a number no
// greater than `limit`. Nothing for an empty run, for any character that is
// not a digit of the base (signs, blanks and prefixes included), or for a
// value above `limit`; leading zeros do not count against it.
std::optional<std::uint32_t> ReadDigits(std::string_view digits, int base, std::uint32_t limit);

}  // namespace veltrane::text
