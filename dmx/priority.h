// SPDX-License-Identifier: MIT
// The words of a merge that every protocol and the configuration share: the
// priority range (sACN's 0..200; every Art-Net source has the default) and
// how equal priorities merge.
#pragma once

#include <cstdint>

namespace veltrane::dmx {

inline constexpr std::uint8_t kMaxPriority = 200;
inline constexpr std::uint8_t kDefaultPriority = 100;

// Equal priorities merge by the highest level (HTP) or the latest (LTP).
enum class MergeMode : std::uint8_t { kHtp, kLtp };

}  // namespace veltrane::dmx
