// SPDX-License-Identifier: MIT
#include "text/numbers.h"

namespace veltrane::text {

std::optional<std::uint32_t> ReadDigits(std::string_view digits, int base, std::uint32_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;  // wide enough that one more digit cannot wrap
  for (char c : digits) {
    const int digit = base == 16 ? HexDigit(c) : ((c >= '0' && c <= '9') ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace veltrane::text
