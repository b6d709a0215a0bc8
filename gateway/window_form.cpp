// SPDX-License-Identifier: MIT
#include "gateway/window_form.h"

#include <iterator>

#include "artnet/addressing.h"
#include "dmx/universe.h"
#include "gateway/status_texts.h"
#include "ports/interface_modes.h"

namespace veltrane::gateway {
namespace {

constexpr int kHexBoxItems = 16;  // the sub-net and universe boxes, "0".."F"
constexpr int kNetBoxItems = config::kNetCount;  // the Net box, 0..127

bool ValidPort(int port) {
  return port >= 1 && port <= dmx::kPortCount;
}

std::size_t Index(int port) {
  return static_cast<std::size_t>(port - 1);
}

}  // namespace

std::string ComboBox::Text() const {
  if (selected < 0 || static_cast<std::size_t>(selected) >= items.size()) return {};
  return items[static_cast<std::size_t>(selected)];
}

WindowForm::WindowForm() {
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    IfBox[i].items = {std::string(kNoInterfaceText)};
    IfBox[i].selected = 0;
    IfCBox[i].items.assign(ports::kInterfaceModeTexts.begin(), ports::kInterfaceModeTexts.end());
    IfCBox[i].selected = 0;
    IfCBox[i].enabled = false;
    ProtoBox[i].items.assign(std::begin(kProtocolItems), std::end(kProtocolItems));
    ProtoBox[i].selected = 0;
  }
  network.CustomIPFallback = network.ArtCustomIP;
  network.CustomMaskFallback = network.ArtCustomSubnetmask;
}

void WindowForm::Show(const runtime::Snapshot& s) {
  const config::NodeConfig& config = s.config;
  adapters_ = s.adapters;
  connected_ = s.connected;

  // "NIC Select:" names each adapter after its MAC, then what the system
  // shows beside it.
  network.ArtNICBoxItems.clear();
  network.ArtNICBoxIndex = -1;
  for (std::size_t k = 0; k < adapters_.size(); ++k) {
    network.ArtNICBoxItems.push_back(adapters_[k].mac + adapters_[k].note);
    if (adapters_[k].mac == config.adapter.mac) network.ArtNICBoxIndex = static_cast<int>(k);
  }
  // "Network:" stays empty until an adapter is chosen.
  const auto networks = artnet::NetworksForAdapter(config.adapter.mac, VELTRANE_OEM_CODE,
                                                   config.custom_ip, config.custom_mask);
  network.ArtNetworkBoxItems.clear();
  network.ArtNetworkBoxIndex = -1;
  if (networks) {
    for (int n = 0; n < artnet::kNetworkCount; ++n) {
      network.ArtNetworkBoxItems.push_back(
          NetworkItemText(n, (*networks)[static_cast<std::size_t>(n)]));
    }
    network.ArtNetworkBoxIndex = static_cast<int>(config.network);
  }
  if (!shown_config_ || shown_config_->custom_ip != config.custom_ip) {
    network.ArtCustomIP = config.custom_ip;
  }
  if (!shown_config_ || shown_config_->custom_mask != config.custom_mask) {
    network.ArtCustomSubnetmask = config.custom_mask;
  }
  if (!shown_config_) {
    network.CustomIPFallback = network.ArtCustomIP;
    network.CustomMaskFallback = network.ArtCustomSubnetmask;
  }
  // The advice keeps its initial text until the node has an address.
  if (!config.adapter.mac.empty() && !s.node.NodeIP.empty()) {
    network.NICSettings = NicAdviceText(s.node.NodeIP, s.node.NodeSubnetMask, s.node.NodeMAC);
  }
  network.ArtSubnetBox = config.subnet;
  network.ArtNetBox = config.net;
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    network.UniOutBox[Index(p)] = config.port(p).output_universe;
    network.UniInBox[Index(p)] = config.port(p).input_universe;
  }

  status.ArtProgIndicator = AddressSourceText(s.node);
  status.UniverseAddressSettings =
      AddressSettingsText(s.node, FailsafeText(s.config, s.failsafe_engaged));
  status.NameSettings = NameSettingsText(s.node);
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    status.MeI[Index(p)] = MergeIndicatorText(s.node, p);
    status.InD[Index(p)] = InputIndicatorText(s.node, p);
  }

  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const runtime::PortBinding& b = s.ports[Index(p)];
    ComboBox& box = IfBox[Index(p)];
    if (!shown_config_ || b.device != bound_[Index(p)].device) {
      if (b.device.empty()) {
        box.selected = 0;
      } else if (box.Text() != b.device) {
        // Bound by the program (the settings, a device back): its list as
        // when it opens, the device selected.
        IfBoxNDropDown(p);
        for (std::size_t k = 0; k < box.items.size(); ++k) {
          if (box.items[k] == b.device) box.selected = static_cast<int>(k);
        }
      }
    } else if (box.selected > 0 && box.Text() != b.device) {
      // A device the port could not be given is not shown as its own.
      box.selected = 0;
    }
    IfCBox[Index(p)].selected = b.mode;
    ProtoBox[Index(p)].selected = static_cast<int>(config.port(p).protocol);
    // A port on sACN shows its universe in its box ("sACN 1"): the row has
    // no room beside it.
    std::string& sacn = ProtoBox[Index(p)].items[static_cast<std::size_t>(config::Protocol::kSacn)];
    sacn = kProtocolItems[static_cast<std::size_t>(config::Protocol::kSacn)];
    if (config.port(p).protocol == config::Protocol::kSacn) {
      sacn +=
          " " + std::to_string(config::SacnUniverseOf(
                    config.port(p), {s.node.Net, s.node.Subnet,
                                     static_cast<std::uint8_t>(s.node.UniOut[Index(p)] & 0x0F)}));
    }
    IfCBox[Index(p)].enabled = !b.device.empty();
  }
  bound_ = s.ports;
  shown_config_ = config;
}

WindowForm::Commands WindowForm::ArtNICBoxChange() {
  // A refused custom text gives way to the one the box had when entered,
  // whatever started this handler, without a message.
  if (!config::IsDottedQuadText(network.ArtCustomIP)) network.ArtCustomIP = network.CustomIPFallback;
  if (!config::IsDottedQuadText(network.ArtCustomSubnetmask)) {
    network.ArtCustomSubnetmask = network.CustomMaskFallback;
  }
  Commands commands;
  const int nic = network.ArtNICBoxIndex;
  if (nic >= 0 && static_cast<std::size_t>(nic) < adapters_.size()) {
    commands.push_back(config::ChooseAdapter{adapters_[static_cast<std::size_t>(nic)].mac, ""});
  }
  // No selection (or a position the list can't have) counts as the primary
  // network.
  const int k = network.ArtNetworkBoxIndex;
  commands.push_back(config::ChooseNetwork{k >= 0 && k < artnet::kNetworkCount
                                               ? static_cast<config::Network>(k)
                                               : config::Network::kPrimary});
  if (config::IsDottedQuadText(network.ArtCustomIP) &&
      config::IsDottedQuadText(network.ArtCustomSubnetmask)) {
    commands.push_back(config::SetCustomNetwork{network.ArtCustomIP, network.ArtCustomSubnetmask});
  }
  return commands;
}

void WindowForm::ArtCustomIPEnter() {
  network.CustomIPFallback = network.ArtCustomIP;
}

void WindowForm::ArtCustomSubnetmaskEnter() {
  network.CustomMaskFallback = network.ArtCustomSubnetmask;
}

WindowForm::Commands WindowForm::UniInOutBoxChange() const {
  // A box without a selection changes nothing.
  const auto valid = [](int position) { return position >= 0 && position < kHexBoxItems; };
  Commands commands;
  if (network.ArtNetBox >= 0 && network.ArtNetBox < kNetBoxItems) {
    commands.push_back(config::SetNet{network.ArtNetBox});
  }
  if (valid(network.ArtSubnetBox)) commands.push_back(config::SetSubnet{network.ArtSubnetBox});
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const int out = network.UniOutBox[Index(p)];
    const int in = network.UniInBox[Index(p)];
    if (valid(out)) commands.push_back(config::SetOutputUniverse{p, out});
    if (valid(in)) commands.push_back(config::SetInputUniverse{p, in});
  }
  return commands;
}

void WindowForm::IfBoxNDropDown(int port) {
  if (!ValidPort(port)) return;
  ComboBox& box = IfBox[Index(port)];
  box.items = {std::string(kNoInterfaceText)};
  box.selected = 0;
  for (const ports::InterfaceSerial& slot : connected_) {
    if (ports::SerialToText(slot) == ports::kNoSerialText) break;
    bool shown_elsewhere = false;
    for (int q = 1; q <= dmx::kPortCount; ++q) {
      if (q != port && slot == ports::TextToSerial(IfBox[Index(q)].Text())) shown_elsewhere = true;
    }
    if (!shown_elsewhere) box.items.push_back(ports::SerialToText(slot));
  }
}

WindowForm::Commands WindowForm::IfBoxNChange(int port) const {
  if (!ValidPort(port)) return {};
  const ComboBox& box = IfBox[Index(port)];
  const std::string t = box.Text();
  const std::string& bound = bound_[Index(port)].device;
  if (!bound.empty() && t == bound) return {};  // the linked device again: nothing to do
  // A box without a selection is taken as "No Interface": no device to link.
  if (box.selected <= 0 || !config::IsSerialText(t)) return {config::UnbindDevice{port}};
  return {config::BindDevice{port, t, 0}};
}

WindowForm::Commands WindowForm::ProtoBoxNChange(int port) const {
  if (!ValidPort(port)) return {};
  const int protocol = ProtoBox[Index(port)].selected;
  if (protocol < 0 || static_cast<std::size_t>(protocol) >= std::size(kProtocolItems)) return {};
  return {config::SetProtocol{port, static_cast<config::Protocol>(protocol)}};
}

WindowForm::Commands WindowForm::IfCBoxNChange(int port) const {
  if (!ValidPort(port)) return {};
  const int mode = IfCBox[Index(port)].selected;
  // Without a selection no mode is sent.
  if (mode < 0 || mode >= config::kModeCount) return {};
  return {config::SetMode{port, mode}};
}

}  // namespace veltrane::gateway
