// SPDX-License-Identifier: MIT
#include "tarvex/usbpro/protocol.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarvex::usbpro {

namespace {

// Offset 0 holds the start byte. The length is 16 bits, low byte first, and counts the payload
// only, without header or end byte.
constexpr std::size_t kLabelOffset = 1;
constexpr std::size_t kLengthLsbOffset = 2;
constexpr std::size_t kLengthMsbOffset = 3;

constexpr std::size_t kParamsFirmwareLsb = 0;
constexpr std::size_t kParamsFirmwareMsb = 1;
constexpr std::size_t kParamsBreak = 2;
constexpr std::size_t kParamsMab = 3;
constexpr std::size_t kParamsRate = 4;
constexpr std::size_t kParamsSize = 5;

// Break, mark and rate sit at the same offsets as in the parameters reply, but the two bytes
// before them carry a size here, not the firmware.
constexpr std::size_t kSetUserSizeLsb = 0;
constexpr std::size_t kSetUserSizeMsb = 1;
constexpr std::size_t kSetBreak = 2;
constexpr std::size_t kSetMab = 3;
constexpr std::size_t kSetRate = 4;

constexpr std::size_t kRxStatus = 0;
constexpr std::size_t kRxStartCode = 1;
constexpr std::size_t kRxFirstSlot = 2;

constexpr std::size_t kCosBlock = 0;
constexpr std::size_t kCosMask = 1;
constexpr std::size_t kCosMaskBytes = 5;

constexpr std::uint8_t kNullStartCode = 0x00;

}  // namespace

// Returns the bytes written, or 0 with `out` untouched when the payload is too long or `out` too
// small.
std::size_t EncodeMessage(std::uint8_t label, std::span<const std::uint8_t> payload,
                          std::span<std::uint8_t> out) {
  const std::size_t total = kHeaderSize + payload.size() + 1;
  if (payload.size() > kMaxPayload || out.size() < total) return 0;
  out[0] = kStartOfMessage;
  out[kLabelOffset] = label;
  out[kLengthLsbOffset] = static_cast<std::uint8_t>(payload.size() & 0xFF);
  out[kLengthMsbOffset] = static_cast<std::uint8_t>(payload.size() >> 8);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  out[total - 1] = kEndOfMessage;
  return total;
}

// Judges the front of the buffer. kEmitted leaves the message in place, so the caller has to
// remove it before examining again. After kDropped the remaining bytes may already hold a whole
// message, so it is worth calling again at once; kNeedMore means only new bytes can help.
MessageDecoder::Step MessageDecoder::Examine(std::size_t* length) {
  if (used_ == 0) return Step::kNeedMore;
  if (buffer_[0] != kStartOfMessage) {
    const auto* begin = buffer_.data();
    const auto* found = std::find(begin, begin + used_, kStartOfMessage);
    const auto skipped = static_cast<std::size_t>(found - begin);
    counters_.skipped_bytes += skipped;
    DropFront(skipped);
    if (used_ == 0) return Step::kNeedMore;
  }
  if (used_ < kHeaderSize) return Step::kNeedMore;
  const std::size_t n = buffer_[kLengthLsbOffset] | (std::size_t{buffer_[kLengthMsbOffset]} << 8);
  // A start byte inside other data can pose as a header. Without this limit a false length would
  // keep the decoder waiting for up to 65535 bytes.
  if (n > kMaxPayload) {
    ++counters_.bad_candidates;
    ++counters_.skipped_bytes;
    DropFront(1);
    return Step::kDropped;
  }
  if (used_ < kHeaderSize + n + 1) return Step::kNeedMore;
  // Only the false start byte goes, not the whole candidate, since a real message may begin within
  // the bytes it claimed.
  if (buffer_[kHeaderSize + n] != kEndOfMessage) {
    ++counters_.bad_candidates;
    ++counters_.skipped_bytes;
    DropFront(1);
    return Step::kDropped;
  }
  *length = n;
  return Step::kEmitted;
}

// The ranges overlap, hence memmove.
void MessageDecoder::DropFront(std::size_t n) {
  if (n >= used_) {
    used_ = 0;
    return;
  }
  std::memmove(buffer_.data(), buffer_.data() + n, used_ - n);
  used_ -= n;
}

// Bytes after the first five are ignored, so a longer reply is accepted.
std::optional<WidgetParameters> ParseWidgetParameters(std::span<const std::uint8_t> payload) {
  if (payload.size() < kParamsSize) return std::nullopt;
  WidgetParameters p;
  p.firmware =
      static_cast<std::uint16_t>(payload[kParamsFirmwareLsb] | (payload[kParamsFirmwareMsb] << 8));
  p.break_time = payload[kParamsBreak];
  p.mab_time = payload[kParamsMab];
  p.rate = payload[kParamsRate];
  return p;
}

std::array<std::uint8_t, 5> SetParametersPayload(const WidgetParameters& p) {
  std::array<std::uint8_t, 5> out{};
  // A size of 0 announces that no user data follows the five bytes.
  out[kSetUserSizeLsb] = 0;
  out[kSetUserSizeMsb] = 0;
  out[kSetBreak] = p.break_time;
  out[kSetMab] = p.mab_time;
  out[kSetRate] = p.rate;
  return out;
}

// Reads back what SetParametersPayload writes. The message has no firmware field, so that member
// keeps its default, and the values are not checked for range.
std::optional<WidgetParameters> ParseSetParameters(std::span<const std::uint8_t> payload) {
  if (payload.size() < 5) return std::nullopt;
  WidgetParameters p;
  p.break_time = payload[kSetBreak];
  p.mab_time = payload[kSetMab];
  p.rate = payload[kSetRate];
  return p;
}

// The bytes stay in reply order, least significant first, as MakeInterfaceSerial expects.
std::optional<WidgetSerialBytes> ParseSerialReply(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::nullopt;
  return WidgetSerialBytes{payload[0], payload[1], payload[2], payload[3]};
}

// Two decimal digits go into each byte, lowest pair first: 12345678 gives 78 56 34 12. Digits
// above the eighth are lost.
WidgetSerialBytes PackBcdSerial(std::uint32_t number) {
  WidgetSerialBytes out{};
  for (auto& byte : out) {
    const std::uint32_t low = number % 10;
    number /= 10;
    const std::uint32_t high = number % 10;
    number /= 10;
    byte = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

// Too few slots are refused, not padded, so the caller must bring at least kMinDmxChannels. On 0
// nothing was written.
std::size_t BuildOutputDmxPayload(std::uint8_t start_code, std::span<const std::uint8_t> slots,
                                  std::span<std::uint8_t> out) {
  if (slots.size() < kMinDmxChannels || slots.size() > kDmxChannels) return 0;
  if (out.size() < slots.size() + 1) return 0;
  out[0] = start_code;
  std::memcpy(out.data() + 1, slots.data(), slots.size());
  return slots.size() + 1;
}

// Updates levels_ only, not the image that change-of-state messages build on. A packet with fewer
// than 512 slots changes just those it carries; the levels above them stay.
ReceivedDmx::Result ReceivedDmx::ApplyPacket(std::span<const std::uint8_t> payload) {
  if (payload.size() <= kRxStartCode) return Result::kMalformed;
  if ((payload[kRxStatus] & kRxStatusOverrun) != 0) return Result::kIgnored;
  if (payload[kRxStartCode] != kNullStartCode) return Result::kIgnored;
  const auto slots = payload.subspan(kRxFirstSlot);
  if (slots.size() > kDmxChannels) return Result::kMalformed;
  if (std::equal(slots.begin(), slots.end(), levels_.begin())) return Result::kUnchanged;
  std::copy(slots.begin(), slots.end(), levels_.begin());
  return Result::kChanged;
}

// All checks come before the first write, so a malformed message leaves image_ and levels_ as they
// were.
ReceivedDmx::Result ReceivedDmx::ApplyChangeOfState(std::span<const std::uint8_t> payload) {
  // At least one changed byte: a widget reports changes, never their absence.
  if (payload.size() < kCosHeaderSize + 1) return Result::kMalformed;
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < kCosMaskBytes; ++i) {
    mask |= std::uint64_t{payload[kCosMask + i]} << (8 * i);
  }
  const auto values = payload.subspan(kCosHeaderSize);
  if (static_cast<std::size_t>(std::popcount(mask)) != values.size()) return Result::kMalformed;
  const std::size_t base = std::size_t{payload[kCosBlock]} * 8;
  if (mask != 0) {
    // Block 2 with mask bits 0 and 3 starts at slot 16, and its highest slot is 16 + (63 - 60) =
    // 19. Slot 0 is the start code, so 512 is still a valid index.
    const std::size_t last = base + (63 - static_cast<std::size_t>(std::countl_zero(mask)));
    if (last > kDmxChannels) return Result::kMalformed;
  }
  std::size_t next = 0;
  // The values are packed without gaps, so `next` moves on only at set bits: in that example
  // values[0] goes to slot 16 and values[1] to slot 19.
  for (std::size_t bit = 0; bit < kCosWindow; ++bit) {
    if ((mask >> bit) & 1U) image_[base + bit] = values[next++];
  }
  // The image keeps the change even when another start code is on the line; only levels_ is held
  // back. Once slot 0 returns to 0, the comparison takes in everything gathered meanwhile.
  if (image_[0] != kNullStartCode) return Result::kIgnored;
  if (std::equal(levels_.begin(), levels_.end(), image_.begin() + 1)) return Result::kUnchanged;
  std::copy(image_.begin() + 1, image_.end(), levels_.begin());
  return Result::kChanged;
}

// levels_ keeps its content. Slots that no later change-of-state message reports then count as 0
// when the image is next copied.
void ReceivedDmx::ClearImage() {
  image_.fill(0);
}

}  // namespace tarvex::usbpro
