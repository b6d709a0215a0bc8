// SPDX-License-Identifier: MIT
// The device keeper: each port's device as the user or the settings chose it
// (config::PortConfig::device), bound as far as it can be, and what became
// of it, as a state the API, the page, the window, the log and the health
// show:
//   none           no device wanted
//   bound          the wanted device is linked and takes data
//   waiting        its serial is not connected (or another port has it)
//   hung           linked, but the device takes no data: its output is held
//   no-permission  not connected, and the driver library may not open a
//                  serial node (the library cannot tell whose node it is
//                  before it opens it, so it is the likely reason)
//   failed         connected, but the library would not open it
// Each change is one log line naming the serial (and the node's path when
// the library gave it); warning priority when the port is off air.
//
// A service keeps trying: a device that could not be opened is tried again
// every kRetryInterval and at once when the library reports a change of
// devices; one that went away is bound again, in its mode, when it comes
// back; a hung widget that takes data again is bound again by itself (its
// link stays, the state follows the library's report). A window leaves that
// to the user: it binds only when told to.
//
// On the runtime thread, like every call into the driver library.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "config/node_config.h"
#include "dmx/frames.h"
#include "ports/driver_library.h"
#include "ports/port_manager.h"
#include "runtime/clock.h"
#include "runtime/event_log.h"

namespace veltrane::runtime {

enum class DeviceState { kNone, kBound, kWaiting, kHung, kNoPermission, kFailed };

// The state's word in the API and the log: "none", "bound", "waiting",
// "hung", "no-permission", "failed".
const char* DeviceStateName(DeviceState state);

// A port's device as the keeper sees it.
struct DeviceStatus {
  DeviceState state = DeviceState::kNone;
  std::string device;  // the wanted serial; empty for kNone
  // kHung, kNoPermission: the node's path when known; kFailed: why
  // ("the device refused the request"); kWaiting: "port 2" when another
  // port has the device.
  std::string detail;
  bool operator==(const DeviceStatus&) const = default;
};

class DeviceKeeper {
 public:
  static constexpr std::chrono::seconds kRetryInterval{3};

  struct Hooks {
    // A line for the operator's log.
    std::function<void(const std::string&, LogPriority)> log;
    // A message for the user (the window's box, the snapshot's messages).
    std::function<void(std::string)> message;
    // A binding or a state changed: the snapshot, the health, the sACN
    // input streams follow.
    std::function<void()> changed;
  };

  // `ports` and `config` are the runtime's and outlive the keeper.
  // `keep_trying`: the service's way (see above).
  DeviceKeeper(ports::PortManager& ports, const config::NodeConfig& config, bool keep_trying,
               Hooks hooks);

  // The node's start-up, after the ports were reset: the connected devices
  // asked anew, nothing told until StartTelling().
  void Start(Clock::time_point now);
  // The start-up lines are out: from now on every change is told. What each
  // port shows now counts as told.
  void StartTelling();

  // After a user's or the settings' choice on `port`: the wanted device
  // bound (or waited for). Returns how binding went.
  ports::LibraryResult Bind(int port, Clock::time_point now);
  // The port's mode changed alone: sent to its device. A refusal is told and
  // returned; the port keeps the mode it had.
  ports::LibraryResult ApplyMode(int port);
  // The library reports devices plugged in or removed.
  void OnInterfaceChange(Clock::time_point now);
  // A message of the library: to the log with its priority, and what it
  // says of a device into the states.
  void OnLibraryMessage(const ports::LibraryMessage& message);
  // Retries whose time has come.
  void RunDue(Clock::time_point now);
  // When RunDue() has something to do; nothing while no port needs a retry.
  std::optional<Clock::time_point> NextDeadline() const;
  // The connected devices, asked of the library anew.
  void RefreshDevices();

  DeviceStatus Status(int port) const;
  // The first port whose wanted device is not bound (and taking data); 0:
  // every wanted device is.
  int FirstNotBound() const;
  // "device X in mode 6: PC Out -> ...", or "no device".
  std::string BindingText(int port) const;
  // The port bound to `serial`; 0: none.
  int PortWithDevice(const std::string& serial) const;
  // "is not connected", "takes no data (hung?) at /dev/ttyUSB0" and the
  // like: the state of `status` in words, after "device X ".
  static std::string StateWords(const DeviceStatus& status);

 private:
  // A device is wanted on `port`, connected and free: linked, in its mode.
  ports::LibraryResult Link(int port);
  // The state (or the binding) changed since it was told: one line; `why`
  // picks its words (a release, a binding again).
  void Tell(int port, int why = 0);
  void ArmRetry(Clock::time_point now);

  ports::PortManager& ports_;
  const config::NodeConfig& config_;
  const bool keep_trying_;
  Hooks hooks_;

  bool telling_ = false;
  std::array<DeviceStatus, dmx::kPortCount> told_{};
  std::array<std::string, dmx::kPortCount> told_text_{};
  std::array<std::string, dmx::kPortCount> released_serials_{};
  // Per port, the library's last refusal to open its device (kFailed).
  std::array<std::optional<ports::LibraryResult>, dmx::kPortCount> refused_{};
  ports::InterfaceList last_connected_{};
  // Serials the library reports as taking no data, and nodes it may not
  // open, with the serials it found on nodes.
  std::set<std::string> hung_;
  std::map<std::string, std::string> hung_paths_;
  std::set<std::string> denied_;
  std::optional<Clock::time_point> retry_at_;
};

}  // namespace veltrane::runtime
