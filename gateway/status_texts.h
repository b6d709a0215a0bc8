// SPDX-License-Identifier: MIT
// The texts of the window's status labels, as functions of the node's state
// (a snapshot's). Nothing here touches a widget or changes the node.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "artnet/addressing.h"
#include "artnet/node_state.h"
#include "config/node_config.h"

namespace veltrane::gateway {

// Multi-line status texts break their lines with a line feed, then a carriage
// return, in that order.
inline constexpr std::string_view kStatusLineBreak = "\n\r";

// ArtProgIndicator: where the addressing in force comes from.
std::string AddressSourceText(const artnet::NodeState& state);
// UniverseAddressSettings: the sub-net and the eight universes in force;
// `failsafe` (FailsafeText) follows the sub-net on the first line.
std::string AddressSettingsText(const artnet::NodeState& state, std::string_view failsafe = {});
// The failsafe, told once it is not the default hold: "Failsafe: Zero after
// 10 s", with the ports whose failsafe is engaged ("..., on at 1 3").
// Empty for hold, engaged or not: the outputs then do what they always did.
std::string FailsafeText(const config::NodeConfig& config,
                         const std::array<bool, dmx::kPortCount>& engaged);
// NameSettings: the node's short and long name.
std::string NameSettingsText(const artnet::NodeState& state);
// MeI1..MeI4 and InD1..InD4; port is 1..4.
std::string MergeIndicatorText(const artnet::NodeState& state, int port);
std::string InputIndicatorText(const artnet::NodeState& state, int port);

using artnet::NameFieldText;

// ArtNetworkBox's items: "Primary Network (2.173.104.22, 255.0.0.0)" and its
// two siblings, for network 0..2.
std::string NetworkItemText(int network, const artnet::ArtNetwork& net);
// NICSettings, the advice what the adapter must be set to; lines end with LF
// then CR.
std::string NicAdviceText(std::string_view ip, std::string_view mask, std::string_view mac);

}  // namespace veltrane::gateway
