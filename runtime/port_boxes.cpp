#include "runtime/port_boxes.h"

#include "ports/interface_modes.h"

namespace veltrane::runtime {

using ports::kNoInterfaceText;
using ports::kNoSerialText;
using ports::LibraryResult;

std::string ComboBox::Text() const {
  if (selected < 0 || static_cast<std::size_t>(selected) >= items.size()) return {};
  return items[static_cast<std::size_t>(selected)];
}

PortBoxes::PortBoxes(ports::PortManager& ports) : ports_(ports) {
  Reset();
}

void PortBoxes::Reset() {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    ComboBox& box = IfBox(p);
    box.items = {std::string(kNoInterfaceText)};
    box.selected = 0;
    box.enabled = true;
    ComboBox& modes = IfCBox(p);
    modes.items.assign(ports::kInterfaceModeTexts.begin(), ports::kInterfaceModeTexts.end());
    modes.selected = 0;
    modes.enabled = false;
  }
}

void PortBoxes::Show(int port) {
  if (view_ != nullptr) view_->ShowPort(port);
}

void PortBoxes::IfBoxNDropDown(int port) {
  if (!ports::PortManager::ValidPort(port)) return;
  ports_.RefreshDevices();
  Rebuild(port);
  Show(port);
}

void PortBoxes::Rebuild(int port) {
  ComboBox& box = IfBox(port);
  box.items = {std::string(kNoInterfaceText)};
  box.selected = 0;
  for (const ports::InterfaceSerial& slot : ports_.ConnectedList()) {
    if (ports::SerialToText(slot) == kNoSerialText) break;
    bool shown_elsewhere = false;
    for (int q = 1; q <= dmx::kPortCount; ++q) {
      if (q != port && slot == ports::TextToSerial(IfBox(q).Text())) shown_elsewhere = true;
    }
    if (!shown_elsewhere) box.items.push_back(ports::SerialToText(slot));
  }
}

LibraryResult PortBoxes::IfBoxNChange(int port) {
  if (!ports::PortManager::ValidPort(port)) return LibraryResult::kBadArgument;
  ComboBox& box = IfBox(port);
  const std::string t = box.Text();
  if (t == ports_.PortSerial(port)) return LibraryResult::kDone;  // the linked device again

  IfCBox(port).selected = 0;  // "0: Standby"; no mode is sent
  LibraryResult result = LibraryResult::kDone;
  // A box without a selection (a saved position the rebuilt list lacks) is
  // taken as "No Interface": there is no device to link.
  if (box.selected <= 0 || t.empty()) {
    ports_.Unbind(port);
  } else {
    result = ports_.Bind(port, t);
    // A device that could not be opened is not shown as the port's.
    if (!ports::Succeeded(result)) box.selected = 0;
  }
  IfCBox(port).enabled = ports_.Bound(port);
  Show(port);
  return result;
}

LibraryResult PortBoxes::IfCBoxNChange(int port) {
  if (!ports::PortManager::ValidPort(port)) return LibraryResult::kBadArgument;
  return ports_.SetMode(port, IfCBox(port).selected);
}

void PortBoxes::OnInterfaceChange() {
  ports_.FollowDevices();
  const ports::InterfaceList& connected = ports_.ConnectedList();
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    if (ports::SerialConnected(connected, ports::TextToSerial(IfBox(p).Text()))) continue;
    // The box may show something other than the linked device (its list was
    // opened and nothing picked yet): that link ends here too, since the port
    // is released and must not keep a device running behind "No Interface".
    ports_.Unbind(p);
    IfCBox(p).selected = 0;
    IfBox(p).selected = 0;
    IfCBox(p).enabled = false;
    Show(p);
  }
}

void PortBoxes::ShowBinding(int port) {
  if (!ports::PortManager::ValidPort(port)) return;
  Rebuild(port);
  ComboBox& box = IfBox(port);
  for (std::size_t k = 0; k < box.items.size(); ++k) {
    if (box.items[k] == ports_.PortSerial(port)) box.selected = static_cast<int>(k);
  }
  IfCBox(port).selected = ports_.PortMode(port);
  IfCBox(port).enabled = ports_.Bound(port);
  Show(port);
}

}  // namespace veltrane::runtime
