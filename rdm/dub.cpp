// SPDX-License-Identifier: MIT
#include "rdm/dub.h"

namespace veltrane::rdm {

namespace {
// Turns a UID into the burst that answers a discovery branch, and such a burst back into a UID.
// Both directions share two masks that spread each byte over a pair, and a checksum taken over the
// encoded pairs. The decoder stops at the first broken rule and reports it in the result's error.
constexpr std::uint8_t kMaskHigh = 0xAA;  // set in the first byte of each pair
constexpr std::uint8_t kMaskLow = 0x55;   // set in the second
}  // namespace

DubResponse EncodeDubResponse(const Uid& uid) {
  DubResponse out{};
  std::size_t at = 0;
  for (; at < kDubMaxPreamble; ++at) out[at] = kDubPreambleByte;
  out[at++] = kDubSeparator;
  const UidBytes bytes = ToBytes(uid);
  std::uint16_t sum = 0;
  for (const std::uint8_t b : bytes) {
    out[at] = b | kMaskHigh;
    out[at + 1] = b | kMaskLow;
    sum = static_cast<std::uint16_t>(sum + out[at] + out[at + 1]);
    at += 2;
  }
  for (const std::uint8_t b :
       {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum & 0xFF)}) {
    out[at] = b | kMaskHigh;
    out[at + 1] = b | kMaskLow;
    at += 2;
  }
  return out;
}

std::string_view DubErrorName(DubError e) {
  switch (e) {
    case DubError::kNone:
      return "none";
    case DubError::kEmpty:
      return "empty";
    case DubError::kNoSeparator:
      return "no preamble separator";
    case DubError::kTooShort:
      return "too short";
    case DubError::kBadEncoding:
      return "bad encoding";
    case DubError::kBadChecksum:
      return "bad checksum";
  }
  return "unknown";
}

DecodedDub DecodeDubResponse(std::span<const std::uint8_t> bytes) {
  DecodedDub out;
  if (bytes.empty()) {
    out.error = DubError::kEmpty;
    return out;
  }
  std::size_t at = 0;
  while (at < bytes.size() && at < kDubMaxPreamble && bytes[at] == kDubPreambleByte) ++at;
  // The size test comes first because a burst of nothing but preamble leaves the index at the end.
  // An eighth 0xFE also fails here.
  if (at >= bytes.size() || bytes[at] != kDubSeparator) {
    out.error = DubError::kNoSeparator;
    return out;
  }
  ++at;
  if (bytes.size() - at < kDubEncodedSize) {
    out.error = DubError::kTooShort;
    return out;
  }
  const auto encoded = bytes.subspan(at, kDubEncodedSize);
  std::array<std::uint8_t, kDubEncodedSize / 2> decoded{};
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const std::uint8_t hi = encoded[2 * i];
    const std::uint8_t lo = encoded[2 * i + 1];
    // Overlapping answers pass this test, since ORing keeps the forced bits set; the checksum has
    // to catch them.
    if ((hi & kMaskHigh) != kMaskHigh || (lo & kMaskLow) != kMaskLow) {
      out.error = DubError::kBadEncoding;
      return out;
    }
    // The masks share no bit, so AND restores the byte: 0x12 is sent as 0xBA, 0x57, and 0xBA &
    // 0x57 = 0x12.
    decoded[i] = hi & lo;
  }
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < 2 * kUidSize; ++i) {
    sum = static_cast<std::uint16_t>(sum + encoded[i]);
  }
  const auto expected = static_cast<std::uint16_t>((decoded[6] << 8) | decoded[7]);
  if (sum != expected) {
    out.error = DubError::kBadChecksum;
    return out;
  }
  out.uid = UidFromBytes(decoded);
  return out;
}

}  // namespace veltrane::rdm
