// SPDX-License-Identifier: MIT
#include "runtime/health.h"

#include <algorithm>

namespace veltrane::runtime {

// Turns the current network state into one short line and one full sentence, then lets a device
// problem replace a good result. The checks run from the most basic cause to the least: socket,
// chosen adapter, adapter present, address held. Only the branch that passes them all sets ok, and
// WithDevice relies on that flag, so it must be given the result of this function.
Health AssessHealth(std::uint16_t port_number, bool listening, const std::string& socket_error,
                    const artnet::NodeState& s, const AdapterFinder& find_adapter) {
  Health h;
  const std::string port = std::to_string(port_number);
  if (!listening) {
    // Judged from the wording of the error text, so a message without "in use" is reported as a
    // port that could not be opened.
    const bool taken = socket_error.find("in use") != std::string::npos;
    h.line = "Not listening: UDP port " + port + (taken ? " is taken" : " could not be opened");
    h.detail = socket_error;
  } else if (s.NodeMAC.empty()) {
    h.line = "No adapter chosen: no poll is answered";
    h.detail = "No network adapter is chosen, so the node has no address and answers no poll.";
  } else {
    // An empty finder counts as finding no adapter; calling it would throw.
    const auto adapter = find_adapter ? find_adapter(s.NodeMAC) : std::nullopt;
    // The test of adapter comes first, so a missing one is not dereferenced.
    const bool holds = adapter && std::find(adapter->ipv4.begin(), adapter->ipv4.end(), s.NodeIP) !=
                                      adapter->ipv4.end();
    if (!adapter) {
      h.line = "Listening, but adapter " + s.NodeMAC + " is gone";
      h.detail = "Listening on UDP port " + port + ", but no adapter has the MAC address " +
                 s.NodeMAC + ": nothing the node sends reaches the network.";
    } else if (!holds) {
      h.line = "Listening; " + adapter->name + " lacks " + s.NodeIP;
      h.detail = "Listening on UDP port " + port + ", but adapter " + adapter->name + " (" +
                 s.NodeMAC + ") does not hold the node's address " + s.NodeIP +
                 ": give it that address, as the advice above says.";
    } else {
      h.ok = true;
      h.line = "Listening on UDP " + port + " at " + s.NodeIP + " (" + adapter->name + ")";
      // Not "Listening...": the start-up lines say that once already.
      h.detail = "The node answers as " + s.NodeIP + " on adapter " + adapter->name +
                 " (UDP port " + port + " of every address).";
    }
  }
  return h;
}

Health WithDevice(Health health, int port, const DeviceStatus& status) {
  // A port that wants no device, or has it bound, adds nothing.
  if (!health.ok || status.state == DeviceState::kNone || status.state == DeviceState::kBound) {
    return health;
  }
  const std::string which = "Port " + std::to_string(port) + ": device " + status.device + " ";
  // With ok cleared, passing the result in again for another port returns it unchanged, so the
  // first troubled port stays on show.
  health.ok = false;
  health.line = which + DeviceKeeper::StateWords(status);
  // The short line is replaced, but the detail keeps the network sentence and adds the device's
  // after it.
  health.detail = health.detail + " " + which + DeviceKeeper::StateWords(status) +
                  (status.state == DeviceState::kHung ? ": its DMX output is held."
                                                      : ": the port sends no DMX.");
  return health;
}

}  // namespace veltrane::runtime
