// SPDX-License-Identifier: MIT
#include "runtime/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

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
// A port's own sACN universe, 1..63999 ("Uni1SacnUniverse"...), in
// [Port Control]; 0 or no key: its Port-Address's.
constexpr int kSacnUniverseValues = dmx::kSacnUniverseLast + 1;
// What the outputs do when their sources fall silent ("hold", "zero",
// "full", "scene") and after how many seconds (1..60), in [ArtNet Control];
// the scene itself is kept beside the file (runtime/failsafe_scene.h).
constexpr const char* kFailsafeKey = "Failsafe";
constexpr const char* kFailsafeSecondsKey = "FailsafeSeconds";

// Ports are numbered with one digit; every load and save makes some 50 keys.
static_assert(dmx::kPortCount <= 9);
std::string PortKey(const char* what, int port, const char* rest) {
  std::string key(what);
  key += static_cast<char>('0' + port);
  key += rest;
  return key;
}

// What loading found wrong, one line per key, and which keys.
class Problems {
 public:
  Problems(std::string file, const char* kept) : file_(std::move(file)), kept_(kept) {}
  void Add(std::string_view section, std::string_view key, std::string_view value,
           const std::string& why) {
    if (!text_.empty()) text_ += "\n";
    text_ +=
        file_ + ": " + std::string(key) + "=" + std::string(value) + " " + why + "; " + kept_ + ".";
    keys_.push_back({std::string(section), std::string(key), {}});
  }
  std::optional<std::string> Result() const {
    if (text_.empty()) return std::nullopt;
    return text_;
  }
  const std::vector<IniFile::Entry>& keys() const { return keys_; }

 private:
  std::string file_;
  const char* kept_;
  std::string text_;
  std::vector<IniFile::Entry> keys_;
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
    problems.Add(section, key, *text, "is no number");
    return false;
  }
  if (*value < 0 || *value >= item_count) {
    problems.Add(section, key, *text,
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
  return std::string(bytes.begin(),
                     bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), max)));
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

// Every key the settings know, by section; '#' stands for the port's
// digit. A key that belongs to a group is applied with the other keys of its
// group when any of them changes in the file (the adapter needs its network,
// a port's device its mode). A new key goes here, or the service tells it as
// unknown.
enum class Group : std::uint8_t { kAlone, kNetwork, kDevice };
struct KeyEntry {
  const char* section;
  const char* name;
  Group group;
};
constexpr KeyEntry kKeys[] = {
    {kArtNetSection, "NICIndex", Group::kNetwork},
    {kArtNetSection, "NICName", Group::kNetwork},
    {kArtNetSection, "SubnetIndex", Group::kAlone},
    {kArtNetSection, "NetworkIndex", Group::kNetwork},
    {kArtNetSection, "CustomIP", Group::kNetwork},
    {kArtNetSection, "CustomSubnet", Group::kNetwork},
    {kArtNetSection, "ShortName", Group::kAlone},
    {kArtNetSection, "LongName", Group::kAlone},
    {kArtNetSection, kNetKey, Group::kAlone},
    {kArtNetSection, kAcnPriorityKey, Group::kAlone},
    {kArtNetSection, kCidKey, Group::kAlone},
    {kArtNetSection, kFailsafeKey, Group::kAlone},
    {kArtNetSection, kFailsafeSecondsKey, Group::kAlone},
    {kPortSection, "Uni#OutIndex", Group::kAlone},
    {kPortSection, "Uni#InIndex", Group::kAlone},
    {kPortSection, "Uni#ProtocolIndex", Group::kAlone},
    {kPortSection, "Uni#SacnUniverse", Group::kAlone},
    {kPortSection, "Uni#Rdm", Group::kAlone},  // RDM over Art-Net on the port (rdm_ports.h)
    {kPortSection, "If#SelIndex", Group::kDevice},
    {kPortSection, "If#Serial", Group::kDevice},
    {kPortSection, "If#ModeIndex", Group::kDevice},
    // Read once at the start (where the HTTP side listens); an edit waits
    // for the next start.
    {kServiceSection, kHttpKey, Group::kAlone},
};

// The failsafe keys the file holds, as the configuration's commands; a value
// it cannot take is told and the one in force kept.
std::vector<config::Command> ReadFailsafe(const IniFile& ini, Problems& problems) {
  std::vector<config::Command> commands;
  if (const auto text = ini.ReadString(kArtNetSection, kFailsafeKey)) {
    if (const auto failsafe = config::ParseFailsafe(*text)) {
      commands.push_back(config::SetFailsafe{*failsafe});
    } else {
      problems.Add(kArtNetSection, kFailsafeKey, *text, "is not one of hold, zero, full, scene");
    }
  }
  if (const auto text = ini.ReadString(kArtNetSection, kFailsafeSecondsKey)) {
    const auto seconds = ParseProfileInteger(*text);
    if (seconds && *seconds >= config::kFailsafeSecondsMin &&
        *seconds <= config::kFailsafeSecondsMax) {
      commands.push_back(config::SetFailsafeTime{*seconds});
    } else {
      problems.Add(kArtNetSection, kFailsafeSecondsKey, *text,
                   "is not one of " + std::to_string(config::kFailsafeSecondsMin) + ".." +
                       std::to_string(config::kFailsafeSecondsMax) + " seconds");
    }
  }
  return commands;
}

// Written once they leave their defaults (or the file has them), as the
// other Art-Net 4 keys.
void WriteFailsafe(IniFile& ini, const config::NodeConfig& config) {
  if (config.failsafe != config::Failsafe::kHold || ini.ReadString(kArtNetSection, kFailsafeKey)) {
    ini.WriteString(kArtNetSection, kFailsafeKey,
                    std::string(config::FailsafeName(config.failsafe)));
  }
  if (config.failsafe_seconds != config::kDefaultFailsafeSeconds ||
      ini.ReadString(kArtNetSection, kFailsafeSecondsKey)) {
    ini.WriteInteger(kArtNetSection, kFailsafeSecondsKey, config.failsafe_seconds);
  }
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return lower;
}

// A key as the table knows it, with its port (0: none).
struct Key {
  std::string section;
  std::string name;
  Group group;
  int port;
};

const std::vector<Key>& AllKeys() {
  static const std::vector<Key> kAll = [] {
    std::vector<Key> all;
    for (const KeyEntry& entry : kKeys) {
      const std::string name = entry.name;
      const auto hash = name.find('#');
      if (hash == std::string::npos) {
        all.push_back({entry.section, name, entry.group, 0});
        continue;
      }
      for (int p = 1; p <= dmx::kPortCount; ++p) {
        all.push_back({entry.section,
                       name.substr(0, hash) + static_cast<char>('0' + p) + name.substr(hash + 1),
                       entry.group, p});
      }
    }
    return all;
  }();
  return kAll;
}

const Key* FindKey(std::string_view section, std::string_view name) {
  const std::string s = Lower(section);
  const std::string n = Lower(name);
  for (const Key& key : AllKeys()) {
    if (Lower(key.section) == s && Lower(key.name) == n) return &key;
  }
  return nullptr;
}

// How a key is known from one read to the next.
std::string KeyId(std::string_view section, std::string_view name) {
  return Lower(section) + "\n" + Lower(name);
}

// Edits between two names, for a suggestion.
std::size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The known key an unknown name most likely meant: one it begins (a name cut
// short) or one a couple of edits away; nothing when none is close.
const Key* Suggest(std::string_view name) {
  const std::string n = Lower(name);
  const Key* best = nullptr;
  std::size_t best_distance = 3;
  for (const Key& key : AllKeys()) {
    const std::string k = Lower(key.name);
    std::size_t d = Distance(n, k);
    if (n.size() >= 3 && (k.starts_with(n) || n.starts_with(k))) d = std::min<std::size_t>(d, 1);
    if (d < best_distance) {
      best = &key;
      best_distance = d;
    }
  }
  return best;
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
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<std::uint8_t>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(text[i]));
    }
  }
  return bytes;
}

std::optional<std::string> ReadHttpSetting(const std::string& path) {
  IniFile ini;
  if (ini.Load(path).status != IniFile::LoadStatus::kLoaded) return std::nullopt;
  return ini.ReadString(kServiceSection, kHttpKey);
}

std::optional<std::string> SettingsFile::LoadState(Runtime& runtime) {
  IniFile ini;
  const IniFile::LoadResult loaded = ini.Load(path_);
  if (loaded.status == IniFile::LoadStatus::kUnreadable) return loaded.message;
  const bool exists = loaded.status == IniFile::LoadStatus::kLoaded;
  if (kind_ == Kind::kService) TellUnknownKeys(ini, nullptr);
  auto problems = Apply(ini, exists, runtime);
  Remember(ini, exists);
  refused_.clear();
  NoteRefused(ini, runtime);
  if (auto scene = LoadScene(runtime)) {
    problems = problems ? *problems + "\n" + *scene : *scene;
  }
  return problems;
}

std::optional<std::string> SettingsFile::LoadScene(Runtime& runtime) const {
  const std::string path = SceneFilePath(path_);
  SceneRead read = ReadSceneFile(path);
  switch (read.status) {
    case SceneRead::Status::kLoaded:
      runtime.SetFailsafeScene(read.scene);
      return std::nullopt;
    case SceneRead::Status::kMissing:
      if (runtime.config().failsafe != config::Failsafe::kScene) return std::nullopt;
      return "The failsafe is \"scene\" but no scene was recorded (" + AbsoluteSettingsPath(path) +
             " is missing): the ports output zeros until a console records one.";
    case SceneRead::Status::kDamaged:
    case SceneRead::Status::kUnreadable:
      break;
  }
  return read.message;
}

std::optional<std::string> SettingsFile::SaveScene(const FailsafeScene& scene) {
  return WriteSceneFile(SceneFilePath(path_), scene);
}

std::optional<std::string> SettingsFile::Apply(const IniFile& ini, bool file_exists,
                                               Runtime& runtime, Scope scope) {
  const bool whole = scope == Scope::kStart;
  refused_now_.clear();
  const auto has = [&ini](const char* section, const std::string& key) {
    return ini.ReadString(section, key).has_value();
  };
  if (kind_ == Kind::kService) {
    const auto short_name = ini.ReadString(kArtNetSection, "ShortName");
    const auto long_name = ini.ReadString(kArtNetSection, "LongName");
    if (whole) {
      // A service names itself after its machine until a console names it.
      const std::string host = HostName();
      runtime.Configure(config::SetNames{
          NameValue(DecodeName(short_name ? *short_name : host), config::kShortNameMax),
          NameValue(DecodeName(long_name ? *long_name : "Veltrane Art-Net node on " + host),
                    config::kLongNameMax)});
    } else if (short_name || long_name) {
      config::SetNames names;
      if (short_name) names.short_name = NameValue(DecodeName(*short_name), config::kShortNameMax);
      if (long_name) names.long_name = NameValue(DecodeName(*long_name), config::kLongNameMax);
      runtime.Configure(names);
    }
  }
  if (!file_exists) {
    if (kind_ == Kind::kService && whole) {
      std::vector<config::Command> network;
      ChooseDefaultAdapter(ini, runtime, network);
      adopted_.reset();  // taken by the commands themselves
      if (const config::Result done = runtime.Configure(network); !done) return done.error();
    }
    return std::nullopt;
  }

  Problems problems(AbsoluteSettingsPath(path_),
                    whole ? "the start-up choice is kept" : "the value in force is kept");
  const config::NodeConfig& now = runtime.config();
  std::vector<config::Command> network;
  // The adapter first: whether there is a network to choose depends on it.
  // Its name wins over its list position when both are there, as a device's
  // serial does.
  const auto& adapters = runtime.adapters();
  bool adapter_chosen = !now.adapter.mac.empty();
  bool adapter_named = false;
  if (const auto name = ini.ReadString(kArtNetSection, "NICName"); name && !name->empty()) {
    std::string names;
    for (const auto& adapter : adapters) {
      const auto found = runtime.FindAdapter(adapter.mac);
      if (!found) continue;
      if (found->name == *name) {
        network.push_back(config::ChooseAdapter{adapter.mac, found->name});
        adapter_chosen = true;
        adapter_named = true;
        break;
      }
      names += (names.empty() ? "" : ", ") + found->name;
    }
    if (!adapter_named) {
      problems.Add(kArtNetSection, "NICName", *name,
                   "names no adapter here (" + (names.empty() ? "none" : names) + ")");
    }
  }
  int nic = -1;
  if (!adapter_named && ReadPosition(ini, kArtNetSection, "NICIndex",
                                     static_cast<int>(adapters.size()), nic, problems)) {
    network.push_back(config::ChooseAdapter{adapters[static_cast<std::size_t>(nic)].mac, ""});
    adapter_chosen = true;
  }
  if (kind_ == Kind::kService && whole && !has(kArtNetSection, "NICName") &&
      !has(kArtNetSection, "NICIndex")) {
    ChooseDefaultAdapter(ini, runtime, network);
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
  // A custom text that is no address is told; the one in force stays (or
  // the adapter's own address, adopted above).
  std::string custom_ip = adopted_ ? adopted_->address : now.custom_ip;
  std::string custom_mask = adopted_ ? adopted_->mask : now.custom_mask;
  adopted_.reset();
  if (const auto ip = ini.ReadString(kArtNetSection, "CustomIP")) {
    if (config::IsDottedQuadText(*ip)) {
      custom_ip = *ip;
    } else {
      problems.Add(kArtNetSection, "CustomIP", *ip, "is no address");
    }
  }
  if (const auto mask = ini.ReadString(kArtNetSection, "CustomSubnet")) {
    if (config::IsDottedQuadText(*mask)) {
      custom_mask = *mask;
    } else {
      problems.Add(kArtNetSection, "CustomSubnet", *mask, "is no subnet mask");
    }
  }
  // A reload takes the network again only when the file changed it.
  bool network_keys = whole;
  for (const char* key : {"NICIndex", "NICName", "NetworkIndex", "CustomIP", "CustomSubnet"}) {
    network_keys = network_keys || has(kArtNetSection, key);
  }
  if (network_keys) network.push_back(config::SetCustomNetwork{custom_ip, custom_mask});
  std::vector<config::Command> addressing;
  if (whole) {
    if (net >= 0) addressing.push_back(config::SetNet{net});
    if (subnet >= 0) addressing.push_back(config::SetSubnet{subnet});
  }
  // A reload keeps the addressing in force (a console's, maybe) for every
  // key the edit left alone: the local addressing becomes what is in force,
  // with the edited values.
  const artnet::NodeState& state = runtime.node().state();
  const auto in_force = [](std::uint8_t value, std::uint8_t local) {
    return value < kAddressValues ? static_cast<int>(value) : static_cast<int>(local);
  };
  bool addressing_keys = subnet >= 0 || net >= 0;
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    int out = -1;
    int in = -1;
    const bool out_read = ReadPosition(ini, kPortSection, PortKey("Uni", p, "OutIndex"),
                                       kAddressValues, out, problems);
    const bool in_read =
        ReadPosition(ini, kPortSection, PortKey("Uni", p, "InIndex"), kAddressValues, in, problems);
    addressing_keys = addressing_keys || has(kPortSection, PortKey("Uni", p, "OutIndex")) ||
                      has(kPortSection, PortKey("Uni", p, "InIndex"));
    if (whole) {
      if (out_read) addressing.push_back(config::SetOutputUniverse{p, out});
      if (in_read) addressing.push_back(config::SetInputUniverse{p, in});
    } else {
      addressing.push_back(config::SetOutputUniverse{
          p, out_read ? out : in_force(state.UniOut[i], now.port(p).output_universe)});
      addressing.push_back(config::SetInputUniverse{
          p, in_read ? in : in_force(state.UniIn[i], now.port(p).input_universe)});
    }
  }
  if (!whole) {
    if (addressing_keys || has(kArtNetSection, "SubnetIndex") || has(kArtNetSection, kNetKey)) {
      addressing.insert(
          addressing.begin(),
          config::SetSubnet{subnet >= 0 ? subnet : in_force(state.Subnet, now.subnet)});
      addressing.insert(addressing.begin(), config::SetNet{net >= 0 ? net
                                                           : state.Net < config::kNetCount
                                                               ? static_cast<int>(state.Net)
                                                               : static_cast<int>(now.net)});
    } else {
      addressing.clear();
    }
  }
  runtime.Configure(network);
  runtime.Configure(addressing);
  if (const auto cid = ini.ReadString(kArtNetSection, kCidKey); cid && !runtime.SetCidText(*cid)) {
    problems.Add(kArtNetSection, kCidKey, *cid, "is no UUID");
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
    int universe = -1;
    if (ReadPosition(ini, kPortSection, PortKey("Uni", p, "SacnUniverse"), kSacnUniverseValues,
                     universe, problems)) {
      protocols.push_back(config::SetSacnUniverse{p, universe});
    }
  }
  runtime.Configure(protocols);
  runtime.rdm().ReadSettings(ini, kind_ == Kind::kService);
  runtime.Configure(ReadFailsafe(ini, problems));

  // Port by port: a saved position counts in the list of the devices
  // connected at that moment less those the other ports have, as the port's
  // list showed it. A saved serial names the device whatever its place in
  // the list; without one, the saved position does. A reload takes only the
  // ports whose device keys changed.
  const auto device_keys = [&](int p) {
    return whole || has(kPortSection, PortKey("If", p, "Serial")) ||
           has(kPortSection, PortKey("If", p, "SelIndex")) ||
           has(kPortSection, PortKey("If", p, "ModeIndex"));
  };
  std::array<bool, dmx::kPortCount> device_chosen{};
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    if (!device_keys(p)) continue;
    runtime.ports().RefreshDevices();
    const std::vector<std::string> list = DeviceList(runtime, p);
    const std::string serial_key = PortKey("If", p, "Serial");
    const auto serial = ini.ReadString(kPortSection, serial_key);
    bool names_device = serial && !serial->empty() && *serial != ports::kNoSerialText;
    if (names_device && !config::IsSerialText(*serial)) {
      problems.Add(kPortSection, serial_key, *serial, "is no serial number");
      names_device = false;  // the saved position decides, as without a serial
    }
    std::string chosen;
    std::string absent;
    if (names_device) {
      // A serial typed in another case is the device as the library lists
      // it: serials are kept as listed.
      const auto listed = std::find_if(list.begin(), list.end(), [&](const std::string& item) {
        return Lower(item) == Lower(*serial);
      });
      if (listed != list.end()) {
        chosen = *listed;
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
    if (!device_keys(p)) continue;
    const bool named = ini.ReadString(kPortSection, PortKey("If", p, "Serial")).has_value() ||
                       ini.ReadString(kPortSection, PortKey("If", p, "SelIndex")).has_value();
    if (named && !device_chosen[static_cast<std::size_t>(p - 1)]) continue;
    int mode = runtime.ports().PortMode(p);
    ReadPosition(ini, kPortSection, PortKey("If", p, "ModeIndex"), config::kModeCount, mode,
                 problems);
    runtime.Configure(config::SetMode{p, mode});
  }

  if (kind_ == Kind::kService) runtime.RefreshNameDisplay();
  refused_now_ = problems.keys();
  return problems.Result();
}

void SettingsFile::ChooseDefaultAdapter(const IniFile& ini, Runtime& runtime,
                                        std::vector<config::Command>& network) {
  const auto& adapters = runtime.adapters();
  if (adapters.empty()) return;
  // The adapter already on an Art-Net network (2/8 primary, 10/8
  // secondary), else the only one with an IPv4 address, else the first.
  struct Pick {
    std::size_t index = 0;
    std::optional<config::Network> network;
    std::string why;
    std::string address;  // the adapter's own in `network`
  };
  std::optional<Pick> pick;
  std::vector<std::optional<artnet::AdapterAddresses>> found;
  for (const auto& adapter : adapters) found.push_back(runtime.FindAdapter(adapter.mac));
  for (const auto& [prefix, net, text] :
       {std::tuple{"2.", config::Network::kPrimary, "in the primary Art-Net network 2.0.0.0/8"},
        std::tuple{"10.", config::Network::kSecondary,
                   "in the secondary Art-Net network 10.0.0.0/8"}}) {
    for (std::size_t k = 0; k < found.size() && !pick; ++k) {
      if (!found[k]) continue;
      for (const std::string& ip : found[k]->ipv4) {
        if (ip.starts_with(prefix)) {
          pick = Pick{k, net, "it holds " + ip + ", " + text, ip};
          break;
        }
      }
    }
  }
  if (!pick) {
    std::vector<std::size_t> with_ipv4;
    for (std::size_t k = 0; k < found.size(); ++k) {
      if (found[k] && !found[k]->ipv4.empty()) with_ipv4.push_back(k);
    }
    if (with_ipv4.size() == 1) {
      pick = Pick{with_ipv4.front(), std::nullopt,
                  "it is the only adapter with an IPv4 address (" +
                      found[with_ipv4.front()]->ipv4.front() + ")",
                  ""};
    } else {
      pick =
          Pick{0, std::nullopt,
               with_ipv4.empty() ? "no adapter holds an IPv4 address; it is the first listed"
                                 : "no adapter holds an address in 2.0.0.0/8 or 10.0.0.0/8 and " +
                                       std::to_string(with_ipv4.size()) +
                                       " hold IPv4 addresses; it is the first listed",
               ""};
    }
  }
  const auto& chosen = adapters[pick->index];
  const std::string name = found[pick->index] ? found[pick->index]->name : std::string();
  network.push_back(config::ChooseAdapter{chosen.mac, name});
  const bool network_given = ini.ReadString(kArtNetSection, "NetworkIndex").has_value();
  // The address the adapter holds in that network is the one the node
  // answers as (a custom network of it): the address the network's rule
  // derives from the MAC is one the host seldom has, and a node nobody can
  // reach on its first start helps no one. A file that says anything of the
  // network keeps its word.
  const bool network_said = network_given ||
                            ini.ReadString(kArtNetSection, "CustomIP").has_value() ||
                            ini.ReadString(kArtNetSection, "CustomSubnet").has_value();
  std::string answers;
  if (pick->network && !network_said && !pick->address.empty()) {
    network.push_back(config::ChooseNetwork{config::Network::kCustom});
    network.push_back(config::SetCustomNetwork{pick->address, kArtNetMask});
    adopted_ = artnet::ArtNetwork{pick->address, kArtNetMask};
    answers = "; the node answers as " + pick->address + " mask " + kArtNetMask +
              ", the address the adapter has (kept as NetworkIndex=2, CustomIP=" + pick->address +
              "; NetworkIndex=" + std::to_string(static_cast<int>(*pick->network)) +
              " gives the address of the network's rule instead)";
  } else if (pick->network && !network_given) {
    network.push_back(config::ChooseNetwork{*pick->network});
  }
  told_.push_back(
      {LogPriority::kInfo,
       "adapter " + (name.empty() ? chosen.mac : name + " (" + chosen.mac + ")") +
           " chosen: " + pick->why + answers +
           "; no NICName or NICIndex in the settings (set NICName= to choose another)"});
}

SettingsFile::Reloaded SettingsFile::Reload(Runtime& runtime) {
  Reloaded result;
  IniFile ini;
  const IniFile::LoadResult loaded = ini.Load(path_);
  const std::string file = AbsoluteSettingsPath(path_);
  if (loaded.status == IniFile::LoadStatus::kUnreadable) {
    result.told.push_back({LogPriority::kWarning, loaded.message});
    return result;
  }
  const bool exists = loaded.status == IniFile::LoadStatus::kLoaded;
  const std::optional<std::string> text = exists ? std::optional(ini.Text()) : std::nullopt;
  // A text the service wrote (or is writing) is no edit.
  if (Known(text)) return result;
  result.changed = true;
  if (!exists) {
    // The values it held stay known: a file written again is compared with
    // them, so only what the new one changes is applied.
    known_text_.reset();
    result.told.push_back({LogPriority::kWarning,
                           file + " was removed: the values in force stay, and the stop writes "
                                  "the file again"});
    return result;
  }
  // The values in force before the edit, in the file's words: what a
  // changed key's "was" says (a console may have changed it since the file
  // was last read).
  IniFile in_force;
  Fill(in_force, runtime);
  // Key by key: what differs from the file as last read or written.
  std::vector<IniFile::Entry> changed;
  std::vector<std::string> changed_ids;
  std::map<std::string, std::string> values;
  for (const IniFile::Entry& entry : ini.Entries()) {
    const std::string id = KeyId(entry.section, entry.key);
    if (!values.emplace(id, entry.value).second) continue;  // only the first line counts
    const auto known = known_values_.find(id);
    if (known == known_values_.end() || known->second != entry.value) {
      changed.push_back(entry);
      changed_ids.push_back(id);
    }
  }
  // The changed keys with the others of their group, as the file has them.
  IniFile part;
  for (const IniFile::Entry& entry : changed) {
    const Key* key = FindKey(entry.section, entry.key);
    if (key == nullptr) continue;
    for (const Key& member : AllKeys()) {
      const bool same = &member == key || (key->group != Group::kAlone &&
                                           member.group == key->group && member.port == key->port);
      if (!same) continue;
      if (const auto value = ini.ReadString(member.section, member.name)) {
        part.WriteString(member.section, member.name, *value);
      }
    }
  }
  std::vector<Told> unknown;
  std::swap(unknown, told_);
  TellUnknownKeys(ini, &changed_ids);
  std::swap(unknown, told_);
  const auto problems = Apply(part, true, runtime, Scope::kChanged);
  for (const IniFile::Entry& entry : changed) {
    if (FindKey(entry.section, entry.key) == nullptr) continue;
    const std::string id = KeyId(entry.section, entry.key);
    refused_.erase(id);
    const bool refused =
        std::any_of(refused_now_.begin(), refused_now_.end(),
                    [&](const IniFile::Entry& r) { return KeyId(r.section, r.key) == id; });
    if (refused) continue;  // the problem's line says it
    const auto known = known_values_.find(id);
    const auto was = in_force.ReadString(entry.section, entry.key);
    result.told.push_back({LogPriority::kInfo,
                           file + ": " + entry.key + "=" + entry.value + " applied" +
                               (was                            ? " (was " + *was + ")"
                                : known == known_values_.end() ? " (a new key)"
                                                               : " (was " + known->second + ")")});
  }
  if (problems) {
    std::size_t from = 0;
    while (from <= problems->size()) {
      const std::size_t end = std::min(problems->find('\n', from), problems->size());
      result.told.push_back({LogPriority::kWarning, problems->substr(from, end - from)});
      from = end + 1;
    }
  }
  for (Told& line : unknown) result.told.push_back(std::move(line));
  // A key now under a section of another name is told by that section's
  // line.
  std::set<std::string> moved;
  for (const IniFile::Entry& entry : ini.Entries()) moved.insert(Lower(entry.key));
  for (const auto& [id, value] : known_values_) {
    if (values.contains(id)) continue;
    const std::string lower = id.substr(id.find('\n') + 1);
    if (moved.contains(lower)) continue;
    const auto spelt = known_names_.find(id);
    const std::string name = spelt != known_names_.end() ? spelt->second : lower;
    result.told.push_back({LogPriority::kInfo, file + ": " + name +
                                                   " was removed from the file; its value in "
                                                   "force stays"});
  }
  Remember(ini, true);
  NoteRefused(ini, runtime);
  return result;
}

void SettingsFile::Remember(const IniFile& ini, bool exists) {
  known_text_ = exists ? std::optional(ini.Text()) : std::nullopt;
  known_values_.clear();
  known_names_.clear();
  for (const IniFile::Entry& entry : ini.Entries()) {
    known_values_.emplace(KeyId(entry.section, entry.key), entry.value);
    known_names_.emplace(KeyId(entry.section, entry.key), entry.key);
  }
}

void SettingsFile::NoteRefused(const IniFile& ini, Runtime& runtime) {
  if (refused_now_.empty()) return;
  // What a save would write for each refused key now: the value the model
  // took instead.
  IniFile filled(ini.Text());
  Fill(filled, runtime);
  for (IniFile::Entry refused : refused_now_) {
    refused.value = filled.ReadString(refused.section, refused.key).value_or("");
    refused_[KeyId(refused.section, refused.key)] = std::move(refused);
  }
  refused_now_.clear();
}

void SettingsFile::TellUnknownKeys(const IniFile& ini, const std::vector<std::string>* only) {
  const std::string file = AbsoluteSettingsPath(path_);
  // A section of no name the file knows is one line, whatever it holds:
  // its keys are not told one by one.
  const auto known_section = [](const std::string& section) {
    return section.empty() || Lower(section) == Lower(kArtNetSection) ||
           Lower(section) == Lower(kPortSection) || Lower(section) == Lower(kServiceSection);
  };
  std::vector<std::pair<std::string, int>> unknown;  // in the file's order, with its key count
  for (const IniFile::Entry& entry : ini.Entries()) {
    if (known_section(entry.section)) continue;
    if (only != nullptr &&
        std::find(only->begin(), only->end(), KeyId(entry.section, entry.key)) == only->end()) {
      continue;
    }
    const auto found = std::find_if(unknown.begin(), unknown.end(),
                                    [&](const auto& u) { return u.first == entry.section; });
    if (found == unknown.end()) {
      unknown.emplace_back(entry.section, 1);
    } else {
      ++found->second;
    }
  }
  for (const auto& [section, count] : unknown) {
    const char* nearest = nullptr;
    std::size_t best = 4;
    for (const char* known : {kArtNetSection, kPortSection, kServiceSection}) {
      if (const std::size_t d = Distance(Lower(section), Lower(known)); d < best) {
        best = d;
        nearest = known;
      }
    }
    const std::string keys =
        count == 1 ? "its key is" : "its " + std::to_string(count) + " keys are";
    told_.push_back({LogPriority::kWarning,
                     file + ": [" + section + "]: " +
                         (nearest != nullptr ? "did you mean [" + std::string(nearest) + "]? "
                                             : std::string("no section of the settings; ")) +
                         keys + " ignored"});
  }
  for (const IniFile::Entry& entry : ini.Entries()) {
    if (only != nullptr &&
        std::find(only->begin(), only->end(), KeyId(entry.section, entry.key)) == only->end()) {
      continue;
    }
    if (!known_section(entry.section)) continue;
    if (entry.key.empty()) {
      told_.push_back(
          {LogPriority::kWarning, file + ": a line \"=" + entry.value + "\"" +
                                      (entry.section.empty() ? "" : " in [" + entry.section + "]") +
                                      " names no key and is ignored"});
      continue;
    }
    if (FindKey(entry.section, entry.key) != nullptr) continue;
    const Key* meant = Suggest(entry.key);
    std::string line = file + ": " + entry.key;
    if (meant != nullptr && Lower(meant->name) == Lower(entry.key)) {
      line += ": did you mean it in [" + meant->section + "]? " +
              (entry.section.empty() ? std::string("Outside any section")
                                     : "In [" + entry.section + "]") +
              " it is ignored.";
    } else if (meant != nullptr) {
      line +=
          ": did you mean " + meant->name + "? " +
          (entry.section.empty() ? std::string("A key outside any section") : "An unknown key") +
          " is ignored.";
    } else {
      line += entry.section.empty() ? " is outside any section and is ignored."
                                    : " is no key of [" + entry.section + "] and is ignored.";
    }
    told_.push_back({LogPriority::kWarning, line});
  }
}

bool SettingsFile::ReadOnly() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;
  // The mode bits, not only access(): root may write any file, but an
  // operator who took the write bits away means the file to stay.
  return (st.st_mode & 0222) == 0 || ::access(path_.c_str(), W_OK) != 0;
}

bool SettingsFile::Known(const std::optional<std::string>& text) const {
  return text == known_text_ ||
         (text && std::find(pending_.begin(), pending_.end(), *text) != pending_.end());
}

Settings::Prepared SettingsFile::PrepareSave(Runtime& runtime) {
  Prepared prepared;
  // The file as it is now: lines the user added since the start stay.
  IniFile ini;
  IniFile::LoadResult loaded = ini.Load(path_);
  if (loaded.status == IniFile::LoadStatus::kUnreadable) {
    // Writing now would replace a file whose other lines could not be kept.
    prepared.message = "Could not save the settings: " + loaded.message;
    prepared.reason = loaded.message;
    return prepared;
  }
  if (kind_ == Kind::kService) {
    if (ReadOnly()) {
      prepared.message = "The settings file " + Describe() +
                         " is read-only and was not replaced: programming from consoles is not "
                         "kept.";
      prepared.reason = "the settings file " + Describe() + " is read-only";
      return prepared;
    }
    const bool exists = loaded.status == IniFile::LoadStatus::kLoaded;
    if (!Known(exists ? std::optional(ini.Text()) : std::nullopt)) {
      // Edited since it was last read or written: the edit first.
      Reloaded reloaded = Reload(runtime);
      for (Told& line : reloaded.told) told_.push_back(std::move(line));
      loaded = ini.Load(path_);
      if (loaded.status == IniFile::LoadStatus::kUnreadable) {
        prepared.message = "Could not save the settings: " + loaded.message;
        prepared.reason = loaded.message;
        return prepared;
      }
    }
  }
  const IniFile as_read(ini.Text());
  Fill(ini, runtime);
  // A refused value keeps the operator's line while the model still holds
  // what it took instead (the window writes what its lists show).
  for (const auto& [id, refused] : kind_ == Kind::kService ? refused_ : decltype(refused_){}) {
    const auto written = as_read.ReadString(refused.section, refused.key);
    if (written && ini.ReadString(refused.section, refused.key) == refused.value) {
      ini.WriteString(refused.section, refused.key, *written);
    }
  }
  prepared.text = ini.Text();
  pending_.push_back(prepared.text);
  return prepared;
}

std::optional<std::string> SettingsFile::WriteText(const std::string& text) const {
  return IniFile(text).Save(path_);
}

void SettingsFile::Written(const std::string& text, bool failed) {
  if (const auto found = std::find(pending_.begin(), pending_.end(), text);
      found != pending_.end()) {
    pending_.erase(found);
  }
  if (!failed) Remember(IniFile(text), true);
}

std::optional<std::string> SettingsFile::SaveState(Runtime& runtime) {
  Prepared prepared = PrepareSave(runtime);
  if (!prepared.message.empty()) return prepared.message;
  auto failed = WriteText(prepared.text);
  Written(prepared.text, failed.has_value());
  return failed;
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
  // The service keeps the adapter by name too, which wins over the position
  // when the adapters are listed in another order.
  if (kind_ == Kind::kService && !config.adapter.mac.empty() && !config.adapter.name.empty()) {
    ini.WriteString(kArtNetSection, "NICName", config.adapter.name);
  }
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
  WriteFailsafe(ini, config);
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
    WritePosition(
        ini, kPortSection, PortKey("Uni", p, "OutIndex"),
        service && state.UniOut[i] < kAddressValues ? state.UniOut[i] : port.output_universe);
    WritePosition(
        ini, kPortSection, PortKey("Uni", p, "InIndex"),
        service && state.UniIn[i] < kAddressValues ? state.UniIn[i] : port.input_universe);
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const std::string key = PortKey("Uni", p, "ProtocolIndex");
    if (config.port(p).protocol != config::Protocol::kArtNet || ini.ReadString(kPortSection, key)) {
      ini.WriteInteger(kPortSection, key, static_cast<int>(config.port(p).protocol));
    }
    const std::string universe = PortKey("Uni", p, "SacnUniverse");
    if (config.port(p).sacn_universe != 0 || ini.ReadString(kPortSection, universe)) {
      ini.WriteInteger(kPortSection, universe, config.port(p).sacn_universe);
    }
  }
  runtime.rdm().WriteSettings(ini, service);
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
