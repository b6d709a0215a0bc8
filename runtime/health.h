// SPDX-License-Identifier: MIT
// The node's health line: whether it listens, and where, or why not. It
// owns nothing: a function of the socket's state, the node's adapter and
// address, and the adapters the system has now. The runtime thread asks it
// at the start, on every tick (an address comes and goes with DHCP or a
// cable) and when the network changes, and shows and logs what
// changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "artnet/adapters.h"
#include "artnet/node_state.h"
#include "runtime/device_keeper.h"

namespace veltrane::runtime {

// Finds the adapter with a MAC address and its addresses; nullopt: none has
// it.
using AdapterFinder = std::function<std::optional<artnet::AdapterAddresses>(std::string_view mac)>;

struct Health {
  std::string line;    // short, for the info pane
  std::string detail;  // a whole sentence, for its tool tip and the log
  bool ok = false;     // false when the user should act
};

// `listening` false: the socket could not be opened, for `socket_error`.
Health AssessHealth(std::uint16_t port, bool listening, const std::string& socket_error,
                    const artnet::NodeState& state, const AdapterFinder& find_adapter);

// A health that is `ok` as far as the network goes, with `port`'s wanted
// device not bound (or taking no data): not ok, saying which and why. Any
// other health stays as it is: the network's problem is told first.
Health WithDevice(Health health, int port, const DeviceStatus& status);

}  // namespace veltrane::runtime
