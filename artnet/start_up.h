// The node's start-up, the one path the programs run and the tests test:
// the node's defaults, the adapter list with the first adapter chosen (its
// primary network), the sub-net and universe boxes at 0, then one poll reply
// to the broadcast address. The input copies and the frames are the
// caller's to clear before (the window's creation clears them first).
#pragma once

#include "artnet/adapters.h"
#include "artnet/network_form.h"
#include "artnet/node.h"
#include "artnet/node_display.h"

namespace veltrane::artnet {

// `form` must be the form `node` was made with, and `display` its display.
void StartNode(Node& node, NetworkForm& form, AdapterLister& adapters, NodeDisplay& display);

}  // namespace veltrane::artnet
