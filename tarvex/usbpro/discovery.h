// SPDX-License-Identifier: MIT
// Which serial devices the library may open, and how it learns of them.
//
// Nothing probes arbitrary serial ports: sending bytes to an unknown device
// (a modem, a printer, a console) can harm it. A port is opened only when
//   - its USB device is on the list of known widgets below (vendor and
//     product ID, and, because those IDs belong to a USB serial chip that
//     countless other products use, the USB manufacturer and product names),
//     or
//   - the user names its path in TARVEX_SERIAL_DEVICES.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarvex/usbpro/mapping.h"

struct udev;
struct udev_monitor;

namespace tarvex::usbpro {

// The USB device behind a tty, as udev describes it.
struct UsbIdentity {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string manufacturer;  // the device's USB manufacturer string
  std::string product;       // the device's USB product string
};

struct KnownWidget {
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  const char* manufacturer_prefix;  // compared without regard to case
  const char* product_prefix;       // compared without regard to case
  const char* name;
  LineKind lines;
};

// The documented list (README, "Hardware"; the udev rules file mirrors it).
std::span<const KnownWidget> KnownWidgets();
// The entry `usb` matches, or nullptr.
const KnownWidget* MatchKnownWidget(const UsbIdentity& usb);

// TARVEX_SERIAL_DEVICES: a comma-separated list of absolute paths of serial
// devices (symlinks such as /dev/serial/by-id/... are welcome), each
// optionally followed by "@shared" or "@split" to say how the widget's lines
// are wired (LineKind; "@shared" when left out, the safe choice for an unknown
// widget). Blanks around entries are ignored.
struct NamedPort {
  std::string path;
  LineKind lines = LineKind::kShared;
  bool operator==(const NamedPort&) const = default;
};
struct SerialDevicesConfig {
  std::vector<NamedPort> ports;
  std::vector<std::string> errors;  // one line per entry that was left out
};
SerialDevicesConfig ParseSerialDevices(const char* value);

// A tty udev knows about.
struct TtyDevice {
  std::string devnode;  // /dev/ttyUSB0
  std::string syspath;
  bool has_usb = false;
  UsbIdentity usb;
};

// The tty subsystem through libudev: the devices present now, and a monitor
// whose descriptor becomes readable when one is added or removed. Used from
// one thread at a time.
class UdevTty {
 public:
  UdevTty();
  ~UdevTty();
  UdevTty(const UdevTty&) = delete;
  UdevTty& operator=(const UdevTty&) = delete;

  bool ok() const { return udev_ != nullptr; }
  std::vector<TtyDevice> Enumerate();

  // Starts the monitor; -1 when netlink events are not available (then only
  // the startup enumeration and TARVEX_SERIAL_DEVICES find widgets).
  int StartMonitor();
  struct Event {
    enum class Action { kAdd, kRemove, kOther } action = Action::kOther;
    TtyDevice device;  // on removal only the node and path are known
  };
  // Reads one pending event; false when there is none.
  bool ReadEvent(Event* event);

 private:
  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
};

}  // namespace tarvex::usbpro
