// The window's two drop-downs per port, the interface box IfBoxN and the mode
// box IfCBoxN, as plain data over the port manager (ports/port_manager.h):
// the window writes the user's choice into a box and then calls the handler
// of the same name; after a change made by the program the boxes call
// PortView::ShowPort so the window can show them again (without running any
// handler).
//
// On the runtime's thread, like the port manager under it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "dmx/frames.h"
#include "ports/port_manager.h"

namespace veltrane::runtime {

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

class PortBoxes {
 public:
  explicit PortBoxes(ports::PortManager& ports);

  void SetView(PortView* view) { view_ = view; }

  // The start-up state: every interface box holds "No Interface", selected;
  // every mode box the eight mode texts, "0: Standby" selected, disabled.
  void Reset();

  // Port numbers are 1..4; other numbers are ignored by the handlers.
  ComboBox& IfBox(int port) { return if_box_.at(port - 1); }
  ComboBox& IfCBox(int port) { return if_cbox_.at(port - 1); }
  const ComboBox& IfBox(int port) const { return if_box_.at(port - 1); }
  const ComboBox& IfCBox(int port) const { return if_cbox_.at(port - 1); }

  // The port's interface box is about to open its list: rebuild it from the
  // connected devices, leaving out those the other ports' boxes show.
  void IfBoxNDropDown(int port);
  // The user changed the interface box's selection, or it lost the focus:
  // binds the port to the device shown, or unbinds it. A device the library
  // would not link leaves the box at "No Interface" and its refusal is
  // returned.
  ports::LibraryResult IfBoxNChange(int port);
  // The user changed the mode box's selection.
  ports::LibraryResult IfCBoxNChange(int port);
  // The library reports a device plugged in or removed.
  void OnInterfaceChange();
  // The program bound or unbound the port: the interface box shows its device
  // in a list rebuilt from the devices last listed, as when it opens; the
  // mode box the port's mode.
  void ShowBinding(int port);

 private:
  void Show(int port);
  // The list of the devices last listed, less those the other boxes show;
  // "No Interface" selected.
  void Rebuild(int port);

  ports::PortManager& ports_;
  PortView* view_ = nullptr;
  std::array<ComboBox, dmx::kPortCount> if_box_;
  std::array<ComboBox, dmx::kPortCount> if_cbox_;
};

}  // namespace veltrane::runtime
