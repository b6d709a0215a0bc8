// The gateway window's behaviour without the toolkit: its form state (the
// network form, the port boxes, the viewer, the status labels) and every
// handler of the window, over the node and the port manager. The Qt window
// (main_window.h) is a thin view: a user's change is written into the form
// state here, then the handler of the same name runs; what a handler changes
// reaches the widgets through GatewayView.
//
// One thread: everything is called on the window's thread, one event at a
// time.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "artnet/adapters.h"
#include "artnet/datagram_io.h"
#include "artnet/network_form.h"
#include "artnet/node.h"
#include "artnet/node_display.h"
#include "gateway/viewer.h"
#include "ports/driver_library.h"
#include "ports/port_frames.h"
#include "ports/port_manager.h"

namespace veltrane::gateway {

class Gateway;

// The texts of the status labels (their design texts until the first
// refresh) and the lamp's colour.
struct StatusForm {
  std::string ArtProgIndicator = "ArtProgIndicator";
  std::string UniverseAddressSettings = "UniverseAddressSettings";
  std::string NameSettings = "NameSettings";
  std::array<std::string, ports::kPortCount> MeI{"MeI1", "MeI2", "MeI3", "MeI4"};
  std::array<std::string, ports::kPortCount> InD{"InD1", "InD2", "InD3", "InD4"};
  // Nothing until the one-second timer first sets it: the panel's own colour.
  std::optional<artnet::LampColour> Lamp;
};

// How the window shows what the handlers changed. Each call asks the view to
// take the named part of the form state into its widgets without running any
// handler.
class GatewayView {
 public:
  virtual ~GatewayView() = default;
  virtual void ShowStatus() = 0;
  virtual void ShowLamp() = 0;
  virtual void ShowNetworkForm() = 0;
  // Port `port`'s interface box and mode box.
  virtual void ShowPortBoxes(int port) = 0;
  // The viewer's controls and window height; `drawn` the picture's columns
  // a pass changed.
  virtual void ShowViewer(const DrawnColumns& drawn) = 0;
};

// The settings file's two steps in the lifecycle; only veltrane has one.
class Settings {
 public:
  virtual ~Settings() = default;
  // At the first showing. Returns a message for the user when the file
  // exists but could not be read.
  virtual std::optional<std::string> LoadState(Gateway& gateway) = 0;
  // On a close request, after the viewer was stopped. Returns a message for
  // the user when the file could not be written.
  virtual std::optional<std::string> SaveState(Gateway& gateway) = 0;
};

class Gateway final : public artnet::NodeDisplay, private ports::PortView {
 public:
  // The collaborators are owned by the caller and outlive the gateway.
  Gateway(ports::DriverLibrary& library, artnet::AdapterLister& adapters,
          artnet::DatagramSender& sender);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  void SetView(GatewayView* view) { view_ = view; }

  // --- Lifecycle ---
  // The window's creation: clears the frames and boxes, registers the
  // library's notifications, then InitGateway.
  void FormCreate();
  void InitGateway();
  // The close request: a shown viewer is hidden first, which ends its
  // refresh; the settings, when there are any, are saved by the caller.
  void FormCloseQuery();
  // The window's destruction: closes all links, then unregisters the input
  // and the interface notification.
  void FormDestroy();

  // --- Art-Net Device Control and the addressing boxes ---
  void ArtNICBoxChange();
  void ArtCustomIPEnter();
  void ArtCustomSubnetmaskEnter();
  void UniInOutBoxChange();

  // --- The ports' interface and mode boxes (port 1..4) ---
  void IfBoxDropDown(int port) { ports_.IfBoxNDropDown(port); }
  void IfBoxChange(int port) { ports_.IfBoxNChange(port); }
  void IfCBoxChange(int port) {
    ports_.IfCBoxNChange(port);
    ShowPort(port);  // the settings file sets the mode box from the program
  }

  // --- DMX Viewer ---
  void SHDMXBtClick();
  void DMXOutBoxChange();
  void OutViewImageMouseMove(int x, int y);
  // One pass of the viewer's refresh, every kViewerRefreshMs while shown.
  void ViewerRefresh();
  bool ViewerRunning() const { return viewer_.Running(); }

  // --- Events from the network, the timer and the library ---
  artnet::DatagramReceiver& receiver() { return node_; }
  void Timer1Timer() { node_.Timer1Timer(); }
  void OnInputChange() { node_.OnInputChange(); }
  void OnInterfaceChange() { ports_.OnInterfaceChange(); }

  // --- State, for the view, the settings file and tests ---
  artnet::NetworkForm& network_form() { return network_; }
  const artnet::NetworkForm& network_form() const { return network_; }
  ports::PortManager& ports() { return ports_; }
  const ports::PortManager& ports() const { return ports_; }
  ViewerForm& viewer_form() { return viewer_.form(); }
  const ViewerForm& viewer_form() const { return viewer_.form(); }
  const StatusForm& status() const { return status_; }
  artnet::Node& node() { return node_; }
  const artnet::Node& node() const { return node_; }
  ports::PortFrames& frames() { return frames_; }

  // NodeDisplay: the node's refreshes rebuild the status texts.
  void RefreshAddressDisplay() override;
  void RefreshNameDisplay() override;
  void RefreshMergeIndicators() override;
  void RefreshInputIndicators() override;
  void SetLampColour(artnet::LampColour colour) override;
  void NetworkFormChanged() override;

 private:
  void ShowViewer(const DrawnColumns& drawn) {
    if (view_ != nullptr) view_->ShowViewer(drawn);
  }
  // PortView.
  void ShowPort(int port) override {
    if (view_ != nullptr) view_->ShowPortBoxes(port);
  }

  ports::DriverLibrary& library_;
  artnet::AdapterLister& adapters_;
  GatewayView* view_ = nullptr;

  // The frames' addresses go to the library when a link opens: the gateway
  // is never moved (the window holds it by pointer).
  ports::PortFrames frames_;
  artnet::NetworkForm network_;
  StatusForm status_;
  artnet::Node node_;
  ports::PortManager ports_;
  Viewer viewer_;
};

}  // namespace veltrane::gateway
