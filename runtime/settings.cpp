#include "runtime/settings.h"

namespace veltrane::runtime {
namespace {

// Puts an integer key into a drop-down's position. A missing key or a value
// that is no integer leaves the position as it is; a value the list does not
// have selects nothing.
void ReadPosition(const IniFile& ini, const char* section, const std::string& key,
                  std::size_t item_count, int& position) {
  if (auto value = ini.ReadInteger(section, key)) {
    position = (*value >= 0 && static_cast<std::size_t>(*value) < item_count) ? *value : -1;
  }
}

constexpr std::size_t kHexBoxItems = 16;  // the sub-net and universe boxes, "0".."F"

std::string PortKey(const char* what, int port, const char* rest) {
  return what + std::to_string(port) + rest;
}

}  // namespace

std::optional<std::string> SettingsFile::LoadState(Runtime& runtime) {
  IniFile ini;
  const IniFile::LoadResult loaded = ini.Load(path_);
  if (loaded.status == IniFile::LoadStatus::kMissing) return std::nullopt;
  if (loaded.status == IniFile::LoadStatus::kUnreadable) return loaded.message;

  artnet::NetworkForm& net = runtime.network_form();
  // The adapter first: the network list depends on it.
  ReadPosition(ini, kArtNetSection, "NICIndex", net.ArtNICBoxItems.size(), net.ArtNICBoxIndex);
  runtime.ArtNICBoxChange();
  ReadPosition(ini, kArtNetSection, "SubnetIndex", kHexBoxItems, net.ArtSubnetBox);
  ReadPosition(ini, kArtNetSection, "NetworkIndex", net.ArtNetworkBoxItems.size(),
               net.ArtNetworkBoxIndex);
  runtime.ArtNICBoxChange();
  // The custom texts as if typed into their boxes: entering a box keeps the
  // text to put back, leaving it checks the new one.
  runtime.ArtCustomIPEnter();
  if (auto text = ini.ReadString(kArtNetSection, "CustomIP")) net.ArtCustomIP = *text;
  runtime.ArtNICBoxChange();
  runtime.ArtCustomSubnetmaskEnter();
  if (auto text = ini.ReadString(kArtNetSection, "CustomSubnet")) net.ArtCustomSubnetmask = *text;
  runtime.ArtNICBoxChange();
  for (int p = 1; p <= ports::kPortCount; ++p) {
    ReadPosition(ini, kPortSection, PortKey("Uni", p, "OutIndex"), kHexBoxItems,
                 net.UniOutBox[p - 1]);
    ReadPosition(ini, kPortSection, PortKey("Uni", p, "InIndex"), kHexBoxItems,
                 net.UniInBox[p - 1]);
  }
  runtime.UniInOutBoxChange();
  runtime.NetworkFormChanged();  // show the positions set above
  // Port by port: each list depends on what the ports before it show.
  ports::PortManager& pm = runtime.ports();
  for (int p = 1; p <= ports::kPortCount; ++p) {
    runtime.IfBoxDropDown(p);
    ReadPosition(ini, kPortSection, PortKey("If", p, "SelIndex"), pm.IfBox(p).items.size(),
                 pm.IfBox(p).selected);
    runtime.IfBoxChange(p);
  }
  // A device choice resets the mode, so modes come after all devices, and
  // only where the saved device position could be selected.
  for (int p = 1; p <= ports::kPortCount; ++p) {
    // Missing or no integer: the box's current position, which passes.
    const auto saved = ini.ReadInteger(kPortSection, PortKey("If", p, "SelIndex"));
    if (saved && *saved != pm.IfBox(p).selected) continue;
    ReadPosition(ini, kPortSection, PortKey("If", p, "ModeIndex"), pm.IfCBox(p).items.size(),
                 pm.IfCBox(p).selected);
    runtime.IfCBoxChange(p);
  }
  return std::nullopt;
}

std::optional<std::string> SettingsFile::SaveState(Runtime& runtime) {
  // The file as it is now: lines the user added since the start stay.
  IniFile ini;
  const IniFile::LoadResult loaded = ini.Load(path_);
  if (loaded.status == IniFile::LoadStatus::kUnreadable) {
    // Writing now would replace a file whose other lines could not be kept.
    return "Could not save the settings: " + loaded.message;
  }
  const artnet::NetworkForm& net = runtime.network_form();
  ini.WriteInteger(kArtNetSection, "NICIndex", net.ArtNICBoxIndex);
  ini.WriteInteger(kArtNetSection, "SubnetIndex", net.ArtSubnetBox);
  ini.WriteInteger(kArtNetSection, "NetworkIndex", net.ArtNetworkBoxIndex);
  ini.WriteString(kArtNetSection, "CustomIP", net.ArtCustomIP);
  ini.WriteString(kArtNetSection, "CustomSubnet", net.ArtCustomSubnetmask);
  for (int p = 1; p <= ports::kPortCount; ++p) {
    ini.WriteInteger(kPortSection, PortKey("Uni", p, "OutIndex"), net.UniOutBox[p - 1]);
    ini.WriteInteger(kPortSection, PortKey("Uni", p, "InIndex"), net.UniInBox[p - 1]);
  }
  ports::PortManager& pm = runtime.ports();
  for (int p = 1; p <= ports::kPortCount; ++p) {
    ini.WriteInteger(kPortSection, PortKey("If", p, "SelIndex"), pm.IfBox(p).selected);
  }
  for (int p = 1; p <= ports::kPortCount; ++p) {
    ini.WriteInteger(kPortSection, PortKey("If", p, "ModeIndex"), pm.IfCBox(p).selected);
  }
  return ini.Save(path_);
}

}  // namespace veltrane::runtime
