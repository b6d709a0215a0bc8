// SPDX-License-Identifier: MIT
// The mapping between the window and the model, without Qt: the drop-down
// positions and item lists, the focus rule of the custom edit boxes, the
// label texts, and the handlers named after the widgets. A widget's event
// changes this form and its handler gives the model's commands
// (config/node_config.h) for the runtime to run; what the runtime then
// publishes (runtime::Snapshot) comes back through Show(), which forms the
// texts and positions the window shows.
//
// On the window's thread; the runtime is never called from here.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/node_config.h"
#include "dmx/frames.h"
#include "gateway/network_form.h"
#include "ports/interface_serial.h"
#include "runtime/runtime.h"

namespace veltrane::gateway {

// The interface boxes' first item: the port has no device.
inline constexpr std::string_view kNoInterfaceText = "No Interface";
// The protocol boxes' items, in config::Protocol's order.
inline constexpr const char* kProtocolItems[] = {"Art-Net", "sACN"};

// A drop-down list as form state.
struct ComboBox {
  std::vector<std::string> items;
  int selected = -1;  // -1: no selection
  bool enabled = true;

  // The selected item's text; "" without a selection.
  std::string Text() const;
};

// The texts of the status labels (the labels' own names until the first
// snapshot).
struct StatusForm {
  std::string ArtProgIndicator = "ArtProgIndicator";
  std::string UniverseAddressSettings = "UniverseAddressSettings";
  std::string NameSettings = "NameSettings";
  std::array<std::string, dmx::kPortCount> MeI{"MeI1", "MeI2", "MeI3", "MeI4"};
  std::array<std::string, dmx::kPortCount> InD{"InD1", "InD2", "InD3", "InD4"};
};

class WindowForm {
 public:
  using Commands = std::vector<config::Command>;

  // The design state: every interface box "No Interface", every mode box the
  // eight mode texts with "0: Standby", disabled.
  WindowForm();

  NetworkForm network;
  std::array<ComboBox, dmx::kPortCount> IfBox;   // IfBox1..4
  std::array<ComboBox, dmx::kPortCount> IfCBox;  // IfCBox1..4
  std::array<ComboBox, dmx::kPortCount> ProtoBox;  // ProtoBox1..4
  StatusForm status;

  // What the runtime published: lists, positions and texts follow it. The
  // custom texts follow only when the configuration's change (the user may
  // be typing in them); an interface box follows a binding that changed, and
  // one that shows a device the port does not have goes back to "No
  // Interface".
  void Show(const runtime::Snapshot& snapshot);

  // --- The widgets' events (ports are 1..4) ---
  // A choice in ArtNICBox or ArtNetworkBox, or one of the two custom edit
  // boxes losing the focus: a refused custom text gives way to the one the box had when
  // entered; then the adapter, the network and the custom network chosen.
  Commands ArtNICBoxChange();
  // One of the custom edit boxes taking the focus: the text to put back if what the user
  // leaves in the box is refused.
  void ArtCustomIPEnter();
  void ArtCustomSubnetmaskEnter();
  // A choice in ArtNetBox, ArtSubnetBox or one of the eight universe boxes:
  // all ten positions.
  Commands UniInOutBoxChange() const;
  // The interface box is about to open its list: the devices connected (as
  // last published; the runtime asks the library just before), less those
  // the other ports' boxes show.
  void IfBoxNDropDown(int port);
  // The interface box's selection changed, or it lost the focus: the device
  // shown is bound, or the port unbound.
  Commands IfBoxNChange(int port) const;
  // The mode box's selection changed.
  Commands IfCBoxNChange(int port) const;
  // The protocol box's selection changed: both directions of the port.
  Commands ProtoBoxNChange(int port) const;

 private:
  std::vector<artnet::ListedAdapter> adapters_;
  ports::InterfaceList connected_{};
  std::array<runtime::PortBinding, dmx::kPortCount> bound_{};
  std::optional<config::NodeConfig> shown_config_;
};

}  // namespace veltrane::gateway
