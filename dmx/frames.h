// SPDX-License-Identifier: MIT
// The DMX core's data: a universe's frame, and the four ports' frames and the
// flags that say whether each port's device takes output from the network or
// gives input to it. No protocol and no device is known here. Ports are
// numbered 1..4 in the window and on the wire; arrays here are indexed 0..3
// (port p at [p - 1]).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace veltrane::dmx {

inline constexpr int kPortCount = 4;
inline constexpr std::size_t kDmxChannels = 512;  // one DMX512 universe

// 512 channel values, channel 1 first. Aligned so that whole-frame loops
// vectorise and the library can copy it in cache lines.
struct alignas(64) DmxFrame {
  std::array<std::uint8_t, kDmxChannels> ch{};

  std::uint8_t* data() { return ch.data(); }
  const std::uint8_t* data() const { return ch.data(); }
  std::uint8_t& operator[](std::size_t i) { return ch[i]; }
  std::uint8_t operator[](std::size_t i) const { return ch[i]; }
  friend bool operator==(const DmxFrame&, const DmxFrame&) = default;
};

// The frames never move for the whole run: their addresses are handed to the
// driver library when a link opens. Written on the runtime's thread only; the
// library touches them only inside its dispatch call on that thread.
struct PortFrames {
  std::array<DmxFrame, kPortCount> PortOutFrame{};  // written only by the port's merge
  std::array<DmxFrame, kPortCount> PortInFrame{};   // written by the library
  std::array<bool, kPortCount> PortOutActive{};     // mode includes PC Out -> DMX Out
  std::array<bool, kPortCount> PortInActive{};      // mode includes DMX In -> PC In
};

}  // namespace veltrane::dmx
