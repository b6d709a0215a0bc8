// SPDX-License-Identifier: MIT
#include "web/node_view.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "dmx/core.h"
#include "runtime/runtime.h"
#include "sacn/cid.h"
#include "web/request_mapping.h"

namespace veltrane::web {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Copies the runtime's state into a NodeView and renders that copy as JSON. Capture does all the
// reading of the live runtime; the JSON functions work from the view alone, so they can run after
// the job that captured it has ended. Port builds the object for one port, and PortJson, PortsJson
// and NodeJson all go through it, which keeps a port's shape the same everywhere. NodeJson also
// prints `version` and `uptime_seconds`, which Capture leaves as they are. Text goes out through
// Dump, which replaces invalid UTF-8 where nlohmann's default would throw.
std::string Dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The key's bytes must fit in a Cid, as the copy has no bound of its own; if there were fewer, the
// rest would stay zero. Capture calls this for sACN sources only.
sacn::Cid CidOf(const dmx::SourceKey& key) {
  sacn::Cid cid{};
  std::copy(key.bytes.begin(), key.bytes.end(), cid.begin());
  return cid;
}

// The first number is the highest byte: 0xC0A80105 gives 192.168.1.5.
std::string AddressText(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

const char* NetworkName(config::Network network) {
  switch (network) {
    case config::Network::kPrimary:
      return "primary";
    case config::Network::kSecondary:
      return "secondary";
    case config::Network::kCustom:
      return "custom";
  }
  // Reached only by a value outside the enumerators, so the caller still gets a valid string and
  // never a null pointer.
  return "primary";
}

// The drop reasons' names in the API.
constexpr std::array<const char*, artnet::kDropReasonCount> kDropNames = {
    "none", "noAddress", "foreignNetwork", "tooShort", "badId", "unknownOpCode", "otherNet"};

// p counts from 1 to kPortCount, while the view's arrays count from 0. No range check is made
// here, so callers must pass a valid port.
ordered_json Port(const NodeView& v, int p) {
  const auto i = static_cast<std::size_t>(p - 1);
  const config::PortConfig& c = v.config.port(p);
  const PortView& pv = v.ports[i];
  // Only the low four bits are the universe within the subnet, so 0x1F counts as 15.
  const int out = v.state.UniOut[i] & 0x0F;
  const int in = v.state.UniIn[i] & 0x0F;
  ordered_json sources = json::array();
  for (const SourceView& s : pv.sources) {
    ordered_json source{{"protocol", s.protocol},
                        {"address", s.address},
                        {"name", s.name},
                        {"priority", s.priority}};
    // The key is left out, not set to null, for a source without a CID; Capture fills the CID for
    // sACN sources alone.
    if (!s.cid.empty()) source["cid"] = s.cid;
    sources.push_back(std::move(source));
  }
  // "device" is the configured serial, while "bound" tells whether a device is attached to the
  // port now, so a port can show a device and still be unbound. An unbound port reports its
  // configured mode, a bound one the mode the port manager gave.
  return ordered_json{
      {"port", p},
      {"device", c.device.empty() ? json(nullptr) : json(c.device)},
      {"bound", !pv.bound.empty()},
      {"mode", pv.bound.empty() ? c.mode : pv.mode},
      {"outputUniverse", out},
      {"inputUniverse", in},
      {"portAddress", PortAddress(v.config.net, v.state.Subnet & 0x0F, out)},
      {"inputPortAddress", PortAddress(v.config.net, v.state.Subnet & 0x0F, in)},
      {"protocol", ProtocolName(c.protocol)},
      {"sacnUniverse", c.sacn_universe},
      {"merge", MergeName(c.merge)},
      {"merging", pv.merging},
      {"sources", sources},
      {"output",
       {{"enabled", pv.output_active},
        {"flowing", pv.output_flowing},
        {"failsafe", pv.failsafe_engaged}}},
      {"input", {{"enabled", pv.input_active}, {"flowing", pv.input_flowing}}},
      {"test", !pv.test_levels.empty()},
      {"testLevels", pv.test_levels.empty()
                         ? json(nullptr)
                         : json(ordered_json{{"from", pv.test_from}, {"levels", pv.test_levels}})},
      {"deviceState", runtime::DeviceStateName(pv.device.state)},
      {"deviceDetail", pv.device.detail},
  };
}

ordered_json Ports(const NodeView& v) {
  ordered_json ports = json::array();
  for (int p = 1; p <= dmx::kPortCount; ++p) ports.push_back(Port(v, p));
  return ports;
}

}  // namespace

// Packs seven bits of net, four of subnet and four of universe. Net 1, subnet 2, universe 3 gives
// 256 + 32 + 3 = 291, and the highest result is 32767. Bits beyond each width are dropped, so they
// cannot spill into the next part.
int PortAddress(int net, int subnet, int universe) {
  return ((net & 0x7F) << 8) | ((subnet & 0x0F) << 4) | (universe & 0x0F);
}

// Takes no lock while it reads the runtime, so it belongs inside a job run by the runtime, as the
// handlers do it. It overwrites what it fills, so a view may be used again.
void Capture(runtime::Runtime& runtime, NodeView& view) {
  view.config = runtime.config();
  view.state = runtime.node().state();
  view.health = runtime.health();
  view.counters = runtime.counters();
  const artnet::Node& node = runtime.node();
  // The order is a contract with NodeJson, which reads these counts by index: poll, DMX, sync,
  // address, input, then sACN. Change both together.
  view.received = {
      node.ReceivedCount(artnet::OpCode::kPoll),  node.ReceivedCount(artnet::OpCode::kDmx),
      node.ReceivedCount(artnet::OpCode::kSync),  node.ReceivedCount(artnet::OpCode::kAddress),
      node.ReceivedCount(artnet::OpCode::kInput), runtime.sacn_datagrams()};
  view.failsafe_scene = runtime.has_failsafe_scene();
  const ports::PortManager& pm = runtime.ports();
  const dmx::PortFrames& frames = runtime.frames();
  const dmx::Core& core = runtime.core();
  // Fed within the last two seconds: the window's lamp says the same.
  const dmx::TimePoint recent = runtime.clock().Now() - std::chrono::seconds(2);
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    PortView& pv = view.ports[i];
    pv.bound = pm.Bound(p) ? pm.PortSerial(p) : std::string();
    pv.mode = pm.PortMode(p);
    pv.device = runtime.devices().Status(p);
    pv.output_active = frames.PortOutActive[i];
    pv.input_active = frames.PortInActive[i];
    // Without this, a view captured twice would list its sources twice.
    pv.sources.clear();
    for (int slot = 0; slot < dmx::kMaxSources; ++slot) {
      const dmx::Source& s = core.SlotSource(p, slot);
      // Skips the slot and goes on, because a free slot may lie between used ones.
      if (s.key.IsNone()) continue;
      const bool sacn = s.protocol == dmx::Protocol::kSacn;
      pv.sources.push_back({.protocol = std::string(dmx::ProtocolName(s.protocol)),
                            .address = AddressText(s.address),
                            .name = std::string(s.Name()),
                            .priority = s.priority,
                            .cid = sacn ? sacn::CidText(CidOf(s.key)) : std::string()});
    }
    // Contributors is a bit mask with one bit for each source taking part. 0b0101 has two bits set
    // and counts as merging, 0b0100 does not. The sources list above holds every occupied slot, so
    // its length need not agree with this.
    pv.merging = std::popcount(core.Contributors(p)) >= 2;
    // A device that takes no data passes none on, whatever arrives.
    pv.output_flowing = pv.output_active && core.FedSince(p, recent) &&
                        pv.device.state != runtime::DeviceState::kHung;
    pv.failsafe_engaged = runtime.FailsafeEngaged(p);
    // The frame is copied first and the test levels are then laid over the copy, so the view shows
    // them while the runtime's own frame stays untouched.
    view.output[i] = frames.PortOutFrame[i];
    const runtime::TestLevels& tests = runtime.test_levels();
    pv.test_from = tests.from(p);
    pv.test_levels = tests.levels(p);
    tests.Overlay(p, view.output[i]);
    view.input[i] = frames.PortInFrame[i];
  }
  view.connected.clear();
  for (const ports::InterfaceSerial& slot : pm.ConnectedList()) {
    const std::string serial = ports::SerialToText(slot);
    // The first entry without a serial ends the list; anything after it is not looked at.
    if (serial == ports::kNoSerialText) break;
    view.connected.push_back(serial);
  }
}

std::string NodeJson(const NodeView& v) {
  ordered_json dropped = json::object();
  // Starts at 1 because reason 0 is "none", which is no drop. The names in kDropNames are matched
  // by index, so they must keep the order of the drop reasons.
  for (std::size_t r = 1; r < artnet::kDropReasonCount; ++r) {
    dropped[kDropNames[r]] = v.counters.dropped[r];
  }
  const ordered_json node{
      {"shortName", artnet::NameFieldText(v.state.ShortName)},
      {"longName", artnet::NameFieldText(v.state.LongName)},
      {"adapter", v.config.adapter.name.empty() ? json(nullptr) : json(v.config.adapter.name)},
      {"mac", v.state.NodeMAC.empty() ? json(nullptr) : json(v.state.NodeMAC)},
      {"address", v.state.NodeIP.empty() ? json(nullptr) : json(v.state.NodeIP)},
      {"mask", v.state.NodeSubnetMask.empty() ? json(nullptr) : json(v.state.NodeSubnetMask)},
      {"network", NetworkName(v.config.network)},
      {"net", v.config.net},
      {"subnet", v.state.Subnet & 0x0F},
      {"version", v.version},
      {"uptime", v.uptime_seconds},
      {"failsafe", std::string(config::FailsafeName(v.config.failsafe))},
      {"failsafeSeconds", v.config.failsafe_seconds},
      {"failsafeScene", v.failsafe_scene},
      {"health", {{"ok", v.health.ok}, {"text", v.health.line}, {"detail", v.health.detail}}},
      {"counters",
       {{"received",
         {{"artPoll", v.received[0]},
          {"artDmx", v.received[1]},
          {"artSync", v.received[2]},
          {"artAddress", v.received[3]},
          {"artInput", v.received[4]},
          {"sacn", v.received[5]}}},
        {"dropped", dropped},
        {"sendFailures", v.counters.send_failures}}},
      {"ports", Ports(v)},
  };
  return Dump(node);
}

std::string PortsJson(const NodeView& v) {
  return Dump(Ports(v));
}

std::string PortJson(const NodeView& v, int port) {
  return Dump(Port(v, port));
}

std::string DevicesJson(const NodeView& v) {
  ordered_json devices = json::array();
  for (const std::string& serial : v.connected) {
    // Stays null for a device that is connected but bound to no port.
    json port = nullptr;
    for (int p = 1; p <= dmx::kPortCount; ++p) {
      if (v.ports[static_cast<std::size_t>(p - 1)].bound == serial) port = p;
    }
    // The library names a device by its serial only.
    devices.push_back(ordered_json{{"serial", serial}, {"name", serial}, {"port", port}});
  }
  return Dump(devices);
}

std::string LevelsJson(const NodeView& v, int port) {
  // Written by hand: the event stream makes one of these per changed port
  // up to kSampleRate times a second, and numbers need no escaping.
  const auto i = static_cast<std::size_t>(port - 1);
  std::string text;
  // One allocation is enough: a level takes at most four characters, three digits and a comma,
  // there are two frames, and the 40 cover the keys and brackets.
  text.reserve(2 * 4 * dmx::kDmxChannels + 40);
  const auto levels = [&text](const dmx::DmxFrame& frame) {
    text += '[';
    for (std::size_t c = 0; c < dmx::kDmxChannels; ++c) {
      if (c != 0) text += ',';
      const unsigned b = frame.ch[c];
      // Writes the digits without leading zeros. 7 gives "7", 42 gives "42", and 205 gives "205":
      // the tens test looks at the whole value, not at the digit, so the zero in the middle is
      // kept.
      if (b >= 100) text += static_cast<char>('0' + b / 100);
      if (b >= 10) text += static_cast<char>('0' + b / 10 % 10);
      text += static_cast<char>('0' + b % 10);
    }
    text += ']';
  };
  text += "{\"port\":" + std::to_string(port) + ",\"output\":";
  levels(v.output[i]);
  text += ",\"input\":";
  levels(v.input[i]);
  text += '}';
  return text;
}

std::string ErrorJson(const std::string& text) {
  return Dump(ordered_json{{"error", text}});
}

}  // namespace veltrane::web
