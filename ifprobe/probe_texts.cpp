// SPDX-License-Identifier: MIT
#include "ifprobe/probe_texts.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "text/numbers.h"

namespace veltrane::ifprobe {

static_assert(std::numeric_limits<long double>::digits == 64,
              "the timing labels are defined in 80-bit extended precision");

long double TimingFactor(TimingBar bar) {
  switch (bar) {
    case TimingBar::kBreak:
      return 5.333L;
    case TimingBar::kMark:
    case TimingBar::kInterbyte:
      return 0.666L;
    case TimingBar::kInterframe:
      return 21.333L;
  }
  return 0.0L;
}

std::int64_t TimingMicroseconds(TimingBar bar, int position) {
  const long double product = static_cast<long double>(position + 1) * TimingFactor(bar);
  // Halves to even, done by hand so that no floating-point environment set by
  // some other component can change a label.
  const long double floor = std::floor(product);
  const long double fraction = product - floor;
  auto whole = static_cast<std::int64_t>(floor);
  if (fraction > 0.5L || (fraction == 0.5L && whole % 2 != 0)) ++whole;
  return whole;
}

std::string TimingLabelText(TimingBar bar, int position) {
  char text[48];
  std::snprintf(text, sizeof text, "%d (%lldus)", position,
                static_cast<long long>(TimingMicroseconds(bar, position)));
  return text;
}

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  std::string_view rest = text.substr(i);

  bool hex = false;
  if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) {
    hex = true;
    rest.remove_prefix(1);
  } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    hex = true;
    rest.remove_prefix(2);
  }

  if (hex) {
    // Hexadecimal is the 32-bit pattern: "$FFFFFFFF" is -1.
    const std::optional<std::uint32_t> value = veltrane::text::ReadDigits(rest, 16, 0xFFFFFFFFu);
    if (!value) return std::nullopt;
    return static_cast<std::int32_t>(*value);
  }

  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Magnitude up to 2^31 so that the most negative value reads too.
  const std::optional<std::uint32_t> value =
      veltrane::text::ReadDigits(rest, 10, negative ? 0x80000000u : 0x7FFFFFFFu);
  if (!value) return std::nullopt;
  const auto signed_value = static_cast<std::int64_t>(*value);
  return static_cast<std::int32_t>(negative ? -signed_value : signed_value);
}

std::uint8_t ControlByte(bool interbyte_delay, bool interframe_delay) {
  return static_cast<std::uint8_t>((interbyte_delay ? 1 : 0) | (interframe_delay ? 2 : 0));
}

std::string VersionText(std::uint16_t version) {
  char text[16];
  std::snprintf(text, sizeof text, "v%u.%02X", static_cast<unsigned>(version >> 8),
                static_cast<unsigned>(version & 0xFF));
  return text;
}

std::string HexByte(std::uint8_t value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value));
  return text;
}

std::string InputLineText(int index, std::uint8_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%03X: %02X", static_cast<unsigned>(index) & 0xFFFu,
                static_cast<unsigned>(value));
  return text;
}

}  // namespace veltrane::ifprobe
