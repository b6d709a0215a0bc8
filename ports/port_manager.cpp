// SPDX-License-Identifier: MIT
#include "ports/port_manager.h"

#include "ports/interface_modes.h"

namespace veltrane::ports {

PortManager::PortManager(DriverLibrary& library, dmx::PortFrames& frames)
    : library_(library), frames_(frames), connected_list_(EmptyInterfaceList()) {
  Reset();
}

void PortManager::Reset() {
  for (int p = 1; p <= dmx::kPortCount; ++p) Release(p);
}

void PortManager::Release(int port) {
  const int i = port - 1;
  port_serial_[i] = std::string(kNoSerialText);
  port_mode_[i] = 0;
  frames_.PortOutActive[i] = false;
  frames_.PortInActive[i] = false;
}

LibraryResult PortManager::Bind(int port, const std::string& serial) {
  if (!ValidPort(port)) return LibraryResult::kBadArgument;
  const int i = port - 1;
  if (serial == port_serial_[i]) return LibraryResult::kDone;  // the linked device again
  Unbind(port);
  const LibraryResult opened =
      library_.OpenLink(TextToSerial(serial), frames_.PortOutFrame[i], frames_.PortInFrame[i]);
  if (Succeeded(opened)) port_serial_[i] = serial;
  return opened;
}

void PortManager::Unbind(int port) {
  if (!ValidPort(port)) return;
  if (Bound(port)) library_.CloseLink(TextToSerial(PortSerial(port)));
  Release(port);
}

LibraryResult PortManager::SetMode(int port, int mode) {
  if (!ValidPort(port)) return LibraryResult::kBadArgument;
  const int i = port - 1;
  const bool valid = mode >= 0 && mode < kModeCount;
  port_mode_[i] = valid ? mode : 0;
  // The flags follow the mode even without a device: a port whose settings
  // give it a mode before its device is there reports it, as it always did.
  frames_.PortOutActive[i] = valid && ModeSendsPcOut(mode);
  frames_.PortInActive[i] = valid && ModeFeedsPcIn(mode);
  if (!valid) return LibraryResult::kBadArgument;
  if (!Bound(port)) return LibraryResult::kDone;
  return library_.SetInterfaceMode(TextToSerial(PortSerial(port)), mode);
}

const InterfaceList& PortManager::RefreshDevices() {
  InterfaceList list;
  library_.GetAllConnectedInterfaces(list);
  connected_list_ = list;
  return connected_list_;
}

std::array<bool, dmx::kPortCount> PortManager::FollowDevices() {
  RefreshDevices();
  std::array<bool, dmx::kPortCount> released{};
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    if (!Bound(p) || SerialConnected(connected_list_, TextToSerial(PortSerial(p)))) continue;
    // The library ended the link when the device went; closing it here
    // makes sure, so that the device can be linked again when it is back.
    Unbind(p);
    released[static_cast<std::size_t>(p - 1)] = true;
  }
  return released;
}

}  // namespace veltrane::ports
