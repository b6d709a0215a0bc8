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

std::string NetworkItemText(int network, const ArtNetwork& net) {
  static constexpr std::array<std::string_view, kNetworkCount> kNames = {
      "Primary Network (", "Secondary Network (", "Custom Network ("};
  std::string text(kNames.at(static_cast<std::size_t>(network)));
  text += net.address;
  text += ", ";
  text += net.mask;
  text += ')';
  return text;
}

std::optional<std::string> DirectedBroadcast(std::string_view address, std::string_view mask) {
  const auto a = ParseDottedQuad(address);
  const auto m = ParseDottedQuad(mask);
  if (!a || !m) return std::nullopt;
  return FormatDottedQuad((*m & *a) | ~*m);
}

std::string NicAdviceText(std::string_view ip, std::string_view mask, std::string_view mac) {
  std::string text = "Your NIC with MAC Address ";
  text += mac;
  text += "\n\rmust have the following settings:\n\rIP Address:  ";
  text += ip;
  text += "\n\rSubnet Mask: ";
  text += mask;
  return text;
}

void ShowNicAdvice(NetworkForm& form, std::string_view ip, std::string_view mask,
                   std::string_view mac) {
  form.NICSettings = NicAdviceText(ip, mask, mac);
}

void ArtNICBoxChange(NetworkForm& form, NodeState& state, NodeDisplay& display, ReplySink& reply) {
  ArtNICBoxChange(form, state, display, reply, kBuildOemCode);
}

void ArtNICBoxChange(NetworkForm& form, NodeState& state, NodeDisplay& display, ReplySink& reply,
                     std::uint16_t oem_code) {
  // A refused custom text gives way to the one the box had when entered,
  // whatever started this handler, without a message.
  bool form_changed = false;
  if (!IsDottedQuadText(form.ArtCustomIP)) {
    form.ArtCustomIP = form.CustomIPFallback;
    form_changed = true;
  }
  if (!IsDottedQuadText(form.ArtCustomSubnetmask)) {
    form.ArtCustomSubnetmask = form.CustomMaskFallback;
    form_changed = true;
  }
  // The selected adapter, or none.
  const bool selected = form.ArtNICBoxIndex >= 0 &&
                        static_cast<std::size_t>(form.ArtNICBoxIndex) < form.ArtNICBoxItems.size();
  state.NodeMAC =
      selected
          ? std::string(AdapterItemMac(form.ArtNICBoxItems[static_cast<std::size_t>(form.ArtNICBoxIndex)]))
          : std::string();
  // The three networks the adapter's MAC gives. Without a MAC text there is
  // nothing to work out; the address texts keep their values.
  const auto networks =
      NetworksForAdapter(state.NodeMAC, oem_code, form.ArtCustomIP, form.ArtCustomSubnetmask);
  if (!networks) {
    if (form_changed) display.NetworkFormChanged();
    return;
  }
  // The network list, rebuilt. The choice survives a change of adapter; no
  // selection (or a position the list can't have) counts as the primary
  // network.
  int k = form.ArtNetworkBoxIndex;
  if (k < 0 || k >= kNetworkCount) k = kPrimaryNetwork;
  form.ArtNetworkBoxItems.clear();
  for (int n = 0; n < kNetworkCount; ++n) {
    form.ArtNetworkBoxItems.push_back(NetworkItemText(n, (*networks)[static_cast<std::size_t>(n)]));
  }
  form.ArtNetworkBoxIndex = k;
  // The chosen network becomes the node's address. The custom texts were
  // checked first thing, so they parse unless a fallback itself was never
  // accepted; then the node keeps its address.
  const ArtNetwork& chosen = (*networks)[static_cast<std::size_t>(k)];
  const auto broadcast = DirectedBroadcast(chosen.address, chosen.mask);
  if (!broadcast) {
    display.NetworkFormChanged();
    return;
  }
  state.NodeIP = chosen.address;
  state.NodeSubnetMask = chosen.mask;
  state.BroadcastIP = *broadcast;
  // What the adapter must be set to, then the reply a controller asked for.
  ShowNicAdvice(form, state.NodeIP, state.NodeSubnetMask, state.NodeMAC);
  display.NetworkFormChanged();
  reply.ReplyIfAsked();
}

void ArtCustomIPEnter(NetworkForm& form) {
  form.CustomIPFallback = form.ArtCustomIP;
}

void ArtCustomSubnetmaskEnter(NetworkForm& form) {
  form.CustomMaskFallback = form.ArtCustomSubnetmask;
}

void UniInOutBoxChange(const NetworkForm& form, NodeState& state, NodeDisplay& display,
                       ReplySink& reply) {
  // Positions are kept in 8 bits: a box without a selection (-1) gives 255.
  const auto position = [](int pos) { return static_cast<std::uint8_t>(pos); };
  state.Subnet = position(form.ArtSubnetBox);
  for (std::size_t i = 0; i < state.UniOut.size(); ++i) {
    state.UniOut[i] = position(form.UniOutBox[i]);
    state.UniIn[i] = position(form.UniInBox[i]);
  }
  state.NetworkProgrammed = false;
  display.RefreshAddressDisplay();
  reply.ReplyIfAsked();
}

void InitNetworkForm(NetworkForm& form, AdapterLister& adapters, NodeState& state,
                     NodeDisplay& display, ReplySink& reply) {
  form.ArtNICBoxItems = AdapterItems(adapters.ListAdapterMacs());
  for (std::string& item : form.ArtNICBoxItems) item += adapters.AdapterNote(item);
  form.ArtNICBoxIndex = -1;
  form.CustomIPFallback = form.ArtCustomIP;
  form.CustomMaskFallback = form.ArtCustomSubnetmask;
  if (!form.ArtNICBoxItems.empty()) {
    form.ArtNICBoxIndex = 0;
    ArtNICBoxChange(form, state, display, reply);
  }
  form.ArtSubnetBox = 0;
  form.UniOutBox.fill(0);
  form.UniInBox.fill(0);
  display.NetworkFormChanged();
}

std::vector<ListedAdapter> ListAdapters(AdapterLister& adapters) {
  std::vector<ListedAdapter> listed;
  for (const std::string& mac : AdapterItems(adapters.ListAdapterMacs())) {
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
  display.NetworkFormChanged();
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
  state.Subnet = config.subnet;
  for (std::size_t i = 0; i < state.UniOut.size(); ++i) {
    state.UniOut[i] = config.ports[i].output_universe;
    state.UniIn[i] = config.ports[i].input_universe;
  }
  state.NetworkProgrammed = false;
}

}  // namespace veltrane::artnet
