// SPDX-License-Identifier: MIT
// The JSON API's requests in the model's words: a body (or a path, or a
// query) in, the configuration's commands or a sentence that names the field
// out. Pure functions: no runtime, no socket, no clock, so a table of bodies
// tests them and a fuzzer drives them (fuzz/web_request_fuzz.cpp).
//
// A PATCH is parsed and checked here on the HTTP side; its commands are made
// on the runtime thread against the configuration of that moment (a device
// given without a mode keeps the port's mode) and applied there in one
// Configure() batch, so a body with one bad field changes nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/node_config.h"
#include "dmx/frames.h"

namespace veltrane::web {

// Bodies above this are refused with 413 before they are parsed.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Arrays and objects nested deeper than this are refused before parsing: no
// request of the API needs more than one level.
inline constexpr int kMaxJsonDepth = 8;

// PATCH /api/v1/ports/{n}: the fields a body may carry; absent ones stay.
struct PortPatch {
  bool device_given = false;
  std::optional<std::string> device;  // given and null: unbind
  std::optional<int> mode;
  std::optional<int> output_universe;
  std::optional<int> input_universe;
  std::optional<config::Protocol> protocol;
  std::optional<config::MergeMode> merge;
  std::optional<int> sacn_universe;  // 0: the Port-Address's again
};

// PATCH /api/v1/node.
struct NodePatch {
  std::optional<std::string> short_name;
  std::optional<std::string> long_name;
  std::optional<int> net;
  std::optional<int> subnet;
  std::optional<config::Failsafe> failsafe;
  std::optional<int> failsafe_seconds;  // 1..60
};

// A parse's outcome: `error` empty when `value` holds the request.
template <typename T>
struct Parsed {
  T value{};
  std::string error;  // "mode: 9 is out of range (0..7)"
  bool ok() const { return error.empty(); }
};

Parsed<PortPatch> ParsePortPatch(std::string_view body);
Parsed<NodePatch> ParseNodePatch(std::string_view body);
// POST /api/v1/login: {"password": "..."}.
Parsed<std::string> ParseLogin(std::string_view body);

// PUT /api/v1/ports/{n}/test: {"from": 1, "levels": [255, 0, ...]}, the
// levels of channels from `from` on, all within the 512 channels.
struct TestLevelsPut {
  int from = 1;
  std::vector<std::uint8_t> levels;
};
inline constexpr std::size_t kDmxChannels = 512;
Parsed<TestLevelsPut> ParseTestLevels(std::string_view body);

// The commands of a port's patch, given what the port is set to now: a
// device and a mode become one BindDevice (a device without a mode keeps the
// port's mode; the device it has already is not bound again), null unbinds.
std::vector<config::Command> PortCommands(int port, const PortPatch& patch,
                                          const config::PortConfig& now);
std::vector<config::Command> NodeCommands(const NodePatch& patch);

// A device the commands bind that another port has, bound (`bound`: each
// port's serial, empty when unbound) or waited for (its configured device):
// that port and the serial; port 0 when there is none. Taking it would take
// that port off air, so the change is refused whole.
struct DeviceHolder {
  int port = 0;
  std::string serial;
};
DeviceHolder DeviceOfAnotherPort(const std::vector<config::Command>& commands,
                                 const config::NodeConfig& config,
                                 const std::array<std::string, dmx::kPortCount>& bound);

// "/api/v1/ports/3" and the like: the port 1..kPortCount, or 0 when the text
// is no port number of the node.
int ParsePortNumber(std::string_view text);
// "?ports=1,2": which ports' levels an event stream carries; empty text:
// all of them. An error names what is wrong.
Parsed<std::vector<int>> ParsePortList(std::string_view text);

// The protocol's and the merge mode's words in the API.
const char* ProtocolName(config::Protocol protocol);
const char* MergeName(config::MergeMode merge);

}  // namespace veltrane::web
