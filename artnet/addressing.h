// SPDX-License-Identifier: MIT
// The node's address and Art-Net addressing from the configuration. The node
// neither reads nor changes the computer's IP configuration: from the chosen
// adapter's MAC it works out the address the node takes as its own on the
// primary (2.x.y.z/8), secondary (10.x.y.z/8) or a custom network (the user
// is told which address and mask the adapter must be given).
//
// On the runtime's thread. These write NodeIP, NodeSubnetMask, BroadcastIP,
// NodeMAC, Net, Subnet, UniOut, UniIn and NetworkProgrammed of NodeState, and
// report through the display and the reply sink.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artnet/adapters.h"
#include "artnet/node_display.h"
#include "artnet/node_state.h"
#include "artnet/reply_sink.h"
#include "config/node_config.h"

namespace veltrane::artnet {

// The networks in the configuration's order (config::Network).
inline constexpr int kPrimaryNetwork = 0;
inline constexpr int kSecondaryNetwork = 1;
inline constexpr int kCustomNetwork = 2;
inline constexpr int kNetworkCount = config::kNetworkCount;

struct ArtNetwork {
  std::string address;  // dotted quad
  std::string mask;     // dotted quad
};

// Whether a custom address or mask text is accepted: the model's rule.
using config::IsDottedQuadText;

// The three networks for an adapter: primary "2.x.b5.b6" and secondary
// "10.x.b5.b6" with mask "255.0.0.0", where x = (b4 + low byte of oem_code)
// mod 256 and b4..b6 are the MAC's last three bytes; then the custom texts.
// Nothing when `mac` is not a 17-character MAC text.
std::optional<std::array<ArtNetwork, kNetworkCount>> NetworksForAdapter(
    std::string_view mac, std::uint16_t oem_code, std::string_view custom_ip,
    std::string_view custom_mask);

// (address AND mask) OR NOT mask as a dotted quad; nothing when either text
// is not one.
std::optional<std::string> DirectedBroadcast(std::string_view address, std::string_view mask);

// --- In the node's words ---------------------------------------------------------

// An adapter as listed: its MAC and what the system shows beside it
// (AdapterLister::AdapterNote), in listing order.
struct ListedAdapter {
  std::string mac;
  std::string note;
};
std::vector<ListedAdapter> ListAdapters(AdapterLister& adapters);

// Takes the configuration's adapter and network into NodeState: NodeMAC, and
// NodeIP, NodeSubnetMask and BroadcastIP of the chosen network. False when
// there is no address to take (no adapter chosen, or a custom network that
// gives no broadcast address); the address texts then keep their values.
// The first form uses the build's OemCode.
bool TakeNetwork(const config::NodeConfig& config, NodeState& state);
bool TakeNetwork(const config::NodeConfig& config, NodeState& state, std::uint16_t oem_code);
// The locally chosen Net, sub-net and universes into NodeState, which is then
// addressed locally (NetworkProgrammed false).
void TakeLocalAddressing(const config::NodeConfig& config, NodeState& state);

// What a change of the configuration's network or local addressing does:
// Take..., then the display refreshed and a controller that asked for replies
// on change told (the network's only when its address was taken).
bool UseNetwork(const config::NodeConfig& config, NodeState& state, NodeDisplay& display,
                ReplySink& reply);
void UseLocalAddressing(const config::NodeConfig& config, NodeState& state, NodeDisplay& display,
                        ReplySink& reply);

}  // namespace veltrane::artnet
