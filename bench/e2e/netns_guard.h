// SPDX-License-Identifier: MIT
// Refuses to run the load tools where their datagrams could leave the machine.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace veltrane::e2e {

inline std::string NetnsOf(const char* path) {
  std::array<char, 64> buf{};
  const ssize_t n = ::readlink(path, buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// True when the current network namespace has an IPv4 default route
// (/proc/net/route follows the namespace of the reader).
inline bool HasDefaultRoute() {
  std::FILE* f = std::fopen("/proc/net/route", "r");
  if (f == nullptr) return true;  // unknown: assume the worst
  std::array<char, 256> line{};
  bool found = false;
  bool header = true;
  while (std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    char iface[64];
    char dest[16];
    if (std::sscanf(line.data(), "%63s %15s", iface, dest) == 2 &&
        std::strcmp(dest, "00000000") == 0) {
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

// True when this process runs in a network namespace of its own that has no
// way out: not the namespace of process 1 (when that is readable at all) and
// no default route. The machine's own namespace has one; ours never do.
inline bool InOwnNetns(std::string* why) {
  const std::string self = NetnsOf("/proc/self/ns/net");
  const std::string init = NetnsOf("/proc/1/ns/net");
  if (self.empty() || (!init.empty() && self == init)) {
    *why = "this is the machine's own network namespace";
    return false;
  }
  if (HasDefaultRoute()) {
    *why = "this network namespace has a default route";
    return false;
  }
  return true;
}

}  // namespace veltrane::e2e
