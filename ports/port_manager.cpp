#include "ports/port_manager.h"

#include "ports/interface_modes.h"

namespace veltrane::ports {

std::string ComboBox::Text() const {
  if (selected < 0 || static_cast<std::size_t>(selected) >= items.size()) return {};
  return items[static_cast<std::size_t>(selected)];
}

PortManager::PortManager(DriverLibrary& library, dmx::PortFrames& frames)
    : library_(library), frames_(frames), connected_list_(EmptyInterfaceList()) {
  Reset();
}

void PortManager::Reset() {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    ComboBox& box = IfBox(p);
    box.items = {std::string(kNoInterfaceText)};
    box.selected = 0;
    box.enabled = true;
    ComboBox& modes = IfCBox(p);
    modes.items.assign(kInterfaceModeTexts.begin(), kInterfaceModeTexts.end());
    modes.selected = 0;
    modes.enabled = false;
    port_serial_[p - 1] = std::string(kNoSerialText);
    frames_.PortOutActive[p - 1] = false;
    frames_.PortInActive[p - 1] = false;
  }
}

void PortManager::Show(int port) {
  if (view_ != nullptr) view_->ShowPort(port);
}

void PortManager::IfBoxNDropDown(int port) {
  if (!ValidPort(port)) return;
  InterfaceList list;
  library_.GetAllConnectedInterfaces(list);
  connected_list_ = list;

  ComboBox& box = IfBox(port);
  box.items = {std::string(kNoInterfaceText)};
  box.selected = 0;
  for (const InterfaceSerial& slot : connected_list_) {
    if (SerialToText(slot) == kNoSerialText) break;
    bool shown_elsewhere = false;
    for (int q = 1; q <= dmx::kPortCount; ++q) {
      if (q != port && slot == TextToSerial(IfBox(q).Text())) shown_elsewhere = true;
    }
    if (!shown_elsewhere) box.items.push_back(SerialToText(slot));
  }
  Show(port);
}

void PortManager::IfBoxNChange(int port) {
  if (!ValidPort(port)) return;
  const int i = port - 1;
  const ComboBox& box = IfBox(port);
  const std::string t = box.Text();
  if (t == port_serial_[i]) return;  // the linked device again: nothing to do

  if (port_serial_[i] != kNoSerialText) library_.CloseLink(TextToSerial(port_serial_[i]));
  frames_.PortOutActive[i] = false;
  frames_.PortInActive[i] = false;
  IfCBox(port).selected = 0;  // "0: Standby"; no mode is sent

  // A box without a selection (a saved position the rebuilt list lacks) is
  // taken as "No Interface": there is no device to link.
  if (box.selected <= 0 || t.empty()) {
    port_serial_[i] = std::string(kNoSerialText);
    IfCBox(port).enabled = false;
  } else {
    library_.OpenLink(TextToSerial(t), frames_.PortOutFrame[i], frames_.PortInFrame[i]);
    port_serial_[i] = t;
    IfCBox(port).enabled = true;
  }
  Show(port);
}

void PortManager::IfCBoxNChange(int port) {
  if (!ValidPort(port)) return;
  const int i = port - 1;
  const int m = IfCBox(port).selected;
  // Without a selection (an out-of-range saved position) no mode is sent.
  if (m >= 0 && m < kModeCount) library_.SetInterfaceMode(TextToSerial(port_serial_[i]), m);
  frames_.PortOutActive[i] = ModeSendsPcOut(m);
  frames_.PortInActive[i] = ModeFeedsPcIn(m);
}

void PortManager::Unbind(int port) {
  const int i = port - 1;
  port_serial_[i] = std::string(kNoSerialText);
  frames_.PortOutActive[i] = false;
  frames_.PortInActive[i] = false;
}

void PortManager::OnInterfaceChange() {
  InterfaceList list;
  library_.GetAllConnectedInterfaces(list);
  connected_list_ = list;

  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const int i = p - 1;
    const InterfaceSerial s = TextToSerial(IfBox(p).Text());
    if (SerialConnected(connected_list_, s)) continue;  // still there: untouched
    library_.CloseLink(s);
    // The box may show something other than the linked device (its list was
    // opened and nothing picked yet): that link ends here too, since the port
    // is released and must not keep a device running behind "No Interface".
    if (port_serial_[i] != kNoSerialText && TextToSerial(port_serial_[i]) != s) {
      library_.CloseLink(TextToSerial(port_serial_[i]));
    }
    IfCBox(p).selected = 0;
    IfBox(p).selected = 0;
    IfCBox(p).enabled = false;
    // Released for good: no longer reported active, and the device can be
    // linked again when it comes back.
    Unbind(p);
    Show(p);
  }
}

}  // namespace veltrane::ports
