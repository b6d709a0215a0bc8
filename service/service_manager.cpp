// SPDX-License-Identifier: MIT
#include "service/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>


namespace veltrane::service {

ServiceManager::ServiceManager() {
  // The strict bound leaves sun_path a byte for the terminating zero: with its 108 bytes on Linux,
  // 107 characters fit. An address that fails the test leaves address_ empty, so Notify returns
  // false.
  if (const char* address = std::getenv("NOTIFY_SOCKET");
      address != nullptr && (address[0] == '/' || address[0] == '@') &&
      std::strlen(address) < sizeof(sockaddr_un{}.sun_path)) {
    address_ = address;
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }
  // The watchdog is this process's to feed when no other PID is named.
  const char* pid = std::getenv("WATCHDOG_PID");
  const bool ours = pid == nullptr || std::to_string(::getpid()) == pid;
  if (const char* usec = std::getenv("WATCHDOG_USEC"); usec != nullptr && ours) {
    std::uint64_t value = 0;
    const std::string_view text(usec);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only a positive number that fills the whole text counts: "30000000" sets 30 seconds, while
    // "30s", "0" or an overflow leaves watchdog_ untouched.
    if (error == std::errc() && end == text.data() + text.size() && value > 0) {
      watchdog_ = std::chrono::microseconds(value);
    }
  }
}

bool ServiceManager::Notify(std::string_view message) {
  if (address_.empty() || !socket_.valid()) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // The constructor's length check bounds this copy; the zeroed struct supplies the terminating
  // zero.
  std::memcpy(to.sun_path, address_.data(), address_.size());
  socklen_t length = offsetof(sockaddr_un, sun_path) + address_.size();
  if (address_[0] == '@') {
    to.sun_path[0] = '\0';  // an abstract name: no terminating zero counted
  } else {
    // A path counts its zero: "/run/n" adds 6 + 1 to the offset, "@n" just 2.
    length += 1;
  }
  return ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to), length) ==
         static_cast<ssize_t>(message.size());
}

}  // namespace veltrane::service
