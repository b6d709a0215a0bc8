// SPDX-License-Identifier: MIT
// Glossary used throughout ports/ and above:
//   device  one USB DMX512 interface, known by its serial
//   serial  16 characters naming a device; "0000000000000000" means none
//   link    an open connection from the program to one device; while it is
//           open the library sends the port's output frame and fills its
//           input frame
//   port    one of the node's four DMX ports (1..4), bound to at most one
//           device
//   mode    0..7, how a device routes data between DMX In, DMX Out and PC
//
// The port manager: binds each of the four DMX ports to at most one device
// in a mode, unbinds, and follows devices that come and go. A port is bound
// only while its device's link is open: a link the library refused leaves the
// port unbound, and the refusal is returned for the caller to tell.
//
// On the runtime's thread, like every call into the driver library.
#pragma once

#include <array>
#include <string>

#include "dmx/frames.h"
#include "ports/driver_library.h"
#include "ports/interface_serial.h"

namespace veltrane::ports {

class PortManager {
 public:
  // `frames` is the caller's and must outlive the manager (the library holds
  // the addresses of its frames while links are open). Starts as Reset().
  PortManager(DriverLibrary& library, dmx::PortFrames& frames);

  // Every port unbound, in mode 0, both flags false. Frames are left alone;
  // nothing is asked of the library.
  void Reset();

  // Ports are 1..4; other numbers are refused (kBadArgument) or ignored.

  // Binds `port` to the device `serial`: the port's old link closes (a
  // refused close is returned and nothing else happens), a link
  // to the device opens with the port's frames, and the port starts in mode 0
  // (Standby, no mode sent) with both flags false. Binding the device the
  // port has already does nothing. When the library refuses the link the
  // port stays unbound and its answer is returned.
  LibraryResult Bind(int port, const std::string& serial);
  // Closes the port's link, if any; mode 0, both flags false. The port is
  // released even when the library refuses the close (returned); a device
  // already gone is no refusal.
  LibraryResult Unbind(int port);
  // Sends `mode` to the port's device, when it has one, and sets the port's
  // flags from it (the port's frames pass data as the mode says). A mode the
  // device refuses is returned and the port keeps its mode and flags; a mode
  // outside 0..7 sends nothing and leaves both flags false.
  LibraryResult SetMode(int port, int mode);

  // The connected devices, asked of the library anew (the last list while
  // the library cannot give one).
  const InterfaceList& RefreshDevices();
  const InterfaceList& ConnectedList() const { return connected_list_; }
  // The library reported devices plugged in or removed: the list is asked
  // anew and every port whose device is gone is unbound (its link closed, so
  // the device can be linked again when it comes back). Returns, per port,
  // whether it was released.
  std::array<bool, dmx::kPortCount> FollowDevices();

  // The bound device's serial; kNoSerialText when unbound.
  const std::string& PortSerial(int port) const { return port_serial_.at(port - 1); }
  bool Bound(int port) const { return PortSerial(port) != kNoSerialText; }
  int PortMode(int port) const { return port_mode_.at(port - 1); }

  static bool ValidPort(int port) { return port >= 1 && port <= dmx::kPortCount; }

 private:
  void Release(int port);

  DriverLibrary& library_;
  dmx::PortFrames& frames_;
  std::array<std::string, dmx::kPortCount> port_serial_;
  std::array<int, dmx::kPortCount> port_mode_{};
  InterfaceList connected_list_;
};

}  // namespace veltrane::ports
