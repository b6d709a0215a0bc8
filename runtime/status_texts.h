// The texts of the window's status displays, as functions of the node's state.
// The window's refresh operations hand them to their labels; nothing here
// touches a widget or changes the node.
#pragma once

#include <string>
#include <string_view>

#include "artnet/node_state.h"

namespace veltrane::runtime {

// Multi-line status texts break their lines with a line feed, then a carriage
// return, in that order.
inline constexpr std::string_view kStatusLineBreak = "\n\r";

// ArtProgIndicator: where the addressing in force comes from.
std::string AddressSourceText(const artnet::NodeState& state);
// UniverseAddressSettings: the sub-net and the eight universes in force.
std::string AddressSettingsText(const artnet::NodeState& state);
// NameSettings: the node's short and long name.
std::string NameSettingsText(const artnet::NodeState& state);
// MeI1..MeI4 and InD1..InD4; port is 1..4.
std::string MergeIndicatorText(const artnet::NodeState& state, int port);
std::string InputIndicatorText(const artnet::NodeState& state, int port);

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

}  // namespace veltrane::runtime
