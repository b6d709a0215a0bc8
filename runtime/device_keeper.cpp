// SPDX-License-Identifier: MIT
#include "runtime/device_keeper.h"

#include <algorithm>
#include <utility>

#include "ports/interface_modes.h"

namespace veltrane::runtime {
namespace {

// Ports count from 1 and the arrays from 0. Port 0 would wrap to a huge index, so callers must
// pass 1 to dmx::kPortCount.
std::size_t Index(int port) {
  return static_cast<std::size_t>(port - 1);
}

// Why a state is told: the words of its line differ, the state does not.
enum class Why { kChange, kReleased, kAgain };

}  // namespace

const char* DeviceStateName(DeviceState state) {
  switch (state) {
    case DeviceState::kNone:
      return "none";
    case DeviceState::kBound:
      return "bound";
    case DeviceState::kWaiting:
      return "waiting";
    case DeviceState::kHung:
      return "hung";
    case DeviceState::kNoPermission:
      return "no-permission";
    case DeviceState::kFailed:
      return "failed";
  }
  return "none";
}

DeviceKeeper::DeviceKeeper(ports::PortManager& ports, const config::NodeConfig& config,
                           bool keep_trying, Hooks hooks)
    : ports_(ports),
      config_(config),
      keep_trying_(keep_trying),
      hooks_(std::move(hooks)),
      last_connected_(ports::EmptyInterfaceList()) {}

// Forgets what earlier messages, refusals and lines left behind, and turns telling off so that
// binding at startup logs no state lines. Taking the current list as last_connected_ keeps the
// first OnInterfaceChange from reporting devices already present as plugged in.
void DeviceKeeper::Start(Clock::time_point /*now*/) {
  telling_ = false;
  told_ = {};
  told_text_ = {};
  refused_ = {};
  hung_.clear();
  hung_paths_.clear();
  denied_.clear();
  retry_at_.reset();
  last_connected_ = ports_.RefreshDevices();
}

// Records the present state of each port as already told, so Tell speaks only of what differs from
// this moment on.
void DeviceKeeper::StartTelling() {
  telling_ = true;
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    told_[Index(p)] = Status(p);
    told_text_[Index(p)] = BindingText(p);
  }
}

void DeviceKeeper::RefreshDevices() {
  ports_.RefreshDevices();
}

// Works the state out anew on each call from the configuration, the port manager and the
// remembered refusals and messages; nothing stores it. The order of the tests decides which reason
// wins: own binding, another port's binding, a refusal, a denied path, then plain absence.
DeviceStatus DeviceKeeper::Status(int port) const {
  const std::string& want = config_.port(port).device;
  DeviceStatus s;
  if (want.empty()) return s;
  s.device = want;
  // A port still bound to a device other than the configured one does not count as bound; it falls
  // through to the reasons below.
  if (ports_.Bound(port) && ports_.PortSerial(port) == want) {
    if (hung_.contains(want)) {
      s.state = DeviceState::kHung;
      const auto path = hung_paths_.find(want);
      if (path != hung_paths_.end()) s.detail = path->second;
    } else {
      s.state = DeviceState::kBound;
    }
    return s;
  }
  if (const int other = PortWithDevice(want); other > 0 && other != port) {
    s.state = DeviceState::kWaiting;
    s.detail = "port " + std::to_string(other);
    return s;
  }
  // Connected yet on no port: a remembered refusal makes it failed, otherwise nobody has bound it
  // so far.
  if (ports::SerialConnected(ports_.ConnectedList(), ports::TextToSerial(want))) {
    const auto& refused = refused_[Index(port)];
    s.state = refused ? DeviceState::kFailed : DeviceState::kWaiting;
    if (refused) s.detail = ports::FailureText(*refused);
    return s;
  }
  // A denied path carries no serial, so it cannot be matched to the wanted device. Any absent
  // device is therefore reported with the whole list of denied paths, joined as "a, b".
  if (!denied_.empty()) {
    s.state = DeviceState::kNoPermission;
    for (const std::string& path : denied_) s.detail += (s.detail.empty() ? "" : ", ") + path;
    return s;
  }
  s.state = DeviceState::kWaiting;
  return s;
}

// Ports with no device configured are passed over. 0 can mean "none" because ports count from 1.
int DeviceKeeper::FirstNotBound() const {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const DeviceState state = Status(p).state;
    if (state != DeviceState::kNone && state != DeviceState::kBound) return p;
  }
  return 0;
}

// Holds the mode as well as the serial, so Tell, which compares this text, notices a mode change
// while the state stays kBound. The at() throws if the mode lies outside the table.
std::string DeviceKeeper::BindingText(int port) const {
  if (!ports_.Bound(port)) return "no device";
  const int mode = ports_.PortMode(port);
  return "device " + ports_.PortSerial(port) + " in mode " +
         std::string(ports::kInterfaceModeTexts.at(static_cast<std::size_t>(mode)));
}

int DeviceKeeper::PortWithDevice(const std::string& serial) const {
  if (serial.empty()) return 0;
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    if (ports_.Bound(p) && ports_.PortSerial(p) == serial) return p;
  }
  return 0;
}

// The meaning of detail depends on the state: another port for kWaiting, a path for kHung and
// kNoPermission, the library's failure text for kFailed.
std::string DeviceKeeper::StateWords(const DeviceStatus& s) {
  switch (s.state) {
    case DeviceState::kNone:
      return "no device";
    case DeviceState::kBound:
      return "is bound";
    case DeviceState::kWaiting:
      return s.detail.empty() ? "is not connected" : "is on " + s.detail;
    case DeviceState::kHung:
      return "takes no data (hung?)" + (s.detail.empty() ? "" : " at " + s.detail);
    case DeviceState::kNoPermission:
      return "is not connected: " + (s.detail.empty() ? "a serial device" : s.detail) +
             " may not be opened (permission denied)";
    case DeviceState::kFailed:
      return "could not be opened (" + s.detail + ")";
  }
  return {};
}

// The result speaks of the bind alone. A refused bind is kept in refused_, from which Status
// derives kFailed and ArmRetry the next attempt; a refused mode is only logged, and the port stays
// bound.
ports::LibraryResult DeviceKeeper::Link(int port) {
  const config::PortConfig& want = config_.port(port);
  const auto i = Index(port);
  const ports::LibraryResult bound = ports_.Bind(port, want.device);
  if (!ports::Succeeded(bound)) {
    refused_[i] = bound;
    return bound;
  }
  refused_[i].reset();
  // A configured mode of 0 leaves the device in the mode it has; an equal mode is not set again.
  if (want.mode != 0 && ports_.PortMode(port) != want.mode) {
    if (const ports::LibraryResult set = ports_.SetMode(port, want.mode); !ports::Succeeded(set)) {
      if (hooks_.log) {
        hooks_.log("port " + std::to_string(port) + ": device " + want.device + " refused mode " +
                       std::to_string(want.mode) + " (" + ports::FailureText(set) +
                       "); it stays in mode " + std::to_string(ports_.PortMode(port)),
                   LogPriority::kWarning);
      }
    }
  }
  return ports::LibraryResult::kDone;
}

// Brings one port in line with its configuration: links the device if it is connected and free,
// otherwise lets go of what the port held. An absent or unchosen device still gives kDone, since
// waiting for it is no error.
ports::LibraryResult DeviceKeeper::Bind(int port, Clock::time_point now) {
  const config::PortConfig& want = config_.port(port);
  const auto i = Index(port);
  // The old refusal may belong to a device chosen earlier; left in place, it would show a newly
  // chosen one as failed.
  refused_[i].reset();
  ports::LibraryResult result = ports::LibraryResult::kDone;
  const int other = PortWithDevice(want.device);
  if (want.device.empty() || (other > 0 && other != port) ||
      !ports::SerialConnected(ports_.ConnectedList(), ports::TextToSerial(want.device))) {
    // No device chosen, or not there: the port waits for it (a service binds
    // it when it comes).
    const std::string had = ports_.PortSerial(port);
    // A failed close is logged but does not change the result.
    if (const ports::LibraryResult closed = ports_.Unbind(port); !ports::Succeeded(closed)) {
      if (hooks_.log) {
        hooks_.log("port " + std::to_string(port) + ": closing the link of device " + had +
                       " failed (" + ports::FailureText(closed) + "); the port let it go",
                   LogPriority::kWarning);
      }
    }
    // The port that holds the device keeps it; this one is left unbound and the caller learns why.
    if (other > 0 && other != port) result = ports::LibraryResult::kAlreadyLinked;
  } else {
    result = Link(port);
  }
  Tell(port);
  // Comes after the bind attempt, because the retry depends on the refusal that Link has just
  // stored or cleared.
  ArmRetry(now);
  if (hooks_.changed) hooks_.changed();
  return result;
}

// On an unbound port a failure goes back to the caller without a log line, as there is no device
// to name.
ports::LibraryResult DeviceKeeper::ApplyMode(int port) {
  const int mode = config_.port(port).mode;
  const ports::LibraryResult set = ports_.SetMode(port, mode);
  if (!ports::Succeeded(set) && hooks_.log && ports_.Bound(port)) {
    hooks_.log("port " + std::to_string(port) + ": device " + ports_.PortSerial(port) +
                   " refused mode " + std::to_string(mode) + " (" + ports::FailureText(set) +
                   "); it stays in mode " + std::to_string(ports_.PortMode(port)),
               LogPriority::kWarning);
  }
  Tell(port);
  if (hooks_.changed) hooks_.changed();
  return set;
}

// Handles a change in the connected devices in a fixed order: release, log the differences, drop
// stale refusals and hung marks, tell the releases, rebind, tell the rest. Releases are told
// before rebinding, or a port released and bound again in one pass would lose its release line.
void DeviceKeeper::OnInterfaceChange(Clock::time_point now) {
  // The serials the ports had, for the lines of those released.
  for (int p = 1; p <= dmx::kPortCount; ++p) released_serials_[Index(p)] = ports_.PortSerial(p);
  const std::array<bool, dmx::kPortCount> released = ports_.FollowDevices();
  const ports::InterfaceList& now_connected = ports_.ConnectedList();
  for (const auto& serial : now_connected) {
    // The list has a fixed size and is filled from the front; the first entry without a serial
    // ends it.
    if (ports::SerialToText(serial) == ports::kNoSerialText) break;
    if (!ports::SerialConnected(last_connected_, serial) && hooks_.log) {
      hooks_.log("device " + ports::SerialToText(serial) + " plugged in", LogPriority::kInfo);
    }
  }
  for (const auto& serial : last_connected_) {
    if (ports::SerialToText(serial) == ports::kNoSerialText) break;
    if (!ports::SerialConnected(now_connected, serial) && hooks_.log) {
      hooks_.log("device " + ports::SerialToText(serial) + " unplugged", LogPriority::kWarning);
    }
  }
  // Only after both comparisons, which need the old list and the new one side by side.
  last_connected_ = now_connected;
  // A device that went is asked anew when it is back: its refusal is over.
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const std::string& want = config_.port(p).device;
    if (!want.empty() && !ports::SerialConnected(now_connected, ports::TextToSerial(want))) {
      refused_[Index(p)].reset();
    }
  }
  // A device that went is no longer hung; one that comes back starts anew.
  std::erase_if(hung_, [&](const std::string& serial) {
    return !ports::SerialConnected(now_connected, ports::TextToSerial(serial));
  });
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    if (released[Index(p)]) Tell(p, static_cast<int>(Why::kReleased));
  }
  // Without keep_trying_ a returning device stays unbound until Bind is called for its port.
  if (keep_trying_) {
    for (int p = 1; p <= dmx::kPortCount; ++p) {
      const std::string& want = config_.port(p).device;
      if (want.empty() || ports_.Bound(p)) continue;
      if (!ports::SerialConnected(now_connected, ports::TextToSerial(want))) continue;
      if (PortWithDevice(want) > 0) continue;  // another port that has it keeps it
      // A failed Link needs nothing here: it stored the refusal, and the loop below tells it.
      if (ports::Succeeded(Link(p))) Tell(p, static_cast<int>(Why::kAgain));
    }
  }
  // Tell skips ports whose state and binding text are already told, so those handled above do not
  // get a second line.
  for (int p = 1; p <= dmx::kPortCount; ++p) Tell(p);
  ArmRetry(now);
  if (hooks_.changed) hooks_.changed();
}

// Logs the message whatever its event, then notes what the event says about a device or path.
// These marks are the source of the kHung and kNoPermission states in Status.
void DeviceKeeper::OnLibraryMessage(const ports::LibraryMessage& m) {
  using Event = ports::LibraryMessage::Event;
  if (hooks_.log) {
    const LogPriority priority =
        m.level == ports::LibraryMessage::Level::kError     ? LogPriority::kError
        : m.level == ports::LibraryMessage::Level::kWarning ? LogPriority::kWarning
                                                            : LogPriority::kInfo;
    hooks_.log("driver library: " + m.text, priority);
  }
  switch (m.event) {
    case Event::kHung:
      // Without a serial the message cannot be tied to a port's device, so it is only logged.
      if (!m.serial.empty()) {
        hung_.insert(m.serial);
        hung_paths_[m.serial] = m.path;
      }
      break;
    case Event::kTakesData:
      hung_.erase(m.serial);
      break;
    case Event::kNoPermission:
      if (!m.path.empty()) denied_.insert(m.path);
      break;
    case Event::kFound:
      denied_.erase(m.path);
      break;
    case Event::kNone:
      // Changes no state, so neither the ports nor the changed hook are troubled.
      return;
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) Tell(p);
  if (hooks_.changed) hooks_.changed();
}

// The timed retry: does nothing until the deadline that NextDeadline reports has come, then links
// the ports whose device is connected and free.
void DeviceKeeper::RunDue(Clock::time_point now) {
  if (!retry_at_ || now < *retry_at_) return;
  // Cleared first because ArmRetry leaves an existing deadline alone; a past one left here would
  // make each later call retry at once.
  retry_at_.reset();
  // The result is not kept in last_connected_, so OnInterfaceChange still compares with the list
  // it last saw and logs the plug events.
  ports_.RefreshDevices();
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const std::string& want = config_.port(p).device;
    if (want.empty() || ports_.Bound(p) || PortWithDevice(want) > 0) continue;
    if (!ports::SerialConnected(ports_.ConnectedList(), ports::TextToSerial(want))) continue;
    if (ports::Succeeded(Link(p))) Tell(p, static_cast<int>(Why::kAgain));
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) Tell(p);
  ArmRetry(now);
  if (hooks_.changed) hooks_.changed();
}

std::optional<Clock::time_point> DeviceKeeper::NextDeadline() const {
  return retry_at_;
}

// Keeps a deadline while some port is kFailed and drops it otherwise. With keep_trying_ false the
// loop does not run, so nothing is armed.
void DeviceKeeper::ArmRetry(Clock::time_point now) {
  bool due = false;
  for (int p = 1; p <= dmx::kPortCount && keep_trying_; ++p) {
    due = due || Status(p).state == DeviceState::kFailed;
  }
  if (!due) {
    // A deadline already set is not moved: a call halfway through the interval leaves it where it
    // was, so frequent events cannot put the retry off forever.
    retry_at_.reset();
  } else if (!retry_at_) {
    retry_at_ = now + kRetryInterval;
  }
}

// Logs a port's state once per change. why_code is a Why passed as int, and only picks the
// wording. A retry that fails for the same reason gives an equal status and text, so it adds no
// line.
void DeviceKeeper::Tell(int port, int why_code) {
  const auto i = Index(port);
  const DeviceStatus s = Status(port);
  const std::string binding = BindingText(port);
  const Why why = static_cast<Why>(why_code);
  if (!telling_ || (s == told_[i] && binding == told_text_[i])) return;
  // Copied before told_ is overwritten; the kBound case needs it to recognise a device that was
  // hung.
  const DeviceStatus was = told_[i];
  told_[i] = s;
  told_text_[i] = binding;
  const std::string head = "port " + std::to_string(port) + ": ";
  const auto log = [&](const std::string& line, LogPriority priority) {
    if (hooks_.log) hooks_.log(head + line, priority);
  };
  switch (s.state) {
    case DeviceState::kNone:
      log("no device", LogPriority::kInfo);
      break;
    case DeviceState::kBound:
      if (why == Why::kAgain) {
        log("bound again to " + binding, LogPriority::kInfo);
      } else if (was.state == DeviceState::kHung && was.device == s.device) {
        log("device " + s.device + " takes data again; " + binding, LogPriority::kInfo);
      } else {
        log(binding, LogPriority::kInfo);
      }
      break;
    case DeviceState::kWaiting:
      if (why == Why::kReleased) {
        // Names the serial saved by OnInterfaceChange before the release, not the configured
        // device, which may differ.
        log("released, its device " + released_serials_[i] + " went away; " +
                (keep_trying_ ? "it is bound again when it comes back"
                              : "bind it again in the window"),
            LogPriority::kWarning);
      } else if (!s.detail.empty()) {
        log("device " + s.device + " is on " + s.detail + "; this port stays unbound",
            LogPriority::kWarning);
      } else if (ports::SerialConnected(ports_.ConnectedList(), ports::TextToSerial(s.device))) {
        // A window's port whose device came back: the user binds it.
        log("device " + s.device + " is connected but not bound; bind it in the window",
            LogPriority::kWarning);
      } else {
        log("device " + s.device + " is not connected; " +
                (keep_trying_ ? "it is bound when it appears" : "the port stays unbound"),
            LogPriority::kWarning);
      }
      break;
    case DeviceState::kHung:
      log("device " + s.device + " " + StateWords(s) + "; its DMX output is held until it does",
          LogPriority::kWarning);
      break;
    case DeviceState::kNoPermission:
      log("device " + s.device + " " + StateWords(s) + "; it is tried again every second",
          LogPriority::kWarning);
      break;
    case DeviceState::kFailed:
      log("device " + s.device + " could not be opened (" + s.detail +
              "); the port is not bound and waits for it",
          LogPriority::kWarning);
      // A refusal also goes to the message hook, once per change like the log line; either hook
      // may be empty.
      if (hooks_.message) {
        hooks_.message("Port " + std::to_string(port) + ": device " + s.device +
                       " could not be opened (" + s.detail + "). The port is not bound.");
      }
      break;
  }
}

}  // namespace veltrane::runtime
