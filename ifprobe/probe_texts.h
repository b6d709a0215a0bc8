// SPDX-License-Identifier: MIT
// Texts and numbers of the interface test tool's window that need no toolkit:
// the timing labels, the whole-number reader of the timing edits, the control
// byte, the firmware version text and the lines and labels of the DMX displays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::ifprobe {

// The four transmit-timing bars, top to bottom.
enum class TimingBar { kBreak = 0, kMark = 1, kInterbyte = 2, kInterframe = 3 };
inline constexpr int kTimingBarCount = 4;
inline constexpr int kTimingBarMax = 65535;  // 16-bit raw steps sent to the device

// Initial position of each bar and its label before the bar first moves. The
// interbyte label starts at "0 (0us)", which the formula would write as
// "0 (1us)": that text is the window's own, not computed.
inline constexpr int kTimingBarInitial[kTimingBarCount] = {17, 13, 0, 0};
inline constexpr const char* kTimingLabelInitial[kTimingBarCount] = {"17 (96us)", "13 (9us)",
                                                                     "0 (0us)", "0 (21us)"};

// Microseconds per raw step of each bar, as the device's documentation gives
// them; held as 80-bit extended values (long double on x86-64 Linux) so that
// the labels match the tool's established figures to the microsecond.
long double TimingFactor(TimingBar bar);

// (position + 1) x factor in extended precision, rounded to the nearest whole
// number with halves to even.
std::int64_t TimingMicroseconds(TimingBar bar, int position);

// "499 (2666us)": the position in decimal and the time in microseconds.
std::string TimingLabelText(TimingBar bar, int position);

// Reads a whole number as the timing edits accept it: leading blanks (space or
// tab), then either decimal digits with an optional sign, or hexadecimal
// digits after "$", "x" or "0x" (either case); nothing after the digits. The
// value must fit 32 bits: decimal within the signed range, hexadecimal up to
// FFFFFFFF, taken as the 32-bit pattern. Anything else gives no value. Not
// the settings file's reader (runtime/ini_file.h): a typed "x1F" is taken,
// a sign before hexadecimal is not, and the edit's text is not trimmed.
std::optional<std::int32_t> ParseWholeNumber(std::string_view text);

// Control byte of the advanced transmit timing: bit 0 interbyte delay on,
// bit 1 interframe delay on.
std::uint8_t ControlByte(bool interbyte_delay, bool interframe_delay);

// "v1.0A" for 0x010A: major (high byte) in decimal, minor as two upper-case
// hexadecimal digits.
std::string VersionText(std::uint16_t version);

// A byte as two upper-case hexadecimal digits ("0A", "FF").
std::string HexByte(std::uint8_t value);

// One line of the input list: the channel index (0 = channel 1) as three
// upper-case hexadecimal digits, ": ", the value as two ("01F: 80").
std::string InputLineText(int index, std::uint8_t value);

// Vertical channel bars run from 255 at the top (position 0) to 0 at the bottom.
inline constexpr int kChannelBarMax = 255;
inline std::uint8_t ChannelValueAt(int position) {
  return static_cast<std::uint8_t>(kChannelBarMax - position);
}

}  // namespace veltrane::ifprobe
