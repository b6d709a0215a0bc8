// SPDX-License-Identifier: MIT
#include "config/node_config.h"

#include <algorithm>
#include <array>
#include <type_traits>

namespace veltrane::config {
namespace {

constexpr std::string_view kNoDeviceSerial = "0000000000000000";

// Direct comparison keeps the locale out of it, and a negative char is simply no digit, where
// std::isdigit would need a cast first.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// NodeConfig::port indexes with ports.at(p - 1), which throws for a port outside 1..kPortCount.
// Every command that carries a port therefore has to pass this check before Applier touches it.
Result CheckPort(int port) {
  if (port >= 1 && port <= kPortCount) return Result::Done();
  return Result::Refused("port " + std::to_string(port) + " does not exist (ports are 1.." +
                         std::to_string(kPortCount) + ")");
}

// `count` is the number of values, not the largest one: with kModeCount (8), 0 to 7 pass and 8 is
// refused with "(0..7)".
Result CheckRange(std::string_view what, int value, int count) {
  if (value >= 0 && value < count) return Result::Done();
  return Result::Refused(std::string(what) + " " + std::to_string(value) +
                         " is out of range (0.." + std::to_string(count - 1) + ")");
}

// The port is tested first, so a command with both a bad port and a bad value is told only about
// the port. The port then goes into the label, giving for example "port 1 mode 9 is out of range
// (0..7)".
Result CheckPortRange(int port, std::string_view what, int value, int count) {
  if (Result r = CheckPort(port); !r) return r;
  return CheckRange("port " + std::to_string(port) + " " + std::string(what), value, count);
}

// An absent name passes because it will not be written, and an empty one passes too. The limit
// counts bytes, not characters: a two-byte UTF-8 letter uses up two of them.
Result CheckName(std::string_view what, const std::optional<std::string>& name,
                 std::size_t max) {
  if (!name || name->size() <= max) return Result::Done();
  return Result::Refused(std::string(what) + " " + Quoted(*name) + " is longer than " +
                         std::to_string(max) + " bytes");
}

// One check per command kind, in the order of the variant.
struct Checker {
  const NodeConfig& config;

  // Only the MAC is checked; the name is stored as given. An empty MAC is refused, so this command
  // cannot bring back the state with no adapter chosen.
  Result operator()(const ChooseAdapter& c) const {
    if (IsMacText(c.mac)) return Result::Done();
    return Result::Refused("adapter " + Quoted(c.mac) +
                           " is no MAC address (six hex bytes joined by ':')");
  }
  Result operator()(const ChooseNetwork& c) const {
    return CheckRange("network", static_cast<int>(c.network), kNetworkCount);
  }
  Result operator()(const SetCustomNetwork& c) const {
    if (!IsDottedQuadText(c.ip)) {
      return Result::Refused("custom address " + Quoted(c.ip) + " is no dotted-quad address");
    }
    if (!IsDottedQuadText(c.mask)) {
      return Result::Refused("custom mask " + Quoted(c.mask) + " is no dotted-quad mask");
    }
    return Result::Done();
  }
  Result operator()(const SetNet& c) const { return CheckRange("Net", c.net, kNetCount); }
  Result operator()(const SetSubnet& c) const {
    return CheckRange("sub-net", c.subnet, kSubnetCount);
  }
  Result operator()(const SetOutputUniverse& c) const {
    return CheckPortRange(c.port, "output universe", c.universe, kUniverseCount);
  }
  Result operator()(const SetInputUniverse& c) const {
    return CheckPortRange(c.port, "input universe", c.universe, kUniverseCount);
  }
  // Checked in the order port, mode, serial, and the first failure is the one reported. An empty
  // serial is refused here, so giving up a device takes UnbindDevice.
  Result operator()(const BindDevice& c) const {
    if (Result r = CheckPortRange(c.port, "mode", c.mode, kModeCount); !r) return r;
    if (IsSerialText(c.serial)) return Result::Done();
    return Result::Refused("serial " + Quoted(c.serial) +
                           " is no serial number (16 visible characters)");
  }
  Result operator()(const UnbindDevice& c) const { return CheckPort(c.port); }
  Result operator()(const SetMode& c) const {
    return CheckPortRange(c.port, "mode", c.mode, kModeCount);
  }
  Result operator()(const SetMergeMode& c) const {
    if (Result r = CheckPort(c.port); !r) return r;
    // An enum variable can hold a number that matches no enumerator, for instance after a cast
    // from a parsed value, so the accepted modes are named one by one.
    if (c.merge == MergeMode::kHtp || c.merge == MergeMode::kLtp) return Result::Done();
    return Result::Refused("merge mode " + std::to_string(static_cast<int>(c.merge)) +
                           " is neither HTP nor LTP");
  }
  Result operator()(const SetNames& c) const {
    if (Result r = CheckName("short name", c.short_name, kShortNameMax); !r) return r;
    return CheckName("long name", c.long_name, kLongNameMax);
  }
  Result operator()(const SetProtocol& c) const {
    if (Result r = CheckPort(c.port); !r) return r;
    if (c.protocol == Protocol::kArtNet || c.protocol == Protocol::kSacn) return Result::Done();
    return Result::Refused("protocol " + std::to_string(static_cast<int>(c.protocol)) +
                           " is neither Art-Net nor sACN");
  }
  Result operator()(const SetAcnPriority& c) const {
    // kAcnPriorityMax is the highest allowed value and CheckRange wants a count, hence the + 1:
    // 200 passes and 201 is refused.
    return CheckRange("sACN priority", c.priority, kAcnPriorityMax + 1);
  }
  Result operator()(const SetSacnUniverse& c) const {
    if (Result r = CheckPort(c.port); !r) return r;
    // 0 lies outside the sACN range but is let through on its own, because SacnUniverseOf reads it
    // as "derive the universe from the Port-Address".
    if (c.universe == 0 ||
        (c.universe >= dmx::kSacnUniverseFirst && c.universe <= dmx::kSacnUniverseLast)) {
      return Result::Done();
    }
    return Result::Refused(
        "port " + std::to_string(c.port) + " sACN universe " + std::to_string(c.universe) +
        " is out of range (" + std::to_string(dmx::kSacnUniverseFirst) + ".." +
        std::to_string(dmx::kSacnUniverseLast) + ", or 0 for the Port-Address's)");
  }
  Result operator()(const SetFailsafe& c) const {
    if (static_cast<int>(c.failsafe) < kFailsafeCount) return Result::Done();
    return Result::Refused("failsafe " + std::to_string(static_cast<int>(c.failsafe)) +
                           " is none of hold, zero, full, scene");
  }
  Result operator()(const SetFailsafeTime& c) const {
    if (c.seconds >= kFailsafeSecondsMin && c.seconds <= kFailsafeSecondsMax) {
      return Result::Done();
    }
    return Result::Refused("failsafe time " + std::to_string(c.seconds) + " s is out of range (" +
                           std::to_string(kFailsafeSecondsMin) + ".." +
                           std::to_string(kFailsafeSecondsMax) + ")");
  }
};

// Writes a command into the configuration without checking anything, so it may run only after
// Checker has accepted the same command. The narrowing casts depend on that: an unchecked Net of
// 256 would be stored as 0.
struct Applier {
  NodeConfig& config;

  void operator()(const ChooseAdapter& c) const { config.adapter = {c.mac, c.name}; }
  void operator()(const ChooseNetwork& c) const { config.network = c.network; }
  void operator()(const SetCustomNetwork& c) const {
    config.custom_ip = c.ip;
    config.custom_mask = c.mask;
  }
  void operator()(const SetNet& c) const { config.net = static_cast<std::uint8_t>(c.net); }
  void operator()(const SetSubnet& c) const {
    config.subnet = static_cast<std::uint8_t>(c.subnet);
  }
  void operator()(const SetOutputUniverse& c) const {
    config.port(c.port).output_universe = static_cast<std::uint8_t>(c.universe);
  }
  void operator()(const SetInputUniverse& c) const {
    config.port(c.port).input_universe = static_cast<std::uint8_t>(c.universe);
  }
  void operator()(const BindDevice& c) const {
    config.port(c.port).device = c.serial;
    config.port(c.port).mode = c.mode;
  }
  // Only the device and its mode are reset. The port's universes, merge mode and protocol stay,
  // and a device bound later runs with them.
  void operator()(const UnbindDevice& c) const {
    config.port(c.port).device.clear();
    config.port(c.port).mode = 0;
  }
  void operator()(const SetMode& c) const { config.port(c.port).mode = c.mode; }
  void operator()(const SetMergeMode& c) const { config.port(c.port).merge = c.merge; }
  void operator()(const SetNames& c) const {
    // Absent and empty differ: an absent name keeps the old one, while an empty string overwrites
    // it and leaves the node unnamed.
    if (c.short_name) config.short_name = *c.short_name;
    if (c.long_name) config.long_name = *c.long_name;
  }
  void operator()(const SetProtocol& c) const { config.port(c.port).protocol = c.protocol; }
  void operator()(const SetAcnPriority& c) const {
    config.acn_priority = static_cast<std::uint8_t>(c.priority);
  }
  void operator()(const SetSacnUniverse& c) const {
    config.port(c.port).sacn_universe = static_cast<std::uint16_t>(c.universe);
  }
  void operator()(const SetFailsafe& c) const { config.failsafe = c.failsafe; }
  void operator()(const SetFailsafeTime& c) const { config.failsafe_seconds = c.seconds; }
};

// The position is the enum's numeric value: FailsafeName indexes by it and ParseFailsafe casts the
// index back, so the order must follow Failsafe. The words must be lower case, since only the
// parsed text is folded. Raising kFailsafeCount without adding a word would leave an empty entry,
// which an empty text would then match.
constexpr std::array<std::string_view, kFailsafeCount> kFailsafeNames = {"hold", "zero", "full",
                                                                         "scene"};

}  // namespace

std::string_view FailsafeName(Failsafe failsafe) {
  // A value beyond the table yields "?" instead of an out-of-bounds read. ParseFailsafe does not
  // accept "?", so such a value does not survive a round trip through text.
  const auto i = static_cast<std::size_t>(failsafe);
  return i < kFailsafeNames.size() ? kFailsafeNames[i] : std::string_view("?");
}

std::optional<Failsafe> ParseFailsafe(std::string_view text) {
  for (std::size_t i = 0; i < kFailsafeNames.size(); ++i) {
    const std::string_view name = kFailsafeNames[i];
    // With both ends given, std::equal also compares lengths, so "hol" and "holds" fail. Setting
    // bit 0x20 turns an ASCII capital into its small letter: 'H' (0x48) becomes 'h' (0x68).
    const bool same = std::equal(text.begin(), text.end(), name.begin(), name.end(),
                                 [](char a, char b) { return (a | 0x20) == b; });
    if (same) return static_cast<Failsafe>(i);
  }
  return std::nullopt;
}

// std::visit picks the overload by the command's type, so a type added to Command does not compile
// until both Checker and Applier handle it.
Result Validate(const NodeConfig& config, const Command& command) {
  return std::visit(Checker{config}, command);
}

// Checking everything before the first write keeps a command with several fields, such as
// BindDevice, from being half applied. A Result counts as done when its error text is empty, so
// each refusal must carry a sentence.
Result Apply(NodeConfig& config, const Command& command) {
  Result result = Validate(config, command);
  if (result) std::visit(Applier{config}, command);
  return result;
}

bool IsDottedQuadText(std::string_view text) {
  if (text.size() < 6 || text.size() > 15) return false;
  // The loop looks only at what follows a dot, so a leading one has to be caught here.
  if (text.front() == '.') return false;
  int dots = 0;
  int run_digits = 0;
  unsigned run_value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      ++run_digits;
      run_value = run_value * 10 + static_cast<unsigned>(c - '0');
      // Tested after each digit, so run_value cannot grow far enough to overflow. Both limits are
      // needed: "300" fails by value, while "0001" is worth only 1 and fails by its fourth digit.
      if (run_digits > 3 || run_value > 255) return false;
    } else if (c == '.') {
      // Every dot is followed by a digit: no trailing dot, no two in a row.
      if (i + 1 >= text.size() || !IsDigit(text[i + 1])) return false;
      ++dots;
      run_digits = 0;
      run_value = 0;
    } else {
      return false;
    }
  }
  // Exactly three: a fourth dot ("1.2.3.4.5") would leave the node with an
  // address that is not four numbers, which the rest of the node relies on.
  return dots == 3;
}

bool IsMacText(std::string_view text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Colons belong at indexes 2, 5, 8, 11 and 14; the other twelve of the 17 places must be hex
    // digits.
    const bool colon_place = i % 3 == 2;
    if (colon_place ? text[i] != ':' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

// Bytes from 0x80 up are refused whether char is signed or not: they compare below the space when
// signed and above 0x7f when unsigned.
bool IsSerialText(std::string_view text) {
  // Anything else names no device and would not come back whole from a
  // settings file (a control character ends or splits its line).
  return text.size() == kSerialLength && text != kNoDeviceSerial &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

}  // namespace veltrane::config
