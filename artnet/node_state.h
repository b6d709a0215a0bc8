// SPDX-License-Identifier: MIT
// The node's Art-Net configuration and status: one record for the whole run,
// owned by the Node and touched only on the runtime's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "dmx/frames.h"

namespace veltrane::artnet {

inline constexpr std::size_t kShortNameLen = 18;
inline constexpr std::size_t kLongNameLen = 64;

enum class IndicatorMode : std::uint8_t { kMute = 0, kNormal = 1, kLocate = 2 };

// Per-port arrays are indexed 0..3 for ports 1..4.
struct NodeState {
  std::uint8_t DmxSequence = 0;  // Sequence of the next ArtDmx sent
  bool ReplyOnChange = false;    // TalkToMe bit 1 of the last ArtPoll
  bool ReplyBroadcast = true;    // TalkToMe bit 0 of the last ArtPoll was clear
  // ArtDiagData: the last ArtPoll's TalkToMe bits 2 and 3, and its
  // DiagPriority, the least priority of the lines sent.
  bool DiagEnabled = false;
  bool DiagUnicast = false;
  std::uint8_t DiagPriority = 0;
  IndicatorMode Indicator = IndicatorMode::kNormal;
  bool NetworkProgrammed = false;  // addressing set by ArtAddress differs from the local choice

  // Addresses are kept as dotted-quad texts: that is what is shown, saved and
  // sent to; an empty NodeIP means the node has no address yet.
  std::string NodeIP;
  std::string BroadcastIP;
  std::string LastPollerIP;
  std::string NodeSubnetMask;
  std::string NodeMAC;  // "00:11:22:AA:BB:CC", upper-case hex

  std::uint8_t Net = 0;     // 0..127, the Port-Address's top seven bits
  std::uint8_t Subnet = 0;  // 0..15
  std::array<std::uint8_t, dmx::kPortCount> UniIn{};   // 0..15 each
  std::array<std::uint8_t, dmx::kPortCount> UniOut{};  // 0..15 each
  std::array<bool, dmx::kPortCount> InputEnabled{true, true, true, true};
  std::array<bool, dmx::kPortCount> MergeLtp{};  // true LTP, false HTP
  std::array<bool, dmx::kPortCount> Merging{};

  std::array<std::uint8_t, kShortNameLen> ShortName{};  // raw bytes, maybe unterminated
  std::array<std::uint8_t, kLongNameLen> LongName{};
  std::uint16_t ReportCode = 1;
  std::uint16_t ReportCounter = 0;  // replies built so far, modulo 65536
};

// A name field's text: its bytes up to the first zero byte, or all of them.
template <std::size_t N>
std::string NameFieldText(const std::array<std::uint8_t, N>& field) {
  std::string text;
  for (std::uint8_t b : field) {
    if (b == 0) break;
    text.push_back(static_cast<char>(b));
  }
  return text;
}

}  // namespace veltrane::artnet
