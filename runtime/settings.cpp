// SPDX-License-Identifier: MIT
#include "runtime/settings.h"

#include <unistd.h>

#include <algorithm>

#include "config/node_config.h"
#include "ports/interface_modes.h"
#include "ports/interface_serial.h"

namespace veltrane::runtime {
namespace {

// The sub-net and universe keys hold the value itself, 0..15.
constexpr int kAddressValues = config::kUniverseCount;
// The Net, 0..127, and the priority of the sACN the node sends, 0..200, in
// [ArtNet Control]; a port's protocol (0 Art-Net, 1 sACN, as the window's
// list has them) in [Port Control].
constexpr const char* kNetKey = "Net";
constexpr const char* kAcnPriorityKey = "AcnPriority";
// The node's sACN CID, a UUID made once: kept from the first time a port is
// on sACN.
constexpr const char* kCidKey = "CID";
constexpr int kProtocolCount = 2;

// Ports are numbered with one digit; every load and save makes some 50 keys.
static_assert(dmx::kPortCount <= 9);
std::string PortKey(const char* what, int port, const char* rest) {
  std::string key(what);
  key += static_cast<char>('0' + port);
  key += rest;
  return key;
}

// What loading found wrong, one line per key.
class Problems {
 public:
  explicit Problems(std::string file) : file_(std::move(file)) {}
  void Add(std::string_view key, std::string_view value, const std::string& why) {
    if (!text_.empty()) text_ += "\n";
    text_ += file_ + ": " + std::string(key) + "=" + std::string(value) + " " + why +
             "; the start-up choice is kept.";
  }
  std::optional<std::string> Result() const {
    if (text_.empty()) return std::nullopt;
    return text_;
  }

 private:
  std::string file_;
  std::string text_;
};

// Reads an integer key that counts 0..item_count-1 (a list position or a
// small value). A missing key leaves `position` as it is; so does a value
// that is no integer or out of range, which is reported. Returns whether the
// key set it.
bool ReadPosition(const IniFile& ini, const char* section, const std::string& key, int item_count,
                  int& position, Problems& problems) {
  const auto text = ini.ReadString(section, key);
  if (!text) return false;
  const auto value = ParseProfileInteger(*text);
  if (!value) {
    problems.Add(key, *text, "is no number");
    return false;
  }
  if (*value < 0 || *value >= item_count) {
    problems.Add(key, *text,
                 item_count == 0 ? "has no item to select"
                                 : "is not one of 0.." + std::to_string(item_count - 1));
    return false;
  }
  position = *value;
  return true;
}

// No choice (-1) writes nothing: the file keeps what it holds.
void WritePosition(IniFile& ini, const char* section, const std::string& key, int position) {
  if (position >= 0) ini.WriteInteger(section, key, position);
}

bool Encoded(std::uint8_t b) {
  return b < 0x20 || b == 0x7F || b == '%' || b == '"' || b == '\'';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The machine's name, for a service that has none yet.
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "veltraned";
  return name;
}

// A decoded name as the model holds it: cut to what the node carries, so
// that the node's field keeps its terminating zero, as a console expects.
std::string NameValue(const std::vector<std::uint8_t>& bytes, std::size_t max) {
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), max)));
}

// The devices connected when the library was last asked, in its order, less
// those the other ports have: port `port`'s list after "No Interface".
std::vector<std::string> DeviceList(const Runtime& runtime, int port) {
  const ports::PortManager& pm = runtime.ports();
  std::vector<std::string> list;
  for (const ports::InterfaceSerial& slot : pm.ConnectedList()) {
    const std::string serial = ports::SerialToText(slot);
    if (serial == ports::kNoSerialText) break;
    bool elsewhere = false;
    for (int q = 1; q <= dmx::kPortCount; ++q) {
      elsewhere = elsewhere || (q != port && pm.PortSerial(q) == serial);
    }
    if (!elsewhere) list.push_back(serial);
  }
  return list;
}

}  // namespace

std::string EncodeName(std::span<const std::uint8_t> name) {
  std::size_t end = 0;
  while (end < name.size() && name[end] != 0) ++end;
  std::string text;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < end; ++i) {
    const std::uint8_t b = name[i];
    const bool blank_at_edge = (b == ' ' || b == '\t') && (i == 0 || i + 1 == end);
    if (Encoded(b) || blank_at_edge) {
      text += '%';
      text += kDigits[b >> 4];
      text += kDigits[b & 0x0F];
    } else {
      text += static_cast<char>(b);
    }
  }
  return text;
}

std::vector<std::uint8_t> DecodeName(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 &&
        Hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<std::uint8_t>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(text[i]));
    }
  }
  return bytes;
}

std::optional<std::string> SettingsFile::LoadState(Runtime& runtime) {
  IniFile ini;
  const IniFile::LoadResult loaded = ini.Load(path_);
  if (loaded.status == IniFile::LoadStatus::kUnreadable) return loaded.message;
  return Apply(ini, loaded.status == IniFile::LoadStatus::kLoaded, runtime);
}

std::optional<std::string> SettingsFile::Apply(const IniFile& ini, bool file_exists,
                                               Runtime& runtime) const {
  if (kind_ == Kind::kService) {
    // A service names itself after its machine until a console names it.
    const std::string host = HostName();
    const auto short_name = ini.ReadString(kArtNetSection, "ShortName");
    const auto long_name = ini.ReadString(kArtNetSection, "LongName");
    runtime.Configure(config::SetNames{
        NameValue(DecodeName(short_name ? *short_name : host), config::kShortNameMax),
        NameValue(DecodeName(long_name ? *long_name : "Veltrane Art-Net node on " + host),
                  config::kLongNameMax)});
  }
  if (!file_exists) return std::nullopt;

  Problems problems(AbsoluteSettingsPath(path_));
  const config::NodeConfig& now = runtime.config();
  std::vector<config::Command> network;
  // The adapter first: whether there is a network to choose depends on it.
  const auto& adapters = runtime.adapters();
  int nic = -1;
  bool adapter_chosen = !now.adapter.mac.empty();
  if (ReadPosition(ini, kArtNetSection, "NICIndex", static_cast<int>(adapters.size()), nic,
                   problems)) {
    network.push_back(config::ChooseAdapter{adapters[static_cast<std::size_t>(nic)].mac, ""});
    adapter_chosen = true;
  }
  int subnet = -1;
  ReadPosition(ini, kArtNetSection, "SubnetIndex", kAddressValues, subnet, problems);
  int net = -1;
  ReadPosition(ini, kArtNetSection, kNetKey, config::kNetCount, net, problems);
  int network_choice = -1;
  if (ReadPosition(ini, kArtNetSection, "NetworkIndex", adapter_chosen ? config::kNetworkCount : 0,
                   network_choice, problems)) {
    network.push_back(config::ChooseNetwork{static_cast<config::Network>(network_choice)});
  }
  // A custom text that is no address is told; the one in force stays.
  std::string custom_ip = now.custom_ip;
  std::string custom_mask = now.custom_mask;
  if (const auto ip = ini.ReadString(kArtNetSection, "CustomIP")) {
    if (config::IsDottedQuadText(*ip)) {
      custom_ip = *ip;
    } else {
      problems.Add("CustomIP", *ip, "is no address");
    }
  }
  if (const auto mask = ini.ReadString(kArtNetSection, "CustomSubnet")) {
    if (config::IsDottedQuadText(*mask)) {
      custom_mask = *mask;
    } else {
      problems.Add("CustomSubnet", *mask, "is no subnet mask");
    }
  }
  network.push_back(config::SetCustomNetwork{custom_ip, custom_mask});
  std::vector<config::Command> addressing;
  if (net >= 0) addressing.push_back(config::SetNet{net});
  if (subnet >= 0) addressing.push_back(config::SetSubnet{subnet});
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    int out = -1;
    int in = -1;
    if (ReadPosition(ini, kPortSection, PortKey("Uni", p, "OutIndex"), kAddressValues, out,
                     problems)) {
      addressing.push_back(config::SetOutputUniverse{p, out});
    }
    if (ReadPosition(ini, kPortSection, PortKey("Uni", p, "InIndex"), kAddressValues, in,
                     problems)) {
      addressing.push_back(config::SetInputUniverse{p, in});
    }
  }
  runtime.Configure(network);
  runtime.Configure(addressing);
  if (const auto cid = ini.ReadString(kArtNetSection, kCidKey); cid && !runtime.SetCidText(*cid)) {
    problems.Add(kCidKey, *cid, "is no UUID");
  }
  std::vector<config::Command> protocols;
  int priority = -1;
  if (ReadPosition(ini, kArtNetSection, kAcnPriorityKey, config::kAcnPriorityMax + 1, priority,
                   problems)) {
    protocols.push_back(config::SetAcnPriority{priority});
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    int protocol = -1;
    if (ReadPosition(ini, kPortSection, PortKey("Uni", p, "ProtocolIndex"), kProtocolCount,
                     protocol, problems)) {
      protocols.push_back(config::SetProtocol{p, static_cast<config::Protocol>(protocol)});
    }
  }
  runtime.Configure(protocols);

  // Port by port: a saved position counts in the list of the devices
  // connected at that moment less those the other ports have, as the port's
  // list showed it. A saved serial names the device whatever its place in
  // the list; without one, the saved position does.
  std::array<bool, dmx::kPortCount> device_chosen{};
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    runtime.ports().RefreshDevices();
    const std::vector<std::string> list = DeviceList(runtime, p);
    const std::string serial_key = PortKey("If", p, "Serial");
    const auto serial = ini.ReadString(kPortSection, serial_key);
    bool names_device = serial && !serial->empty() && *serial != ports::kNoSerialText;
    if (names_device && !config::IsSerialText(*serial)) {
      problems.Add(serial_key, *serial, "is no serial number");
      names_device = false;  // the saved position decides, as without a serial
    }
    std::string chosen;
    std::string absent;
    if (names_device) {
      if (std::find(list.begin(), list.end(), *serial) != list.end()) {
        chosen = *serial;
        device_chosen[static_cast<std::size_t>(p - 1)] = true;
      } else {
        absent = *serial;
      }
    } else {
      int position = 0;
      device_chosen[static_cast<std::size_t>(p - 1)] =
          ReadPosition(ini, kPortSection, PortKey("If", p, "SelIndex"),
                       static_cast<int>(list.size()) + 1, position, problems);
      if (device_chosen[static_cast<std::size_t>(p - 1)] && position > 0) {
        chosen = list[static_cast<std::size_t>(position - 1)];
      }
    }
    if (!absent.empty()) {
      // The device is not connected: the port waits for it in its mode.
      int mode = 0;
      if (auto m = ini.ReadInteger(kPortSection, PortKey("If", p, "ModeIndex"));
          m && *m >= 0 && *m < config::kModeCount) {
        mode = *m;
      }
      runtime.Configure(config::BindDevice{p, absent, mode});
    } else if (!chosen.empty() && config::IsSerialText(chosen)) {
      runtime.Configure(config::BindDevice{p, chosen, 0});
    } else {
      runtime.Configure(config::UnbindDevice{p});
    }
  }
  // A device choice resets the mode, so modes come after all devices, and
  // only where the device was chosen from the file (or the file names none).
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const bool named = ini.ReadString(kPortSection, PortKey("If", p, "Serial")).has_value() ||
                       ini.ReadString(kPortSection, PortKey("If", p, "SelIndex")).has_value();
    if (named && !device_chosen[static_cast<std::size_t>(p - 1)]) continue;
    int mode = runtime.ports().PortMode(p);
    ReadPosition(ini, kPortSection, PortKey("If", p, "ModeIndex"), config::kModeCount, mode,
                 problems);
    runtime.Configure(config::SetMode{p, mode});
  }

  if (kind_ == Kind::kService) runtime.RefreshNameDisplay();
  return problems.Result();
}

std::optional<std::string> SettingsFile::SaveState(Runtime& runtime) {
  // The file as it is now: lines the user added since the start stay.
  IniFile ini;
  const IniFile::LoadResult loaded = ini.Load(path_);
  if (loaded.status == IniFile::LoadStatus::kUnreadable) {
    // Writing now would replace a file whose other lines could not be kept.
    return "Could not save the settings: " + loaded.message;
  }
  Fill(ini, runtime);
  return ini.Save(path_);
}

void SettingsFile::Fill(IniFile& ini, Runtime& runtime) const {
  const config::NodeConfig& config = runtime.config();
  const artnet::NodeState& state = runtime.node().state();
  const auto& adapters = runtime.adapters();
  int nic = -1;
  for (std::size_t k = 0; k < adapters.size(); ++k) {
    if (adapters[k].mac == config.adapter.mac) nic = static_cast<int>(k);
  }
  // Without an adapter nothing is written over the file's choices.
  WritePosition(ini, kArtNetSection, "NICIndex", nic);
  // A service keeps the addressing in force, which a console may have
  // programmed; a window keeps the local choice.
  const bool service = kind_ == Kind::kService;
  WritePosition(ini, kArtNetSection, "SubnetIndex",
                service && state.Subnet < kAddressValues ? state.Subnet : config.subnet);
  WritePosition(ini, kArtNetSection, "NetworkIndex",
                config.adapter.mac.empty() ? -1 : static_cast<int>(config.network));
  // The Art-Net 4 and sACN keys are written once they are no longer the
  // default (or the file has them), so a node on Art-Net and Net 0 keeps the
  // file it always had. What a console chose of them is in the
  // configuration, which both kinds keep.
  const std::uint8_t net = service ? state.Net : config.net;
  if (net != 0 || ini.ReadString(kArtNetSection, kNetKey)) {
    ini.WriteInteger(kArtNetSection, kNetKey, net);
  }
  if (config.acn_priority != config::kDefaultAcnPriority ||
      ini.ReadString(kArtNetSection, kAcnPriorityKey)) {
    ini.WriteInteger(kArtNetSection, kAcnPriorityKey, config.acn_priority);
  }
  bool on_sacn = false;
  for (const config::PortConfig& port : config.ports) {
    on_sacn = on_sacn || port.protocol == config::Protocol::kSacn;
  }
  if (on_sacn || ini.ReadString(kArtNetSection, kCidKey)) {
    ini.WriteString(kArtNetSection, kCidKey, runtime.CidText());
  }
  ini.WriteString(kArtNetSection, "CustomIP", config.custom_ip);
  ini.WriteString(kArtNetSection, "CustomSubnet", config.custom_mask);
  if (service) {
    ini.WriteString(kArtNetSection, "ShortName", EncodeName(state.ShortName));
    ini.WriteString(kArtNetSection, "LongName", EncodeName(state.LongName));
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    const config::PortConfig& port = config.port(p);
    WritePosition(ini, kPortSection, PortKey("Uni", p, "OutIndex"),
                  service && state.UniOut[i] < kAddressValues ? state.UniOut[i]
                                                            : port.output_universe);
    WritePosition(ini, kPortSection, PortKey("Uni", p, "InIndex"),
                  service && state.UniIn[i] < kAddressValues ? state.UniIn[i] : port.input_universe);
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const std::string key = PortKey("Uni", p, "ProtocolIndex");
    if (config.port(p).protocol != config::Protocol::kArtNet || ini.ReadString(kPortSection, key)) {
      ini.WriteInteger(kPortSection, key, static_cast<int>(config.port(p).protocol));
    }
  }
  const ports::PortManager& pm = runtime.ports();
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    // The bound device's place in the list the port shows (0: "No
    // Interface"); the serial below is what a later start goes by.
    int position = 0;
    if (pm.Bound(p)) {
      const std::vector<std::string> list = DeviceList(runtime, p);
      const auto found = std::find(list.begin(), list.end(), pm.PortSerial(p));
      if (found != list.end()) position = static_cast<int>(found - list.begin()) + 1;
    }
    WritePosition(ini, kPortSection, PortKey("If", p, "SelIndex"), position);
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    WritePosition(ini, kPortSection, PortKey("If", p, "ModeIndex"), pm.PortMode(p));
  }
  // The device by its serial, which a later start finds wherever it is
  // listed; a port that waits for its device keeps waiting for it.
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    std::string serial = pm.PortSerial(p);
    if (serial == ports::kNoSerialText) {
      if (const auto wanted = runtime.WantedDevice(p)) {
        serial = wanted->serial;
        ini.WriteInteger(kPortSection, PortKey("If", p, "ModeIndex"), wanted->mode);
      } else {
        serial.clear();
      }
    }
    ini.WriteString(kPortSection, PortKey("If", p, "Serial"), serial);
  }
}

}  // namespace veltrane::runtime
