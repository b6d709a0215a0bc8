// SPDX-License-Identifier: MIT
// The service manager's side channel (systemd's notify protocol, spoken
// here without its library: one datagram per message to the socket named in
// $NOTIFY_SOCKET, a path or, with a leading '@', an abstract name):
// "READY=1" once the node serves, "STATUS=..." with the health line,
// "WATCHDOG=1" while the loop runs, "STOPPING=1" at the end. Without
// $NOTIFY_SOCKET (started from a shell) every message is dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/unique_fd.h"

namespace veltrane::service {

class ServiceManager {
 public:
  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID once.
  ServiceManager();

  bool present() const { return !address_.empty(); }
  // Sends one message ("READY=1", "STATUS=text"); false when there is no
  // manager or the datagram could not be sent.
  bool Notify(std::string_view message);
  // The watchdog's timeout when the manager asks this process to feed it.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }

 private:
  std::string address_;  // "@name" or a path; empty: none
  std::optional<std::chrono::microseconds> watchdog_;
  runtime::UniqueFd socket_;
};

}  // namespace veltrane::service
