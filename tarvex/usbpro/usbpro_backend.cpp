// SPDX-License-Identifier: MIT
#include "tarvex/usbpro/usbpro_backend.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvex::usbpro {

// ---- UsbProDevice -------------------------------------------------------------

namespace {

// The value-initialised result keeps its initial value in positions the widget's serial does not
// fill. std::copy checks no bounds, so Serial must be at least as long as the widget's serial.
Serial SerialOf(const Widget& w) {
  Serial s{};
  std::copy(w.serial().begin(), w.serial().end(), s.begin());
  return s;
}

std::string SerialString(const Widget& w) {
  return std::string(w.serial().begin(), w.serial().end());
}

}  // namespace

// The base is initialised before `widget_`, so SerialOf reads the widget while the parameter still
// owns it.
UsbProDevice::UsbProDevice(std::unique_ptr<Widget> widget)
    : Device(SerialOf(*widget)), widget_(std::move(widget)) {}

bool UsbProDevice::Open() {
  if (widget_->gone()) return false;
  widget_->SetLinked(true);
  return true;
}

// Has no gone() check, unlike Open, so the link can be dropped after the widget has vanished.
void UsbProDevice::Close() {
  widget_->SetLinked(false);
}

bool UsbProDevice::SetMode(int mode) {
  if (widget_->gone()) return false;
  widget_->SetMode(mode);
  return true;
}

// True means the widget was not gone when checked and the request was handed over; SetTxConfig's
// outcome is not reported here.
bool UsbProDevice::SetAdvTxConfig(const AdvTxConfig& config) {
  if (widget_->gone()) return false;
  TxConfigRequest r;
  r.control = config.control;
  r.break_steps = config.break_time;
  r.mab_steps = config.mab_time;
  r.interbyte_steps = config.interbyte_time;
  r.interframe_steps = config.interframe_time;
  r.channel_count = config.channel_count;
  r.start_byte = config.start_byte;
  widget_->SetTxConfig(r);
  return true;
}

bool UsbProDevice::StoreAdvTxConfig() {
  if (widget_->gone()) return false;
  widget_->StoreTxConfig();
  return true;
}

std::uint16_t UsbProDevice::Version() {
  return widget_->version();
}

bool UsbProDevice::PcOutputIs(FrameView frame) const {
  return widget_->OutputIs(frame.data());
}

void UsbProDevice::PutPcOutput(FrameView frame) {
  widget_->SetOutput(frame.data());
}

bool UsbProDevice::GetPcInput(Frame& frame) {
  return widget_->CurrentInput(frame.data());
}

// ---- Options -------------------------------------------------------------------

UsbProOptions UsbProOptionsFromEnvironment() {
  UsbProOptions options;
  const SerialDevicesConfig config = ParseSerialDevices(std::getenv("TARVEX_SERIAL_DEVICES"));
  options.named = config.ports;
  // Bad entries are only printed; the ports in `config.ports` are still used.
  for (const std::string& e : config.errors) {
    std::fprintf(stderr, "tarvex: TARVEX_SERIAL_DEVICES: %s: left out\n", e.c_str());
  }
  // Just the exact text "0" turns udev off. An unset variable, an empty one or "false" leaves the
  // option at its default.
  if (const char* d = std::getenv("TARVEX_USB_DISCOVERY");
      d != nullptr && std::strcmp(d, "0") == 0) {
    options.udev = false;
  }
  return options;
}

// ---- UsbProBackend -------------------------------------------------------------

UsbProBackend::UsbProBackend(UsbProOptions options)
    : options_(std::move(options)), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Named ports are stored even if their path does not exist yet. They come ahead of the udev
  // ports, so when both lead to one node, DuePorts picks the named path.
  for (const NamedPort& n : options_.named) {
    Port p;
    p.path = n.path;
    p.lines = n.lines;
    p.named = true;
    ports_.push_back(std::move(p));
  }
}

UsbProBackend::~UsbProBackend() {
  // Stop joins the thread that polls `wake_fd_`, so the descriptor must not be closed before it
  // returns.
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void UsbProBackend::Report(const std::string& line) {
  UsbProOptions::Told told;
  told.text = line;
  Report(told);
}

// One sink gets the report: `tell` if set, else `report_to`, else stderr. With `report_problems`
// off, informational reports are dropped too.
void UsbProBackend::Report(const UsbProOptions::Told& told) {
  if (!options_.report_problems) return;
  const std::string& line = told.text;
  if (options_.tell) {
    options_.tell(told);
  } else if (options_.report_to) {
    options_.report_to(line);
  } else {
    std::fprintf(stderr, "tarvex: %s\n", line.c_str());
  }
}

// `host_` is set before any widget can call back. The first round of probes runs on the caller's
// thread, so widgets found there have been offered to the host when Start returns; the thread
// starts after that, so two rounds never overlap.
void UsbProBackend::Start(DeviceHost& host) {
  host_ = &host;
  if (options_.udev) {
    udev_ = std::make_unique<UdevTty>();
    if (udev_->ok()) {
      // Monitor first: a widget plugged in during the scan is then not missed.
      udev_->StartMonitor();
      for (const TtyDevice& tty : udev_->Enumerate()) AddUdevPort(tty);
    }
  }
  std::vector<std::size_t> due;
  {
    std::lock_guard lock(mu_);
    due = DuePorts();
  }
  ProbeAndPlug(due);
  thread_ = std::thread([this] { Run(); });
}

// The exchange makes a second call return at once. The flag is set before Wake so that the woken
// loop sees it, and the join comes before the devices are collected so that Run cannot plug
// another one afterwards.
void UsbProBackend::Stop() {
  if (stopped_.exchange(true)) return;
  Wake();
  if (thread_.joinable()) thread_.join();
  std::vector<std::shared_ptr<UsbProDevice>> devices;
  {
    std::lock_guard lock(mu_);
    for (Port& p : ports_) {
      if (p.device) devices.push_back(p.device);
    }
  }
  // The registry keeps its devices; their workers end here.
  for (auto& d : devices) d->widget().Shutdown();
}

std::vector<std::string> UsbProBackend::OpenPaths() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Port& p : ports_) {
    if (p.device && !p.device->widget().gone()) out.push_back(p.path);
  }
  return out;
}

// The eventfd adds up writes, so several wakes before the next read cost one round. A failed write
// for a full counter loses nothing: the descriptor is already readable then.
void UsbProBackend::Wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void UsbProBackend::WidgetNeedsDispatch(Widget& /*widget*/) {
  if (host_ != nullptr) host_->RequestDispatch();
}

void UsbProBackend::WidgetRdmDone(Widget& /*widget*/, RdmOutcome&& outcome) {
  if (host_ != nullptr) host_->RdmDone(std::move(outcome));
}

// Only wakes the loop. RemoveGone later finds the widget through gone(), so it is not torn down
// inside its own callback.
void UsbProBackend::WidgetGone(Widget& /*widget*/) {
  Wake();
}

void UsbProBackend::WidgetStalled(Widget& widget, bool stalled) {
  UsbProOptions::Told told;
  told.level = stalled ? TARVEX_LEVEL_WARNING : TARVEX_LEVEL_INFO;
  told.event = stalled ? TARVEX_EVENT_HUNG : TARVEX_EVENT_TAKES_DATA;
  told.serial = SerialString(widget);
  told.path = widget.path();
  told.text = widget.path() + ": widget " + told.serial +
              (stalled ? " takes no data (hung?): its DMX output is held until it does"
                       : " takes data again");
  Report(told);
}

// Records the port without probing it; DuePorts picks it up in the next step of Start or Run. A
// path already listed is not added twice.
void UsbProBackend::AddUdevPort(const TtyDevice& tty) {
  if (!tty.has_usb) return;
  const KnownWidget* known = MatchKnownWidget(tty.usb);
  if (known == nullptr) return;
  std::lock_guard lock(mu_);
  for (Port& p : ports_) {
    if (p.path == tty.devnode) {
      // Plugged in again: worth a new probe even if the last one failed.
      if (!p.device) p.failure = Failure::kNone;
      return;
    }
  }
  Port p;
  p.path = tty.devnode;
  p.lines = known->lines;
  ports_.push_back(std::move(p));
}

// The caller holds `mu_`. The result is indexes into `ports_`, valid until an entry is erased, so
// it must be used before the next RemoveGone. Ports that failed as busy or without permission come
// due again each round.
std::vector<std::size_t> UsbProBackend::DuePorts() {
  std::vector<std::size_t> due;
  std::vector<NodeIdentity> due_nodes;
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    const Port& p = ports_[i];
    if (p.device) continue;
    NodeIdentity node;
    if (!IdentifyNode(p.path, &node)) continue;  // not there (yet)
    // Both device number and inode must match. If the failure was at device 5, inode 10, and the
    // path now leads to device 5, inode 11, the port is probed again.
    if (p.failure == Failure::kNoWidget && node == p.failed_node) continue;
    // A node another port already uses (a named symlink to a known widget).
    const bool in_use = std::any_of(ports_.begin(), ports_.end(), [&](const Port& o) {
      return o.device && o.device->widget().node().device == node.device;
    });
    // Two paths to one node (a named symlink to a known widget) in one round:
    // one probe.
    const bool twice = std::any_of(due_nodes.begin(), due_nodes.end(),
                                   [&](const NodeIdentity& d) { return d.device == node.device; });
    if (in_use || twice) continue;
    due.push_back(i);
    due_nodes.push_back(node);
  }
  return due;
}

// Must be called without `mu_`, which it takes for short stretches. Probing and the calls to the
// host run unlocked, so OpenPaths does not wait for a slow port.
void UsbProBackend::ProbeAndPlug(const std::vector<std::size_t>& which) {
  if (which.empty()) return;
  struct Attempt {
    std::size_t index;
    std::string path;
    LineKind lines;
    NodeIdentity node;
    std::unique_ptr<Widget> widget;
    std::string error;
    bool busy = false;
  };
  std::vector<Attempt> attempts;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i : which) {
      Attempt a;
      a.index = i;
      a.path = ports_[i].path;
      a.lines = ports_[i].lines;
      // Taken before the probe: if the path changes its target meanwhile, the failure is stored
      // against the old node and the new one still comes due.
      IdentifyNode(a.path, &a.node);
      attempts.push_back(std::move(a));
    }
  }
  // In parallel: a port that does not answer costs one timeout, not one each.
  {
    std::vector<std::thread> probes;
    // The threads keep references into `attempts`, so it must not grow until they are joined. Each
    // thread writes to its own element only.
    for (Attempt& a : attempts) {
      probes.emplace_back([&a, this] {
        a.widget = Widget::Probe(a.path, a.lines, options_.probe_timeout, &a.error, &a.busy);
      });
    }
    for (auto& t : probes) t.join();
  }

  for (Attempt& a : attempts) {
    if (!a.widget) {
      std::lock_guard lock(mu_);
      Port& p = ports_[a.index];
      // A node the program may not open is tried again: its mode or owner
      // may be put right while the program runs.
      const bool denied = ::access(a.path.c_str(), R_OK | W_OK) != 0 && errno == EACCES;
      // Busy wins over denied. Both are retried on the rescan interval, while kNoWidget waits for
      // another node or a new add event.
      const Failure f = a.busy   ? Failure::kBusy
                        : denied ? Failure::kNoPermission
                                 : Failure::kNoWidget;
      // Keeps a retried port from repeating itself: busy on the same node three rounds running is
      // reported once, and a change to no permission is reported again.
      if (p.failure != f || !(p.failed_node == a.node)) {
        UsbProOptions::Told told;
        told.event = denied ? TARVEX_EVENT_NO_PERMISSION : TARVEX_EVENT_NONE;
        told.path = a.path;
        told.text = a.error + (denied ? " (tried again every second)" : "");
        Report(told);
      }
      p.failure = f;
      p.failed_node = a.node;
      continue;
    }
    // Copied now because `a.widget` is null after the move below.
    const std::string serial = SerialString(*a.widget);
    auto device = std::make_shared<UsbProDevice>(std::move(a.widget));
    device->widget().Start(this);
    {
      std::lock_guard lock(mu_);
      // Stored before Plugged, so OpenPaths and Stop already know the device while the host is
      // being told.
      ports_[a.index].device = device;
      ports_[a.index].failure = Failure::kNone;
    }
    if (host_ != nullptr && host_->Plugged(device)) {
      UsbProOptions::Told told;
      told.level = TARVEX_LEVEL_INFO;
      told.event = TARVEX_EVENT_FOUND;
      told.serial = serial;
      told.path = a.path;
      told.text = a.path + ": widget " + serial + " connected";
      // Only where it is wanted: the stderr lines stay for problems.
      if (options_.tell) Report(told);
      continue;
    }
    // Refused: another device has this serial (two widgets that were never
    // given one), or the list is full. Left alone until it is plugged again.
    Report(a.path + ": widget " + serial +
           " not listed (a device with that serial is already connected, or the list is full)");
    {
      std::lock_guard lock(mu_);
      ports_[a.index].device.reset();
      ports_[a.index].failure = Failure::kNoWidget;
      ports_[a.index].failed_node = a.node;
    }
    // The local pointer keeps the device alive after the port has dropped its reference, so it can
    // be shut down outside the lock.
    device->widget().Shutdown();
  }
}

// Collects under the lock, then calls the host and shuts down without it. Clearing the failure
// lets a named path be probed as soon as its node returns.
void UsbProBackend::RemoveGone() {
  std::vector<std::shared_ptr<UsbProDevice>> gone;
  {
    std::lock_guard lock(mu_);
    for (Port& p : ports_) {
      if (p.device && p.device->widget().gone()) {
        gone.push_back(std::move(p.device));
        p.device.reset();
        p.failure = Failure::kNone;
      }
    }
    // A known widget's node is gone with it; named paths stay for its return.
    std::erase_if(ports_, [](const Port& p) {
      NodeIdentity node;
      return !p.named && !p.device && !IdentifyNode(p.path, &node);
    });
  }
  for (auto& d : gone) {
    if (host_ != nullptr) host_->Unplugged(d->serial());
    d->widget().Shutdown();
  }
}

void UsbProBackend::Run() {
  // Without a monitor the descriptor is -1, which poll skips, leaving its `revents` at 0.
  const int monitor_fd = udev_ && udev_->ok() ? udev_->StartMonitor() : -1;
  while (!stopped_) {
    bool retry_later = false;
    {
      std::lock_guard lock(mu_);
      // A named port without a device needs the timer because its path may appear with no matching
      // udev event. If no port needs a retry, the timeout is -1 and poll sleeps until a descriptor
      // is ready.
      retry_later = std::any_of(ports_.begin(), ports_.end(), [](const Port& p) {
        return !p.device &&
               (p.named || p.failure == Failure::kBusy || p.failure == Failure::kNoPermission);
      });
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {monitor_fd, POLLIN, 0}};
    const int timeout = retry_later ? static_cast<int>(options_.rescan_interval.count()) : -1;
    const int r = ::poll(fds, 2, timeout);
    if (stopped_) break;
    if (r > 0 && (fds[0].revents & POLLIN) != 0) {
      // Reading resets the counter to zero; otherwise poll would return at once on every pass.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    if (r > 0 && (fds[1].revents & POLLIN) != 0) {
      UdevTty::Event event;
      while (udev_->ReadEvent(&event)) {
        if (event.action == UdevTty::Event::Action::kAdd) {
          AddUdevPort(event.device);
        } else if (event.action == UdevTty::Event::Action::kRemove) {
          // The pointer is copied so that Shutdown runs without `mu_`. The port entry is left to
          // RemoveGone.
          std::shared_ptr<UsbProDevice> device;
          {
            std::lock_guard lock(mu_);
            for (Port& p : ports_) {
              if (p.path == event.device.devnode && p.device) device = p.device;
            }
          }
          // Its port hangs up too; this makes sure the worker stops.
          if (device) device->widget().Shutdown();
        }
      }
    }
    // Must come before DuePorts, since it erases entries and frees ports of lost widgets. A widget
    // replugged at the same path can thus be probed in this very round.
    RemoveGone();
    std::vector<std::size_t> due;
    {
      std::lock_guard lock(mu_);
      due = DuePorts();
    }
    ProbeAndPlug(due);
  }
}

}  // namespace tarvex::usbpro
