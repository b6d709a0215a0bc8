// Glossary used throughout ports/ and above:
//   device  one USB DMX512 interface, known by its serial
//   serial  16 characters naming a device; "0000000000000000" means none
//   link    an open connection from the program to one device; while it is
//           open the library sends the port's output frame and fills its
//           input frame
//   port    one of the gateway's four DMX ports (1..4), bound to at most one
//           device
//   mode    0..7, how a device routes data between DMX In, DMX Out and PC
//
// The port manager: binds each of the four DMX ports to at most one device,
// opens and closes links, sets modes and follows devices that come and go.
//
// Toolkit-free: the port's two drop-downs (the interface box IfBoxN and the
// mode box IfCBoxN) are plain data here. The window writes the user's choice
// into a box and then calls the handler of the same name; after a change made
// by the program the manager calls PortView::ShowPort so the window can show
// the port's boxes again (without running any handler).
//
// All on the window thread, including OnInterfaceChange, which the library
// calls from its dispatch.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "ports/driver_library.h"
#include "ports/interface_serial.h"
#include "dmx/frames.h"

namespace veltrane::ports {

// A drop-down list as form state.
struct ComboBox {
  std::vector<std::string> items;
  int selected = -1;  // -1: no selection
  bool enabled = true;

  // The selected item's text; "" without a selection.
  std::string Text() const;
};

class PortView {
 public:
  virtual ~PortView() = default;
  // The program changed port `port`'s interface box or mode box.
  virtual void ShowPort(int port) = 0;
};

class PortManager {
 public:
  // `frames` is the caller's and must outlive the manager (the library holds
  // the addresses of its frames while links are open). Starts as Reset().
  PortManager(DriverLibrary& library, dmx::PortFrames& frames);

  void SetView(PortView* view) { view_ = view; }

  // The start-up state: every interface box holds "No Interface", selected;
  // every mode box the eight mode texts, "0: Standby" selected, disabled;
  // every port unbound with both flags false. Frames are left alone.
  void Reset();

  // Port numbers are 1..4; other numbers are ignored by the handlers.
  ComboBox& IfBox(int port) { return if_box_.at(port - 1); }
  ComboBox& IfCBox(int port) { return if_cbox_.at(port - 1); }
  const std::string& PortSerial(int port) const { return port_serial_.at(port - 1); }
  const InterfaceList& ConnectedList() const { return connected_list_; }

  // The port's interface box is about to open its list: rebuild it from the
  // connected devices, leaving out those the other ports' boxes show.
  void IfBoxNDropDown(int port);
  // The user changed the interface box's selection, or it lost the focus.
  void IfBoxNChange(int port);
  // The user changed the mode box's selection.
  void IfCBoxNChange(int port);
  // The library reports a device plugged in or removed.
  void OnInterfaceChange();

 private:
  static bool ValidPort(int port) { return port >= 1 && port <= dmx::kPortCount; }
  void Show(int port);
  void Unbind(int port);

  DriverLibrary& library_;
  dmx::PortFrames& frames_;
  PortView* view_ = nullptr;
  std::array<ComboBox, dmx::kPortCount> if_box_;
  std::array<ComboBox, dmx::kPortCount> if_cbox_;
  std::array<std::string, dmx::kPortCount> port_serial_;
  InterfaceList connected_list_;
};

}  // namespace veltrane::ports
