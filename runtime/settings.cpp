#include "runtime/settings.h"

#include <unistd.h>

#include <algorithm>

#include "ports/interface_modes.h"
#include "ports/interface_serial.h"
#include "runtime/status_texts.h"

namespace veltrane::runtime {
namespace {

constexpr int kHexBoxItems = 16;  // the sub-net and universe boxes, "0".."F"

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

// Puts an integer key into a drop-down's position. A missing key leaves the
// position as it is; so does a value that is no integer or that the list
// does not have, which is reported. Returns whether the key set the position.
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

// A box without a choice (-1) writes nothing: the file keeps what it holds.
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
// A serial number as the library lists its devices: sixteen visible ASCII
// characters. Anything else names no device and would not come back whole
// from the file (a control character ends or splits its line).
bool IsSerialText(std::string_view text) {
  return text.size() == ports::kSerialLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "veltraned";
  return name;
}

template <std::size_t N>
void SetName(std::array<std::uint8_t, N>& field, std::span<const std::uint8_t> bytes) {
  field.fill(0);
  // The last byte stays 0: the name is terminated, as a console expects.
  std::copy_n(bytes.begin(), std::min(bytes.size(), N - 1), field.begin());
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
  artnet::NodeState& state = runtime.node().state();
  if (kind_ == Kind::kService) {
    // A service names itself after its machine until a console names it.
    const std::string host = HostName();
    const auto short_name = ini.ReadString(kArtNetSection, "ShortName");
    const auto long_name = ini.ReadString(kArtNetSection, "LongName");
    const std::string short_text = short_name ? *short_name : host;
    const std::string long_text = long_name ? *long_name : "Veltrane Art-Net node on " + host;
    SetName(state.ShortName, DecodeName(short_text));
    SetName(state.LongName, DecodeName(long_text));
    runtime.RefreshNameDisplay();
  }
  if (!file_exists) return std::nullopt;

  Problems problems(AbsoluteSettingsPath(path_));
  artnet::NetworkForm& net = runtime.network_form();
  // The adapter first: the network list depends on it.
  ReadPosition(ini, kArtNetSection, "NICIndex", static_cast<int>(net.ArtNICBoxItems.size()),
               net.ArtNICBoxIndex, problems);
  runtime.ArtNICBoxChange();
  ReadPosition(ini, kArtNetSection, "SubnetIndex", kHexBoxItems, net.ArtSubnetBox, problems);
  ReadPosition(ini, kArtNetSection, "NetworkIndex", static_cast<int>(net.ArtNetworkBoxItems.size()),
               net.ArtNetworkBoxIndex, problems);
  runtime.ArtNICBoxChange();
  // The custom texts as if typed into their boxes: entering a box keeps the
  // text to put back, leaving it checks the new one and puts the old one
  // back when it is no address.
  runtime.ArtCustomIPEnter();
  const auto custom_ip = ini.ReadString(kArtNetSection, "CustomIP");
  if (custom_ip) net.ArtCustomIP = *custom_ip;
  runtime.ArtNICBoxChange();
  if (custom_ip && net.ArtCustomIP != *custom_ip) {
    problems.Add("CustomIP", *custom_ip, "is no address");
  }
  runtime.ArtCustomSubnetmaskEnter();
  const auto custom_mask = ini.ReadString(kArtNetSection, "CustomSubnet");
  if (custom_mask) net.ArtCustomSubnetmask = *custom_mask;
  runtime.ArtNICBoxChange();
  if (custom_mask && net.ArtCustomSubnetmask != *custom_mask) {
    problems.Add("CustomSubnet", *custom_mask, "is no subnet mask");
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    ReadPosition(ini, kPortSection, PortKey("Uni", p, "OutIndex"), kHexBoxItems,
                 net.UniOutBox[p - 1], problems);
    ReadPosition(ini, kPortSection, PortKey("Uni", p, "InIndex"), kHexBoxItems,
                 net.UniInBox[p - 1], problems);
  }
  runtime.UniInOutBoxChange();
  runtime.NetworkFormChanged();  // show the positions set above

  // Port by port: each list depends on what the ports before it show. A
  // saved serial names the device whatever its place in the list; without
  // one, the saved position does.
  PortBoxes& pm = runtime.port_boxes();
  std::array<bool, dmx::kPortCount> device_chosen{};
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    runtime.IfBoxDropDown(p);
    ComboBox& box = pm.IfBox(p);
    const std::string serial_key = PortKey("If", p, "Serial");
    const auto serial = ini.ReadString(kPortSection, serial_key);
    bool names_device = serial && !serial->empty() && *serial != ports::kNoSerialText;
    if (names_device && !IsSerialText(*serial)) {
      problems.Add(serial_key, *serial, "is no serial number");
      names_device = false;  // the saved position decides, as without a serial
    }
    std::string absent;
    if (names_device) {
      const auto found = std::find(box.items.begin(), box.items.end(), *serial);
      if (found != box.items.end()) {
        box.selected = static_cast<int>(found - box.items.begin());
        device_chosen[static_cast<std::size_t>(p - 1)] = true;
      } else {
        absent = *serial;
      }
    } else {
      device_chosen[static_cast<std::size_t>(p - 1)] =
          ReadPosition(ini, kPortSection, PortKey("If", p, "SelIndex"),
                       static_cast<int>(box.items.size()), box.selected, problems);
    }
    runtime.IfBoxChange(p);
    if (!absent.empty()) {
      // The device is not connected: its mode waits with it.
      int mode = 0;
      if (auto m = ini.ReadInteger(kPortSection, PortKey("If", p, "ModeIndex"));
          m && *m >= 0 && *m < ports::kModeCount) {
        mode = *m;
      }
      runtime.WaitForDevice(p, absent, mode);
    }
  }
  // A device choice resets the mode, so modes come after all devices, and
  // only where the device was chosen from the file (or the file names none).
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const bool named = ini.ReadString(kPortSection, PortKey("If", p, "Serial")).has_value() ||
                       ini.ReadString(kPortSection, PortKey("If", p, "SelIndex")).has_value();
    if (named && !device_chosen[static_cast<std::size_t>(p - 1)]) continue;
    ReadPosition(ini, kPortSection, PortKey("If", p, "ModeIndex"),
                 static_cast<int>(pm.IfCBox(p).items.size()), pm.IfCBox(p).selected, problems);
    runtime.IfCBoxChange(p);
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
  const artnet::NetworkForm& net = runtime.network_form();
  const artnet::NodeState& state = runtime.node().state();
  WritePosition(ini, kArtNetSection, "NICIndex", net.ArtNICBoxIndex);
  // A service keeps the addressing in force, which a console may have
  // programmed; a window keeps its boxes.
  const bool service = kind_ == Kind::kService;
  WritePosition(ini, kArtNetSection, "SubnetIndex",
                service && state.Subnet < kHexBoxItems ? state.Subnet : net.ArtSubnetBox);
  WritePosition(ini, kArtNetSection, "NetworkIndex", net.ArtNetworkBoxIndex);
  ini.WriteString(kArtNetSection, "CustomIP", net.ArtCustomIP);
  ini.WriteString(kArtNetSection, "CustomSubnet", net.ArtCustomSubnetmask);
  if (service) {
    ini.WriteString(kArtNetSection, "ShortName", EncodeName(state.ShortName));
    ini.WriteString(kArtNetSection, "LongName", EncodeName(state.LongName));
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    WritePosition(ini, kPortSection, PortKey("Uni", p, "OutIndex"),
                  service && state.UniOut[i] < kHexBoxItems ? state.UniOut[i] : net.UniOutBox[i]);
    WritePosition(ini, kPortSection, PortKey("Uni", p, "InIndex"),
                  service && state.UniIn[i] < kHexBoxItems ? state.UniIn[i] : net.UniInBox[i]);
  }
  const PortBoxes& pm = runtime.port_boxes();
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    WritePosition(ini, kPortSection, PortKey("If", p, "SelIndex"), pm.IfBox(p).selected);
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    WritePosition(ini, kPortSection, PortKey("If", p, "ModeIndex"), pm.IfCBox(p).selected);
  }
  // The device by its serial, which a later start finds wherever it is
  // listed; a port that waits for its device keeps waiting for it.
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    std::string serial = runtime.ports().PortSerial(p);
    int mode = pm.IfCBox(p).selected;
    if (serial == ports::kNoSerialText) {
      if (const auto wanted = runtime.WantedDevice(p)) {
        serial = wanted->serial;
        mode = wanted->mode;
        ini.WriteInteger(kPortSection, PortKey("If", p, "ModeIndex"), mode);
      } else {
        serial.clear();
      }
    }
    ini.WriteString(kPortSection, PortKey("If", p, "Serial"), serial);
  }
}

}  // namespace veltrane::runtime
