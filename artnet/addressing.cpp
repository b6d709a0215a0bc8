// SPDX-License-Identifier: MIT
#include "artnet/addressing.h"

#include "artnet/dotted_quad.h"

#ifndef VELTRANE_OEM_CODE
#error "VELTRANE_OEM_CODE must be set by the build (CMake cache variable of the same name)"
#endif

namespace veltrane::artnet {
namespace {

constexpr std::uint16_t kBuildOemCode = VELTRANE_OEM_CODE;
constexpr std::size_t kMacTextLen = 17;  // "HH:HH:HH:HH:HH:HH"
constexpr std::string_view kClassAMask = "255.0.0.0";

std::optional<std::uint8_t> HexByte(std::string_view two) {
  std::uint8_t value = 0;
  for (char c : two) {
    value = static_cast<std::uint8_t>(value << 4);
    if (c >= '0' && c <= '9')
      value |= static_cast<std::uint8_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      value |= static_cast<std::uint8_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<std::uint8_t>(c - 'a' + 10);
    else
      return std::nullopt;
  }
  return value;
}

std::string Quad(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::to_string(a) + '.' + std::to_string(b) + '.' + std::to_string(c) + '.' +
         std::to_string(d);
}

}  // namespace

std::optional<std::array<ArtNetwork, kNetworkCount>> NetworksForAdapter(
    std::string_view mac, std::uint16_t oem_code, std::string_view custom_ip,
    std::string_view custom_mask) {
  if (mac.size() != kMacTextLen) return std::nullopt;
  // The fourth, fifth and sixth bytes: characters 10-11, 13-14, 16-17.
  const auto b4 = HexByte(mac.substr(9, 2));
  const auto b5 = HexByte(mac.substr(12, 2));
  const auto b6 = HexByte(mac.substr(15, 2));
  if (!b4 || !b5 || !b6) return std::nullopt;
  const unsigned x = (*b4 + (oem_code & 0xFFu)) % 256u;
  return std::array<ArtNetwork, kNetworkCount>{
      ArtNetwork{Quad(2, x, *b5, *b6), std::string(kClassAMask)},
      ArtNetwork{Quad(10, x, *b5, *b6), std::string(kClassAMask)},
      ArtNetwork{std::string(custom_ip), std::string(custom_mask)},
  };
}

std::optional<std::string> DirectedBroadcast(std::string_view address, std::string_view mask) {
  const auto a = ParseDottedQuad(address);
  const auto m = ParseDottedQuad(mask);
  if (!a || !m) return std::nullopt;
  return FormatDottedQuad((*m & *a) | ~*m);
}

std::vector<ListedAdapter> ListAdapters(AdapterLister& adapters) {
  std::vector<ListedAdapter> listed;
  for (const std::string& mac : AdapterMacs(adapters.ListAdapterMacs())) {
    listed.push_back({mac, adapters.AdapterNote(mac)});
  }
  return listed;
}

bool TakeNetwork(const config::NodeConfig& config, NodeState& state) {
  return TakeNetwork(config, state, kBuildOemCode);
}

bool TakeNetwork(const config::NodeConfig& config, NodeState& state, std::uint16_t oem_code) {
  state.NodeMAC = config.adapter.mac;
  const auto networks =
      NetworksForAdapter(state.NodeMAC, oem_code, config.custom_ip, config.custom_mask);
  if (!networks) return false;
  const ArtNetwork& chosen = (*networks)[static_cast<std::size_t>(config.network)];
  const auto broadcast = DirectedBroadcast(chosen.address, chosen.mask);
  if (!broadcast) return false;
  state.NodeIP = chosen.address;
  state.NodeSubnetMask = chosen.mask;
  state.BroadcastIP = *broadcast;
  return true;
}

bool UseNetwork(const config::NodeConfig& config, NodeState& state, NodeDisplay& display,
                ReplySink& reply) {
  const bool taken = TakeNetwork(config, state);
  display.AddressChanged();
  if (taken) reply.ReplyIfAsked();
  return taken;
}

void UseLocalAddressing(const config::NodeConfig& config, NodeState& state, NodeDisplay& display,
                        ReplySink& reply) {
  TakeLocalAddressing(config, state);
  display.RefreshAddressDisplay();
  reply.ReplyIfAsked();
}

void TakeLocalAddressing(const config::NodeConfig& config, NodeState& state) {
  state.Net = config.net;
  state.Subnet = config.subnet;
  for (std::size_t i = 0; i < state.UniOut.size(); ++i) {
    state.UniOut[i] = config.ports[i].output_universe;
    state.UniIn[i] = config.ports[i].input_universe;
  }
  state.NetworkProgrammed = false;
}

}  // namespace veltrane::artnet
