// SPDX-License-Identifier: MIT
#include "text/dotted_quad.h"

#include <array>

namespace veltrane::text {

std::optional<std::uint32_t> ParseDottedQuad(std::string_view text) {
  std::uint32_t result = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::uint32_t value = 0;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    result = (result << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return result;
}

std::string FormatDottedQuad(std::uint32_t address) {
  // Built in place and returned whole: at most 15 characters, which the
  // string holds without a heap block, so the ArtPoll path allocates nothing.
  std::array<char, 15> text;
  std::size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned v = (address >> shift) & 0xFFu;
    if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
    text[n++] = static_cast<char>('0' + v % 10);
    if (shift > 0) text[n++] = '.';
  }
  return {text.data(), n};
}

}  // namespace veltrane::text
