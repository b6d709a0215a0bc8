// SPDX-License-Identifier: MIT
#include "artnet/start_up.h"

namespace veltrane::artnet {

void StartNode(Node& node, config::NodeConfig& config, const std::vector<ListedAdapter>& adapters,
               NodeDisplay& display) {
  node.ResetToDefaults();
  config = config::NodeConfig{};
  if (!adapters.empty()) config.adapter.mac = adapters.front().mac;
  TakeNetwork(config, node.state());
  TakeLocalAddressing(config, node.state());
  display.AddressChanged();
  // With the default reply policy this is the one reply to the broadcast.
  node.ReplyToController();
}

}  // namespace veltrane::artnet
