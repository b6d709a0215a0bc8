// SPDX-License-Identifier: MIT
// The plain state of the window's "Art-Net Device Control" group and of the
// nine addressing drop-downs (window_form.h keeps it): a user's choice is
// written here, the handler of the same name makes the model's commands of
// it, and what the runtime then publishes is shown here again.
//
// Drop-down positions count from 0; -1 means no selection.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "dmx/frames.h"

namespace veltrane::gateway {

struct NetworkForm {
  // "NIC Select:": one MAC text per adapter, in listing order.
  std::vector<std::string> ArtNICBoxItems;
  int ArtNICBoxIndex = -1;
  // "Network:": empty until an adapter is chosen, then always three items
  // (primary, secondary, custom network).
  std::vector<std::string> ArtNetworkBoxItems;
  int ArtNetworkBoxIndex = -1;
  // The two edit boxes, with their initial texts.
  std::string ArtCustomIP = "127.0.0.1";
  std::string ArtCustomSubnetmask = "255.0.0.0";
  // The texts put back when an edited custom text is refused: taken when the
  // box is entered, and at start-up.
  std::string CustomIPFallback;
  std::string CustomMaskFallback;
  // The advice label; keeps its initial text until an adapter is chosen.
  std::string NICSettings = "NICSettings";

  // Addressing drop-downs, items "0".."F" each, so a position is the value.
  // Per-port arrays are indexed 0..3 for ports 1..4.
  int ArtSubnetBox = -1;
  // The Net beside the sub-net, 0..127 (shown "0".."7F").
  int ArtNetBox = -1;
  std::array<int, dmx::kPortCount> UniOutBox{-1, -1, -1, -1};
  std::array<int, dmx::kPortCount> UniInBox{-1, -1, -1, -1};
};

}  // namespace veltrane::gateway
