// SPDX-License-Identifier: MIT
// The node's start-up, the one path the programs run and the tests test:
// the node's defaults, the configuration's defaults with the first adapter
// listed chosen (its primary network), the sub-net and universes at 0, then
// one poll reply to the broadcast address. The input copies and the frames
// are the caller's to clear before (the runtime's start clears them first).
#pragma once

#include <vector>

#include "artnet/addressing.h"
#include "artnet/node.h"
#include "artnet/node_display.h"
#include "config/node_config.h"

namespace veltrane::artnet {

// `config` must be the configuration `node` was made with, and `display` its
// display.
void StartNode(Node& node, config::NodeConfig& config, const std::vector<ListedAdapter>& adapters,
               NodeDisplay& display);

}  // namespace veltrane::artnet
