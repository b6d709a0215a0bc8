// SPDX-License-Identifier: MIT
// What the HTTP side shows of the node: one consistent copy taken on the
// runtime thread (Capture, run as a posted command) and read on the HTTP
// threads, and its JSON. The runtime's snapshot (TakeSnapshot) is the
// window's and hands its messages over once, so the service's HTTP side
// takes its own copy, of what it needs only, through the runtime's command
// queue: the packet path does not change.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "artnet/node_state.h"
#include "config/node_config.h"
#include "dmx/frames.h"
#include "ports/interface_serial.h"
#include "runtime/counters.h"
#include "runtime/device_keeper.h"
#include "runtime/health.h"

namespace veltrane::runtime {
class Runtime;
}

namespace veltrane::web {

// A source of a port's merge, as the core holds it.
struct SourceView {
  std::string protocol;  // "artnet" or "sacn"
  std::string address;   // dotted quad of its last frame
  std::string name;      // as it names itself; empty until known
  int priority = 0;
  std::string cid;  // sACN's, lower-case 8-4-4-4-12; empty for Art-Net
};

struct PortView {
  std::string bound;                // the bound device's serial; empty: none
  int mode = 0;                     // the port manager's
  bool output_active = false;       // the mode takes output from the network
  bool input_active = false;        // the mode gives input to the network
  bool merging = false;             // two sources or more contribute to the output
  std::vector<SourceView> sources;  // in the order of the merge's slots
  bool output_flowing = false;      // a source of either protocol fed it lately
  bool input_flowing = false;       // the input changed lately (the sampler's to say)
  // Test levels (runtime/test_levels.h): the first channel and the levels;
  // empty: no test.
  int test_from = 1;
  std::vector<std::uint8_t> test_levels;
  runtime::DeviceStatus device;    // the wanted device's state
  bool failsafe_engaged = false;   // no data for the failsafe time
};

struct NodeView {
  config::NodeConfig config;
  artnet::NodeState state;
  std::array<PortView, dmx::kPortCount> ports{};
  std::vector<std::string> connected;  // the library's devices, in its order
  runtime::Health health;
  // The HTTP side's to fill: the program's version and seconds since the start.
  std::string version;
  std::int64_t uptime_seconds = 0;
  runtime::NodeCounters counters;
  // Datagrams received by kind: ArtPoll, ArtDmx, ArtSync, ArtAddress,
  // ArtInput, sACN.
  std::array<std::uint64_t, 6> received{};
  bool failsafe_scene = false;  // a scene was recorded (or kept from an earlier run)
  // What goes out: the merge's output with any test levels over it.
  std::array<dmx::DmxFrame, dmx::kPortCount> output{};
  std::array<dmx::DmxFrame, dmx::kPortCount> input{};
};

// On the runtime thread.
void Capture(runtime::Runtime& runtime, NodeView& view);

// The API's documents (docs/openapi.yaml). Text from the network (names) is
// passed on as it is, with bytes that are no UTF-8 replaced.
std::string NodeJson(const NodeView& view);
std::string PortsJson(const NodeView& view);
std::string PortJson(const NodeView& view, int port);
std::string DevicesJson(const NodeView& view);
std::string LevelsJson(const NodeView& view, int port);
// A JSON document {"error": text}.
std::string ErrorJson(const std::string& text);

// The 15-bit Port-Address of a universe of the node.
int PortAddress(int net, int subnet, int universe);

}  // namespace veltrane::web
