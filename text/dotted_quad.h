// SPDX-License-Identifier: MIT
// Dotted-quad address texts and their numbers, for every layer that shows,
// saves or parses an IPv4 address (the node, sACN, the HTTP side).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::text {

// "10.0.0.1" -> 0x0A000001 (first octet in the high byte). Each of the four
// parts must be one to three decimal digits of value 0..255; leading zeros
// are decimal ("010" is 10). Anything else, the empty text included, gives
// nothing, and the caller abandons what needed the number.
std::optional<std::uint32_t> ParseDottedQuad(std::string_view text);

// 0x0A000001 -> "10.0.0.1": decimal, no leading zeros.
std::string FormatDottedQuad(std::uint32_t address);

}  // namespace veltrane::text
