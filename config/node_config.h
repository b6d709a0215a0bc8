// SPDX-License-Identifier: MIT
// The node's configuration in its own words: which adapter it serves on,
// which network it takes its address from, its Net and sub-net, its names,
// and per port the device it wants, that device's mode, the universes and
// the merge mode. These are the locally chosen values: an ArtAddress may put
// other addressing in force for a while (artnet/node_state.h), and its
// "reset" returns to these.
//
// A plain value: a snapshot copies it, a test compares it. It changes only
// through the commands below, checked in one place (Validate), so the
// settings file, the window, a console and the HTTP API are four ways to
// issue the same changes. Nothing here knows a protocol's wire format, a
// device library or a widget.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dmx/core.h"  // FailsafeMode and its times
#include "dmx/frames.h"
#include "dmx/priority.h"
#include "dmx/universe.h"

namespace veltrane::config {

inline constexpr int kPortCount = dmx::kPortCount;  // ports are 1..kPortCount
inline constexpr int kUniverseCount = dmx::kUniverseCount;  // universes of one sub-net
inline constexpr int kSubnetCount = dmx::kSubnetCount;      // sub-nets of one Net
inline constexpr int kNetCount = dmx::kNetCount;            // the Port-Address's top 7 bits
inline constexpr int kModeCount = 8;                // device modes 0..7
inline constexpr std::size_t kSerialLength = 16;    // a device's serial, in characters
// Names as an Art-Net node carries them, less the terminating zero byte.
inline constexpr std::size_t kShortNameMax = 17;
inline constexpr std::size_t kLongNameMax = 63;

// Where the node takes its address from (artnet/addressing.h works the
// addresses out from the adapter's MAC).
enum class Network : std::uint8_t { kPrimary = 0, kSecondary = 1, kCustom = 2 };
inline constexpr int kNetworkCount = 3;

using MergeMode = dmx::MergeMode;

// Where a port takes its output from and sends its input as. While a port is
// on one protocol, the other's data for it is ignored.
enum class Protocol : std::uint8_t { kArtNet, kSacn };

// The priority the node's own sACN data carries unless told otherwise.
inline constexpr int kDefaultAcnPriority = dmx::kDefaultPriority;
inline constexpr int kAcnPriorityMax = dmx::kMaxPriority;

// What a port outputs once every source has been silent for the failsafe
// time: its last levels (the default, as before the failsafe existed),
// zeros, full, or the scene recorded for it (the DMX core's words). The
// order is Status3's coding of it in an ArtPollReply (bits 7-6).
using Failsafe = dmx::FailsafeMode;
inline constexpr int kFailsafeCount = 4;
inline constexpr int kDefaultFailsafeSeconds = static_cast<int>(dmx::kFailsafeTimeDefault.count());
inline constexpr int kFailsafeSecondsMin = static_cast<int>(dmx::kFailsafeTimeMin.count());
inline constexpr int kFailsafeSecondsMax = static_cast<int>(dmx::kFailsafeTimeMax.count());
// "hold", "zero", "full", "scene": the words of the settings file and the API.
std::string_view FailsafeName(Failsafe failsafe);
// One of those words (any case); nothing for another text.
std::optional<Failsafe> ParseFailsafe(std::string_view text);

struct Adapter {
  std::string mac;   // "00:0A:95:9D:68:16"; empty: no adapter chosen
  std::string name;  // "eth0", as the system names it; may be empty
  bool operator==(const Adapter&) const = default;
};

struct PortConfig {
  // The serial of the device the port wants; empty: none. Whether it is
  // connected and bound is the port manager's to say, not the model's.
  std::string device;
  int mode = 0;  // 0..7, see ports/interface_modes.h
  std::uint8_t output_universe = 0;
  std::uint8_t input_universe = 0;
  MergeMode merge = MergeMode::kHtp;
  Protocol protocol = Protocol::kArtNet;
  // The sACN universe the port listens to and sends its input on while on
  // sACN, 1..63999, whatever the Net and sub-net; 0: its Port-Address's
  // (SacnUniverseOf).
  std::uint16_t sacn_universe = 0;
  bool operator==(const PortConfig&) const = default;
};

// The sACN universe of a port whose Port-Address in force is `address`: its
// own when it has one, else the Port-Address's (0 taking 1).
constexpr std::uint16_t SacnUniverseOf(const PortConfig& port, const dmx::PortAddress& address) {
  return port.sacn_universe != 0 ? port.sacn_universe : dmx::SacnUniverse(address);
}

struct NodeConfig {
  Adapter adapter;
  Network network = Network::kPrimary;
  // The custom network's address and mask, dotted quads.
  std::string custom_ip = "127.0.0.1";
  std::string custom_mask = "255.0.0.0";
  std::uint8_t net = 0;
  std::uint8_t subnet = 0;
  // Empty names are the node's until a console or the settings name it.
  std::string short_name;
  std::string long_name;
  // The priority of the sACN data the node sends, 0..200.
  std::uint8_t acn_priority = kDefaultAcnPriority;
  // What every port outputs when its sources fall silent, and after how many
  // seconds of silence (1..60).
  Failsafe failsafe = Failsafe::kHold;
  int failsafe_seconds = kDefaultFailsafeSeconds;
  std::array<PortConfig, kPortCount> ports{};

  const PortConfig& port(int p) const { return ports.at(static_cast<std::size_t>(p - 1)); }
  PortConfig& port(int p) { return ports.at(static_cast<std::size_t>(p - 1)); }
  bool operator==(const NodeConfig&) const = default;
};

// --- Commands ----------------------------------------------------------------
// Numbers are taken as int so that a bad value from any source (a file, a
// JSON body) reaches Validate and is told, instead of being cut on the way.

struct ChooseAdapter {
  std::string mac;
  std::string name;
};
struct ChooseNetwork {
  Network network;
};
struct SetCustomNetwork {
  std::string ip;
  std::string mask;
};
struct SetNet {
  int net;
};
struct SetSubnet {
  int subnet;
};
struct SetOutputUniverse {
  int port;
  int universe;
};
struct SetInputUniverse {
  int port;
  int universe;
};
// The port wants this device in this mode, whether it is connected or not.
struct BindDevice {
  int port;
  std::string serial;
  int mode;
};
struct UnbindDevice {
  int port;
};
struct SetMode {
  int port;
  int mode;
};
struct SetMergeMode {
  int port;
  MergeMode merge;
};
// Both directions of the port: output taken from, input sent as.
struct SetProtocol {
  int port;
  Protocol protocol;
};
struct SetAcnPriority {
  int priority;
};
// 1..63999, or 0: the port's Port-Address again.
struct SetSacnUniverse {
  int port;
  int universe;
};
struct SetFailsafe {
  Failsafe failsafe;
};
struct SetFailsafeTime {
  int seconds;
};
// A name left out stays as it is.
struct SetNames {
  std::optional<std::string> short_name;
  std::optional<std::string> long_name;
};

using Command = std::variant<ChooseAdapter, ChooseNetwork, SetCustomNetwork, SetNet, SetSubnet,
                             SetOutputUniverse, SetInputUniverse, BindDevice, UnbindDevice, SetMode,
                             SetMergeMode, SetNames, SetProtocol, SetAcnPriority, SetSacnUniverse,
                             SetFailsafe, SetFailsafeTime>;

// What a command came to: done, or refused with a sentence that names the
// value and what it may be.
class Result {
 public:
  static Result Done() { return Result(); }
  static Result Refused(std::string error) { return Result(std::move(error)); }
  bool ok() const { return error_.empty(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  explicit Result(std::string error) : error_(std::move(error)) {}
  std::string error_;
};

// Whether `command` may be applied to `config`; nothing changes.
Result Validate(const NodeConfig& config, const Command& command);
// Validates, then applies; a refused command leaves `config` as it was.
Result Apply(NodeConfig& config, const Command& command);

// --- The value rules, for the callers that read values elsewhere -------------

// Four decimal numbers of one to three digits, each at most 255 (leading
// zeros allowed), joined by exactly three dots, nothing else.
bool IsDottedQuadText(std::string_view text);
// Six two-digit hex bytes joined by ':' ("00:0A:95:9D:68:16", any case).
bool IsMacText(std::string_view text);
// A device's serial as the driver library lists it: sixteen visible ASCII
// characters, and not "0000000000000000" (which names no device).
bool IsSerialText(std::string_view text);

}  // namespace veltrane::config
