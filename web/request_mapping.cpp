// SPDX-License-Identifier: MIT
#include "web/request_mapping.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <variant>

namespace veltrane::web {
namespace {

using nlohmann::json;

// Whether the body nests arrays or objects deeper than kMaxJsonDepth,
// brackets inside strings not counted. Checked before parsing, so that a
// body of 64 KiB of '[' costs one pass and nothing else.
bool TooDeep(std::string_view body) {
  // With a limit of 2, "[[" passes and "[[[" returns true at the third bracket. Stray closing
  // brackets can take the count below zero, but the parser refuses such a body.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : body) {
    if (in_string) {
      // The character after a backslash is skipped, so \" does not end the string, while in \\"
      // the second backslash is the skipped one and the quote does end it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The body as a JSON object, or why not.
std::optional<json> ParseObject(std::string_view body, std::string& error) {
  // The size comes first, as it bounds the work of the depth scan and of the parser after it.
  if (body.size() > kMaxBodyBytes) {
    error = "the body is larger than 64 KiB";
    return std::nullopt;
  }
  if (TooDeep(body)) {
    error = "the body nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return std::nullopt;
  }
  // The last argument turns exceptions off: a syntax error gives a discarded value, which is
  // tested next.
  json value = json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) {
    error = "the body is no JSON (or not UTF-8)";
    return std::nullopt;
  }
  if (!value.is_object()) {
    error = "the body is no JSON object";
    return std::nullopt;
  }
  return value;
}

std::string Quoted(const std::string& text) {
  // Dumping the text as a JSON string adds the quotes and escapes control characters, so client
  // text cannot break up an error message; bytes that are not UTF-8 are replaced rather than
  // thrown on.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A whole number within first..last, or the error naming `field`.
std::optional<int> Whole(const json& value, const char* field, int first, int last,
                         std::string& error) {
  // The parser holds 3.0 as a floating-point number, and likewise an integer too large for 64
  // bits, so both end here and not at the range test.
  if (!value.is_number_integer()) {
    error = std::string(field) + ": must be a whole number (" + std::to_string(first) + ".." +
            std::to_string(last) + ")";
    return std::nullopt;
  }
  // Compared as 64-bit values: a huge number is out of range, not cut.
  const bool in_range =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(last) &&
                first <= static_cast<std::int64_t>(value.get<std::uint64_t>())
          : value.get<std::int64_t>() >= first && value.get<std::int64_t>() <= last;
  if (!in_range) {
    error = std::string(field) + ": " + value.dump() + " is out of range (" +
            std::to_string(first) + ".." + std::to_string(last) + ")";
    return std::nullopt;
  }
  // The range test came first, so the value fits an int. For 5000000000 with a last of 15,
  // narrowing before the test could have let a wrong number through.
  return static_cast<int>(value.get<std::int64_t>());
}

// A node name: a string of at most `max` bytes without control characters.
std::optional<std::string> Name(const json& value, const char* field, std::size_t max,
                                std::string& error) {
  if (!value.is_string()) {
    error = std::string(field) + ": must be a string";
    return std::nullopt;
  }
  const auto& text = value.get_ref<const std::string&>();
  // Bytes are counted, so a name in accented letters reaches the limit with fewer characters. An
  // empty name passes.
  if (text.size() > max) {
    error = std::string(field) + ": " + Quoted(text) + " is longer than " + std::to_string(max) +
            " bytes";
    return std::nullopt;
  }
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      error = std::string(field) + ": must not hold control characters";
      return std::nullopt;
    }
  }
  return text;
}

// The API's words for the failsafe, exactly as it writes them.
std::optional<config::Failsafe> Failsafe(const nlohmann::json& value, std::string& error) {
  // Comparing with FailsafeName() keeps reading and writing on the same words. Case matters, and a
  // value that is no string matches none and gets the same error.
  for (const config::Failsafe f : {config::Failsafe::kHold, config::Failsafe::kZero,
                                   config::Failsafe::kFull, config::Failsafe::kScene}) {
    if (value.is_string() && value.get_ref<const std::string&>() == config::FailsafeName(f)) {
      return f;
    }
  }
  error = R"(failsafe: must be "hold", "zero", "full" or "scene")";
  return std::nullopt;
}

}  // namespace

const char* ProtocolName(config::Protocol protocol) {
  // Any value other than kSacn reads as "artnet".
  return protocol == config::Protocol::kSacn ? "sacn" : "artnet";
}

const char* MergeName(config::MergeMode merge) {
  return merge == config::MergeMode::kLtp ? "ltp" : "htp";
}

// Fields not in the body stay unset in the patch, which PortCommands() takes as "leave as it is".
// Parsing stops at the first bad field, and the caller must look at ok() before using the value,
// since fields read earlier are already filled in. An empty object is accepted and changes
// nothing.
Parsed<PortPatch> ParsePortPatch(std::string_view body) {
  Parsed<PortPatch> out;
  const auto object = ParseObject(body, out.error);
  if (!object) return out;
  PortPatch& p = out.value;
  for (const auto& [key, value] : object->items()) {
    if (key == "device") {
      // Set before the value is looked at, because null and an absent key both leave device empty:
      // null means unbind, absent means no change.
      p.device_given = true;
      if (value.is_null()) continue;
      if (!value.is_string()) {
        out.error = "device: must be a serial number (a string) or null";
        return out;
      }
      const auto& serial = value.get_ref<const std::string&>();
      if (!config::IsSerialText(serial)) {
        out.error = "device: " + Quoted(serial) + " is no serial number (16 visible characters)";
        return out;
      }
      p.device = serial;
    } else if (key == "mode") {
      // Whole() returns nullopt on a bad value, which alone would look like a field not given; the
      // error it sets is caught at the end of the loop.
      p.mode = Whole(value, "mode", 0, config::kModeCount - 1, out.error);
    } else if (key == "outputUniverse") {
      p.output_universe = Whole(value, "outputUniverse", 0, config::kUniverseCount - 1, out.error);
    } else if (key == "inputUniverse") {
      p.input_universe = Whole(value, "inputUniverse", 0, config::kUniverseCount - 1, out.error);
    } else if (key == "protocol") {
      // A number or null compares unequal to both words, so it falls to the error without a type
      // test of its own.
      if (value == "artnet") {
        p.protocol = config::Protocol::kArtNet;
      } else if (value == "sacn") {
        p.protocol = config::Protocol::kSacn;
      } else {
        out.error = R"(protocol: must be "artnet" or "sacn")";
      }
    } else if (key == "sacnUniverse") {
      // The model's rule (1..63999, 0 for the Port-Address's) answers 400
      // with its own words.
      p.sacn_universe = Whole(value, "sacnUniverse", 0, dmx::kSacnUniverseLast, out.error);
    } else if (key == "merge") {
      if (value == "htp") {
        p.merge = config::MergeMode::kHtp;
      } else if (value == "ltp") {
        p.merge = config::MergeMode::kLtp;
      } else {
        out.error = R"(merge: must be "htp" or "ltp")";
      }
    } else {
      out.error = Quoted(key) +
                  ": no such field of a port (device, mode, outputUniverse, "
                  "inputUniverse, protocol, sacnUniverse, merge)";
    }
    // One test for the helpers and the branches above that only set the error and go on.
    if (!out.ok()) return out;
  }
  return out;
}

// Works as ParsePortPatch() does: unset fields mean no change, the first error ends the loop, and
// {} is a valid patch that NodeCommands() turns into an empty list.
Parsed<NodePatch> ParseNodePatch(std::string_view body) {
  Parsed<NodePatch> out;
  const auto object = ParseObject(body, out.error);
  if (!object) return out;
  NodePatch& n = out.value;
  for (const auto& [key, value] : object->items()) {
    if (key == "shortName") {
      n.short_name = Name(value, "shortName", config::kShortNameMax, out.error);
    } else if (key == "longName") {
      n.long_name = Name(value, "longName", config::kLongNameMax, out.error);
    } else if (key == "net") {
      n.net = Whole(value, "net", 0, config::kNetCount - 1, out.error);
    } else if (key == "subnet") {
      n.subnet = Whole(value, "subnet", 0, config::kSubnetCount - 1, out.error);
    } else if (key == "failsafe") {
      n.failsafe = Failsafe(value, out.error);
    } else if (key == "failsafeSeconds") {
      n.failsafe_seconds = Whole(value, "failsafeSeconds", config::kFailsafeSecondsMin,
                                 config::kFailsafeSecondsMax, out.error);
    } else {
      out.error = Quoted(key) +
                  ": no such field of the node (shortName, longName, net, subnet, failsafe, "
                  "failsafeSeconds)";
    }
    if (!out.ok()) return out;
  }
  return out;
}

Parsed<std::string> ParseLogin(std::string_view body) {
  Parsed<std::string> out;
  const auto object = ParseObject(body, out.error);
  if (!object) return out;
  for (const auto& [key, value] : object->items()) {
    if (key != "password") {
      out.error = Quoted(key) + ": no such field of a login (password)";
      return out;
    }
    if (!value.is_string()) {
      // The message names the field and not the value, so that a password sent in the wrong form
      // is not echoed.
      out.error = "password: must be a string";
      return out;
    }
    out.value = value.get<std::string>();
  }
  // Tests for the key, not for content: an empty password gets through here and is left to the
  // password check.
  if (!object->contains("password")) out.error = "password: missing";
  return out;
}

// The keys may come in either order, so the rule that ties them together, that the levels must end
// by channel 512, waits until both have been read.
Parsed<TestLevelsPut> ParseTestLevels(std::string_view body) {
  Parsed<TestLevelsPut> out;
  const auto object = ParseObject(body, out.error);
  if (!object) return out;
  for (const auto& [key, value] : object->items()) {
    if (key == "from") {
      const auto from = Whole(value, "from", 1, static_cast<int>(kDmxChannels), out.error);
      if (!from) return out;
      out.value.from = *from;
    } else if (key == "levels") {
      if (!value.is_array() || value.empty() || value.size() > kDmxChannels) {
        out.error = "levels: must be an array of 1..512 levels (0..255)";
        return out;
      }
      out.value.levels.clear();
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The index goes into the field name, so a bad fourth level is reported as "levels[3]".
        const std::string field = "levels[" + std::to_string(i) + "]";
        const auto level = Whole(value[i], field.c_str(), 0, 255, out.error);
        if (!level) return out;
        out.value.levels.push_back(static_cast<std::uint8_t>(*level));
      }
    } else {
      out.error = Quoted(key) + ": no such field of test levels (from, levels)";
      return out;
    }
  }
  // Both keys must be known to be there before the sum is taken, so from is at least 1 and from -
  // 1 cannot go negative. From 510, three levels give 509 + 3 = 512 and fit; four give 513 and are
  // refused.
  if (!object->contains("from")) {
    out.error = "from: missing (the first channel, 1..512)";
  } else if (!object->contains("levels")) {
    out.error = "levels: missing";
  } else if (static_cast<std::size_t>(out.value.from - 1) + out.value.levels.size() >
             kDmxChannels) {
    out.error = "levels: " + std::to_string(out.value.levels.size()) + " levels from channel " +
                std::to_string(out.value.from) + " go past channel 512";
  }
  return out;
}

// Turns a patch into the commands that bring the port from `now` to what was asked, device and
// mode first. The mode travels inside BindDevice when the device changes and as a SetMode of its
// own otherwise, so it is sent once at most.
std::vector<config::Command> PortCommands(int port, const PortPatch& patch,
                                          const config::PortConfig& now) {
  std::vector<config::Command> commands;
  if (patch.device_given) {
    if (!patch.device) {
      commands.emplace_back(config::UnbindDevice{port});
      // UnbindDevice carries no mode, so a mode given along with a null device needs its own
      // command after it.
      if (patch.mode) commands.emplace_back(config::SetMode{port, *patch.mode});
    } else if (*patch.device != now.device) {
      // With mode 1 now and a patch of only a new device, the command carries mode 1: a new device
      // keeps the port's mode unless the patch names another. Naming the device the port already
      // has causes no new binding.
      commands.emplace_back(config::BindDevice{port, *patch.device, patch.mode.value_or(now.mode)});
    } else if (patch.mode) {
      commands.emplace_back(config::SetMode{port, *patch.mode});
    }
  } else if (patch.mode) {
    commands.emplace_back(config::SetMode{port, *patch.mode});
  }
  if (patch.output_universe) {
    commands.emplace_back(config::SetOutputUniverse{port, *patch.output_universe});
  }
  if (patch.input_universe) {
    commands.emplace_back(config::SetInputUniverse{port, *patch.input_universe});
  }
  if (patch.protocol) commands.emplace_back(config::SetProtocol{port, *patch.protocol});
  if (patch.merge) commands.emplace_back(config::SetMergeMode{port, *patch.merge});
  if (patch.sacn_universe) {
    commands.emplace_back(config::SetSacnUniverse{port, *patch.sacn_universe});
  }
  return commands;
}

std::vector<config::Command> NodeCommands(const NodePatch& patch) {
  std::vector<config::Command> commands;
  if (patch.short_name || patch.long_name) {
    // Both names go in one command; the one not given is passed as nullopt.
    commands.emplace_back(config::SetNames{patch.short_name, patch.long_name});
  }
  if (patch.net) commands.emplace_back(config::SetNet{*patch.net});
  if (patch.subnet) commands.emplace_back(config::SetSubnet{*patch.subnet});
  if (patch.failsafe) commands.emplace_back(config::SetFailsafe{*patch.failsafe});
  if (patch.failsafe_seconds)
    commands.emplace_back(config::SetFailsafeTime{*patch.failsafe_seconds});
  return commands;
}

// Finds the first command that would bind a device another port has, and returns that port with
// the serial; an empty holder means there is no such conflict. It compares with the state passed
// in, so it has to run before the commands are applied.
DeviceHolder DeviceOfAnotherPort(const std::vector<config::Command>& commands,
                                 const config::NodeConfig& config,
                                 const std::array<std::string, dmx::kPortCount>& bound) {
  for (const config::Command& command : commands) {
    const auto* bind = std::get_if<config::BindDevice>(&command);
    if (bind == nullptr || bind->serial.empty()) continue;
    for (int q = 1; q <= dmx::kPortCount; ++q) {
      // The command's own port is skipped, so binding a device again where it already is counts as
      // no conflict.
      if (q == bind->port) continue;
      // Ports count from 1 and the array from 0. Both sources matter: a port may have a device in
      // its configuration that is not bound now, or one bound that the configuration does not
      // name.
      if (bound[static_cast<std::size_t>(q - 1)] == bind->serial ||
          config.port(q).device == bind->serial) {
        return {q, bind->serial};
      }
    }
  }
  return {};
}

int ParsePortNumber(std::string_view text) {
  if (text.size() != 1) return 0;  // no leading zeros, signs or blanks
  // Characters below '0' give a negative number and letters a large one, so the range test alone
  // turns them all into 0.
  const int port = text[0] - '0';
  return port >= 1 && port <= config::kPortCount ? port : 0;
}

Parsed<std::vector<int>> ParsePortList(std::string_view text) {
  Parsed<std::vector<int>> out;
  if (text.empty()) {
    // No list given means all ports, in ascending order.
    for (int p = 1; p <= config::kPortCount; ++p) out.value.push_back(p);
    return out;
  }
  std::size_t from = 0;
  // The test is <= so that a trailing comma is noticed: in "1," the second round starts at 2, the
  // size, reads an empty item and refuses it. For "1,3" the last item sets from to 4, past the
  // size of 3, and the loop ends.
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const std::string_view item = text.substr(from, comma - from);
    const int port = ParsePortNumber(item);
    if (port == 0) {
      out.error = "ports: " + Quoted(std::string(item)) + " is no port (1.." +
                  std::to_string(config::kPortCount) + ")";
      // The ports read before the bad item are dropped, so an error never comes with half a list.
      out.value.clear();
      return out;
    }
    bool seen = false;
    // A port named twice is kept once, at its first place: "3,1,3" gives 3, 1.
    for (const int p : out.value) seen = seen || p == port;
    if (!seen) out.value.push_back(port);
    from = comma + 1;
  }
  return out;
}

}  // namespace veltrane::web
