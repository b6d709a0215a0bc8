// SPDX-License-Identifier: MIT
// The library's backend for "DMX USB Pro" widgets on USB serial ports.
//
// Devices: every widget found (see discovery.h for which ports are ever
// opened) is probed for its serial number and parameters and becomes one
// Device of the registry, named by its serial (mapping.h), so a port keeps
// its device whatever USB socket or tty name the widget gets.
//
// Threads:
//   - Start() probes the widgets present now, in parallel, before it returns
//     (at most one probe timeout), so they are listed from the first call.
//   - One hotplug thread watches udev's tty events, retries the named paths
//     that are missing, and removes widgets whose port hung up.
//   - Each widget has its worker (widget.h).
// Device methods (registry lock held) only copy and wake a worker; the
// backend never holds its own lock while it calls the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/include/tarvex.h"
#include "tarvex/src/backend.h"
#include "tarvex/usbpro/discovery.h"
#include "tarvex/usbpro/widget.h"

namespace tarvex::usbpro {

class UsbProDevice final : public tarvex::Device {
 public:
  explicit UsbProDevice(std::unique_ptr<Widget> widget);

  bool Open() override;
  void Close() override;
  bool SetMode(int mode) override;
  bool SetAdvTxConfig(const AdvTxConfig& config) override;
  bool StoreAdvTxConfig() override;
  std::uint16_t Version() override;
  bool PcOutputIs(FrameView frame) const override;
  void PutPcOutput(FrameView frame) override;
  bool GetPcInput(Frame& frame) override;
  bool RdmCapable() override { return widget_->RdmCapable(); }
  bool StartRdm(RdmJob job) override { return widget_->StartRdm(std::move(job)); }

  Widget& widget() { return *widget_; }

 private:
  const std::unique_ptr<Widget> widget_;
};

struct UsbProOptions {
  std::vector<NamedPort> named;  // TARVEX_SERIAL_DEVICES
  bool udev = true;              // find and watch known widgets through udev
  std::chrono::milliseconds probe_timeout{500};
  std::chrono::milliseconds rescan_interval{1000};  // named paths that are missing or busy
  bool report_problems = true;                      // one stderr line per port that cannot be used
  // Where those lines go (any thread); stderr when empty.
  std::function<void(const std::string&)> report_to;
  // Instead of report_to, when set: each line with its syslog level and what
  // it says of a device (TARVEX_LEVEL_*, TARVEX_EVENT_* of tarvex.h).
  struct Told {
    int level = TARVEX_LEVEL_WARNING;
    int event = TARVEX_EVENT_NONE;
    std::string serial;  // "" when not known
    std::string path;
    std::string text;
  };
  std::function<void(const Told&)> tell;
};

// TARVEX_SERIAL_DEVICES (discovery.h) and TARVEX_USB_DISCOVERY ("0": no
// udev discovery, only named paths). Entries left out are reported on stderr.
UsbProOptions UsbProOptionsFromEnvironment();

class UsbProBackend final : public tarvex::Backend, private Widget::Listener {
 public:
  explicit UsbProBackend(UsbProOptions options);
  ~UsbProBackend() override;

  const char* Name() const override { return "usbpro"; }
  void Start(DeviceHost& host) override;
  void Stop() override;

  // The paths of the widgets in use now (tests and diagnostics).
  std::vector<std::string> OpenPaths();

 private:
  // kNoPermission is tried again like kBusy: its mode may change.
  enum class Failure { kNone, kBusy, kNoWidget, kNoPermission };
  // A port the backend may use: a named path or a known widget's node.
  struct Port {
    std::string path;
    LineKind lines = LineKind::kShared;
    bool named = false;
    std::shared_ptr<UsbProDevice> device;  // while in use
    NodeIdentity failed_node;              // not probed again while it leads there
    Failure failure = Failure::kNone;
  };

  void WidgetNeedsDispatch(Widget& widget) override;
  void WidgetGone(Widget& widget) override;
  void WidgetStalled(Widget& widget, bool stalled) override;
  void WidgetRdmDone(Widget& widget, RdmOutcome&& outcome) override;

  void Run();
  void Wake();
  // Ports worth a probe now: not in use, and not known to fail at the node
  // they lead to. With mu_ held.
  std::vector<std::size_t> DuePorts();
  void ProbeAndPlug(const std::vector<std::size_t>& which);
  void AddUdevPort(const TtyDevice& tty);
  void RemoveGone();
  void Report(const std::string& line);
  void Report(const UsbProOptions::Told& told);

  const UsbProOptions options_;
  DeviceHost* host_ = nullptr;
  std::unique_ptr<UdevTty> udev_;
  std::thread thread_;
  int wake_fd_ = -1;
  std::atomic<bool> stopped_{false};

  std::mutex mu_;
  std::vector<Port> ports_;
};

}  // namespace tarvex::usbpro
