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
  if (const LibraryResult closed = Unbind(port); !Succeeded(closed)) return closed;
  const LibraryResult opened =
      library_.OpenLink(TextToSerial(serial), frames_.PortOutFrame[i], frames_.PortInFrame[i]);
  if (Succeeded(opened)) port_serial_[i] = serial;
  return opened;
}

LibraryResult PortManager::Unbind(int port) {
  if (!ValidPort(port)) return LibraryResult::kBadArgument;
  LibraryResult closed = LibraryResult::kDone;
  if (Bound(port)) closed = library_.CloseLink(TextToSerial(PortSerial(port)));
  // A device that went, or a link that a removal ended, is closed already.
  if (closed == LibraryResult::kUnknownDevice || closed == LibraryResult::kNotLinked) {
    closed = LibraryResult::kDone;
  }
  // The port lets go whatever the library said: its frames are no longer
  // the device's.
  Release(port);
  return closed;
}

LibraryResult PortManager::SetMode(int port, int mode) {
  if (!ValidPort(port)) return LibraryResult::kBadArgument;
  const int i = port - 1;
  const bool valid = mode >= 0 && mode < kModeCount;
  // A device that refuses the mode keeps the one it had: the port shows what
  // the device does.
  if (valid && Bound(port)) {
    const LibraryResult sent = library_.SetInterfaceMode(TextToSerial(PortSerial(port)), mode);
    if (!Succeeded(sent)) return sent;
  }
  port_mode_[i] = valid ? mode : 0;
  // The flags follow the mode even without a device: a port whose settings
  // give it a mode before its device is there reports it, as it always did.
  frames_.PortOutActive[i] = valid && ModeSendsPcOut(mode);
  frames_.PortInActive[i] = valid && ModeFeedsPcIn(mode);
  return valid ? LibraryResult::kDone : LibraryResult::kBadArgument;
}

const InterfaceList& PortManager::RefreshDevices() {
  InterfaceList list = EmptyInterfaceList();
  // A list the library could not give leaves the last one: no port is
  // released for it.
  if (Succeeded(library_.GetAllConnectedInterfaces(list))) connected_list_ = list;
  return connected_list_;
}

std::array<bool, dmx::kPortCount> PortManager::FollowDevices() {
  RefreshDevices();
  std::array<bool, dmx::kPortCount> released{};
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    if (!Bound(p) || SerialConnected(connected_list_, TextToSerial(PortSerial(p)))) continue;
    // The library ended the link when the device went; closing it here
    // makes sure, so that the device can be linked again when it is back.
    (void)Unbind(p);  // the device is gone: its link with it, whatever the answer
    released[static_cast<std::size_t>(p - 1)] = true;
  }
  return released;
}

}  // namespace veltrane::ports
