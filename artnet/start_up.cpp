#include "artnet/start_up.h"

#include "artnet/addressing.h"

namespace veltrane::artnet {

void StartNode(Node& node, NetworkForm& form, AdapterLister& adapters, NodeDisplay& display) {
  node.InitGatewayDefaults();
  InitNetworkForm(form, adapters, node.state(), display, node);
  // With the default reply policy this is the one reply to the broadcast.
  node.ReplyToController();
}

}  // namespace veltrane::artnet
