// SPDX-License-Identifier: MIT
// The eight interface modes: how a device routes data between its DMX input,
// its DMX output and the computer (PC).
#pragma once

#include <array>
#include <string_view>

namespace veltrane::ports {

inline constexpr int kModeCount = 8;

// Mode m's name, as the window lists it and the log says it.
inline constexpr std::array<std::string_view, kModeCount> kInterfaceModeTexts = {
    "0: Standby",
    "1: DMX In -> DMX Out",
    "2: PC Out -> DMX Out",
    "3: DMX In + PC Out -> DMX Out",
    "4: DMX In -> PC In",
    "5: DMX In -> DMX Out & DMX In -> PC In",
    "6: PC Out -> DMX Out & DMX In -> PC In",
    "7: DMX In + PC Out -> DMX Out & DMX In -> PC In",
};

// The mode includes "PC Out -> DMX Out": the port's output frame reaches the line.
constexpr bool ModeSendsPcOut(int mode) {
  return mode == 2 || mode == 3 || mode == 6 || mode == 7;
}
// The mode includes "DMX In -> PC In": the device fills the port's input frame.
constexpr bool ModeFeedsPcIn(int mode) {
  return mode >= 4 && mode < kModeCount;
}

}  // namespace veltrane::ports
