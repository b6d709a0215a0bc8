// SPDX-License-Identifier: MIT
#include "tarvex/usbpro/discovery.h"

#include <libudev.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace tarvex::usbpro {

namespace {

// FTDI's vendor ID and the product ID of its FT232R/FT245R chips: the chip
// inside these widgets, and inside many ordinary USB serial adapters too,
// which is why the USB names must match as well.
constexpr std::uint16_t kFtdiVendor = 0x0403;
constexpr std::uint16_t kFtdiFt232 = 0x6001;

// MatchKnownWidget takes the first row that fits, so a row with narrower prefixes must stand
// before a broader one. The count must grow with the table: raised without a row, it leaves an
// entry whose prefixes are null.
constexpr std::array<KnownWidget, 2> kKnownWidgets{{
    {kFtdiVendor, kFtdiFt232, "ENTTEC", "DMX USB PRO",
     "ENTTEC DMX USB Pro, DMX USB Pro Mk2 (its first port)", LineKind::kShared},
    {kFtdiVendor, kFtdiFt232, "DMXking", "ultraDMX", "DMXking ultraDMX widgets", LineKind::kShared},
}};

// The length test comes first so that the loop can't read past the end of the text. "Enttec Ltd"
// matches the prefix "ENTTEC", while a device without a name string (empty text) matches neither
// row.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // std::tolower is defined only for unsigned char values and EOF; without the casts a byte
    // above 0x7F could arrive as a negative number.
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Strips blanks and tabs only. Text of nothing but blanks has to be caught before substr, which
// throws when its start is npos.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Takes the whole text or nothing: "0403" gives 0x0403, while "0403x" fails because strtoul stops
// before the end. Null, which stands for a missing attribute, is refused too, and `value` is
// written only on success. A number too large for strtoul comes back as ULONG_MAX and fails the
// range test.
bool ParseHex16(const char* text, std::uint16_t* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 16);
  if (*end != '\0' || v > 0xFFFF) return false;
  *value = static_cast<std::uint16_t>(v);
  return true;
}

// The text belongs to `dev` and goes with it, so it is copied. A missing attribute becomes an
// empty string.
std::string Attr(struct udev_device* dev, const char* name) {
  const char* v = udev_device_get_sysattr_value(dev, name);
  return v != nullptr ? std::string(v) : std::string();
}

// Copies everything out, so the result outlives `dev`, which the caller still has to unreference.
TtyDevice Describe(struct udev_device* dev) {
  TtyDevice d;
  if (const char* node = udev_device_get_devnode(dev)) d.devnode = node;
  if (const char* path = udev_device_get_syspath(dev)) d.syspath = path;
  // The parent is owned by `dev`; it must not be unreferenced.
  struct udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
  // Both IDs must parse before has_usb is set. If only the second fails, vendor_id is already
  // filled in, so readers must go by has_usb and not by a nonzero ID.
  if (usb != nullptr &&
      ParseHex16(udev_device_get_sysattr_value(usb, "idVendor"), &d.usb.vendor_id) &&
      ParseHex16(udev_device_get_sysattr_value(usb, "idProduct"), &d.usb.product_id)) {
    d.has_usb = true;
    d.usb.manufacturer = Attr(usb, "manufacturer");
    d.usb.product = Attr(usb, "product");
  }
  return d;
}

}  // namespace

std::span<const KnownWidget> KnownWidgets() {
  return kKnownWidgets;
}

// The pointer leads into the static table, so it stays valid and must not be freed.
const KnownWidget* MatchKnownWidget(const UsbIdentity& usb) {
  for (const KnownWidget& w : kKnownWidgets) {
    if (usb.vendor_id == w.vendor_id && usb.product_id == w.product_id &&
        StartsWithNoCase(usb.manufacturer, w.manufacturer_prefix) &&
        StartsWithNoCase(usb.product, w.product_prefix)) {
      return &w;
    }
  }
  return nullptr;
}

// Entries stand alone: a bad one adds an error and parsing goes on. "/dev/ttyUSB0@split, ttyS1"
// yields one split port and one error, for the relative path.
SerialDevicesConfig ParseSerialDevices(const char* value) {
  SerialDevicesConfig config;
  if (value == nullptr) return config;
  const std::string all(value);
  std::size_t start = 0;
  // After a trailing comma `start` equals the size, which gives one last empty entry that is
  // skipped. The final entry sets `start` to size + 1, and that ends the loop.
  while (start <= all.size()) {
    std::size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    const std::string entry = Trim(all.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    NamedPort port;
    port.path = entry;
    // The last '@' splits the entry, so a path that contains one needs an explicit kind:
    // "/dev/a@b" fails with the unknown kind 'b', but "/dev/a@b@shared" names "/dev/a@b".
    const auto at = entry.rfind('@');
    if (at != std::string::npos) {
      const std::string kind = entry.substr(at + 1);
      port.path = Trim(entry.substr(0, at));
      if (kind == "split") {
        port.lines = LineKind::kSplit;
      } else if (kind == "shared") {
        port.lines = LineKind::kShared;
      } else {
        config.errors.push_back("'" + entry + "': unknown line kind '" + kind +
                                "' (use @shared or @split)");
        continue;
      }
    }
    if (port.path.empty() || port.path[0] != '/') {
      config.errors.push_back("'" + entry + "': not an absolute path");
      continue;
    }
    // Compares the path text without its suffix, so the first entry wins even when the kinds
    // differ. Two symlinks to one device are not recognised as the same.
    const bool seen = std::any_of(config.ports.begin(), config.ports.end(),
                                  [&](const NamedPort& p) { return p.path == port.path; });
    if (seen) {
      config.errors.push_back("'" + entry + "': named twice");
      continue;
    }
    config.ports.push_back(port);
  }
  return config;
}

UdevTty::UdevTty() : udev_(udev_new()) {}

UdevTty::~UdevTty() {
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
}

// An empty result can mean a failure of libudev as well as a machine without ttys.
std::vector<TtyDevice> UdevTty::Enumerate() {
  std::vector<TtyDevice> out;
  if (udev_ == nullptr) return out;
  struct udev_enumerate* e = udev_enumerate_new(udev_);
  if (e == nullptr) return out;
  udev_enumerate_add_match_subsystem(e, "tty");
  udev_enumerate_scan_devices(e);
  struct udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
    struct udev_device* dev = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
    // A device can vanish between the scan and this lookup; it is passed over.
    if (dev == nullptr) continue;
    TtyDevice d = Describe(dev);
    udev_device_unref(dev);
    if (!d.devnode.empty()) out.push_back(std::move(d));
  }
  // The list entries belong to the enumeration, so it may go only after the loop.
  udev_enumerate_unref(e);
  return out;
}

// Calling again returns the descriptor of the same monitor. The monitor owns it, so the caller
// must not close it.
int UdevTty::StartMonitor() {
  if (udev_ == nullptr) return -1;
  if (monitor_ == nullptr) {
    // The "udev" source reports a device after the udev rules have run, when its node, links and
    // permissions are in place; "kernel" events come earlier.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ == nullptr) return -1;
    // The filter is set before receiving starts, so events of other subsystems don't queue up. A
    // failure resets monitor_, which lets a later call try again.
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      udev_monitor_unref(monitor_);
      monitor_ = nullptr;
      return -1;
    }
  }
  return udev_monitor_get_fd(monitor_);
}

bool UdevTty::ReadEvent(Event* event) {
  if (monitor_ == nullptr) return false;
  struct udev_device* dev = udev_monitor_receive_device(monitor_);
  if (dev == nullptr) return false;
  const char* action = udev_device_get_action(dev);
  using Action = Event::Action;
  // Other actions still return true, so a caller that reads until false doesn't stop early with
  // events left.
  event->action = Action::kOther;
  if (action != nullptr && std::strcmp(action, "add") == 0) event->action = Action::kAdd;
  if (action != nullptr && std::strcmp(action, "remove") == 0) event->action = Action::kRemove;
  event->device = Describe(dev);
  udev_device_unref(dev);
  return true;
}

}  // namespace tarvex::usbpro
