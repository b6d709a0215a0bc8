// SPDX-License-Identifier: MIT
#include "sacn/cid.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "text/numbers.h"

namespace veltrane::sacn {
namespace {

// Creates a random 16-byte identifier, writes it as text and reads it back. The text is 32
// hexadecimal digits and 4 hyphens. CidText places hyphens by byte index and ParseCidText by
// character index, and the two must agree: bytes 4, 6, 8 and 10 start right after characters 8,
// 13, 18 and 23.
constexpr std::size_t kCidTextLen = 36;

bool IsHyphenAt(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

std::optional<Cid> MakeCid() {
  Cid cid{};
  std::size_t got = 0;
  while (got < cid.size()) {
    const ssize_t n = ::getrandom(cid.data() + got, cid.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes counts as failure too, since retrying on it could loop forever.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  // Only the high four bits are replaced: 0xAB becomes 0x4B.
  cid[6] = static_cast<std::uint8_t>((cid[6] & 0x0F) | 0x40);  // version 4: random
  cid[8] = static_cast<std::uint8_t>((cid[8] & 0x3F) | 0x80);  // variant 1
  return cid;
}

std::string CidText(const Cid& cid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(kCidTextLen);
  for (std::size_t i = 0; i < cid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[cid[i] >> 4]);
    text.push_back(kDigits[cid[i] & 0x0F]);
  }
  return text;
}

std::optional<Cid> ParseCidText(std::string_view text) {
  if (text.size() != kCidTextLen) return std::nullopt;
  Cid cid{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (IsHyphenAt(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = text::HexDigit(text[i]);
    // Reading i + 1 stays in bounds: the length is fixed and each group between hyphens has an
    // even number of digits, so the last pair is at 34 and 35.
    const int lo = text::HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    cid[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (std::all_of(cid.begin(), cid.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  return cid;
}

}  // namespace veltrane::sacn
