// SPDX-License-Identifier: MIT
// Serials and device lists as the driver library passes them, and the
// conversions both programs use. (Words as in port_manager.h: a device is
// known by its serial, never by the order it was plugged in.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::ports {

inline constexpr std::size_t kSerialLength = 16;  // bytes, no terminator
inline constexpr std::size_t kListSlots = 32;     // slots in a device list

// 16 bytes naming a device.
using InterfaceSerial = std::array<std::uint8_t, kSerialLength>;
// 32 slots written whole by the library: devices first, then kNoSerialText.
using InterfaceList = std::array<InterfaceSerial, kListSlots>;
static_assert(sizeof(InterfaceList) == kSerialLength * kListSlots, "the library writes 512 bytes");

inline constexpr std::string_view kNoSerialText = "0000000000000000";  // "no device"

// Each of the 16 bytes as one character: always 16 characters.
std::string SerialToText(const InterfaceSerial& serial);

// '0' in all 16 bytes, then the first min(length, 16) characters of `text`
// copied right-aligned: "No Interface" gives "0000No Interface", the empty
// text "0000000000000000", a 16-character serial itself.
InterfaceSerial TextToSerial(std::string_view text);

// Whether `serial` is in `connected`, walking from the first slot: a slot that
// reads "0000000000000000" up to its first zero byte ends the walk.
bool SerialConnected(const InterfaceList& connected, const InterfaceSerial& serial);

// A list with every slot "0000000000000000".
InterfaceList EmptyInterfaceList();

}  // namespace veltrane::ports
