// Dotted-quad address texts and their numbers. The node holds every IPv4
// address as text (that is what it shows, saves and sends to) and converts
// it where a number is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::artnet {

// "10.0.0.1" -> 0x0A000001 (first octet in the high byte). Each of the four
// parts must be one to three decimal digits of value 0..255; leading zeros
// are decimal ("010" is 10). Anything else, the empty text included, gives
// nothing, and the caller abandons what needed the number.
std::optional<std::uint32_t> ParseDottedQuad(std::string_view text);

// 0x0A000001 -> "10.0.0.1": decimal, no leading zeros.
std::string FormatDottedQuad(std::uint32_t address);

// The same text in `out`, allocating nothing (the receive path formats every
// sender); returns the text, which lives in `out`.
inline constexpr std::size_t kDottedQuadBufferLen = 16;
std::string_view FormatDottedQuad(std::uint32_t address, std::span<char, kDottedQuadBufferLen> out);

}  // namespace veltrane::artnet
