// SPDX-License-Identifier: MIT
#include "artnet/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <array>
#include <utility>

namespace veltrane::artnet {

std::string MacText(std::span<const std::uint8_t, 6> mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(17);
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) text += ':';
    text += kHex[mac[i] >> 4];
    text += kHex[mac[i] & 0x0F];
  }
  return text;
}

std::string ListAdapterMacs() {
  // getifaddrs follows the caller's network namespace (/sys/class/net does
  // not); its AF_PACKET entries carry each interface's hardware address.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::pair<int, std::array<std::uint8_t, 6>>> found;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    sockaddr_ll ll{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(ifa->ifa_addr), sizeof ll,
                reinterpret_cast<std::uint8_t*>(&ll));
    // Only Ethernet-like six-byte addresses make a MAC text; loopback and
    // point-to-point links have an all-zero or no address and are left out.
    if (ll.sll_halen != 6) continue;
    std::array<std::uint8_t, 6> mac{};
    std::copy_n(ll.sll_addr, 6, mac.begin());
    if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) continue;
    found.emplace_back(ll.sll_ifindex, mac);
  }
  ::freeifaddrs(list);
  // The settings file stores the adapter's position in this list, so the
  // order must not depend on how the kernel happens to walk its tables.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [index, mac] : found) {
    text += MacText(mac);
    text += '\n';
  }
  return text;
}

std::vector<std::string> AdapterMacs(std::string_view list) {
  std::vector<std::string> items;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    const std::string_view line = list.substr(0, end);
    if (!line.empty()) items.emplace_back(line);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return items;
}

namespace {

bool SameMac(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<AdapterAddresses> FindAdapter(std::string_view mac) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<AdapterAddresses> found;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6) continue;
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", ll->sll_addr[0],
                  ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
                  ll->sll_addr[5]);
    if (SameMac(text, mac)) {
      found = AdapterAddresses{a->ifa_name, {}};
      break;
    }
  }
  if (found) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      if (found->name != a->ifa_name) continue;
      char text[INET_ADDRSTRLEN];
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
        found->ipv4.emplace_back(text);
      }
    }
  }
  ::freeifaddrs(list);
  return found;
}

std::string SystemAdapterLister::ListAdapterMacs() {
  return artnet::ListAdapterMacs();
}

std::string SystemAdapterLister::AdapterNote(std::string_view mac) {
  const auto adapter = FindAdapter(mac);
  if (!adapter) return {};
  return " (" + adapter->name + ", " +
         (adapter->ipv4.empty() ? std::string("no IPv4 address") : adapter->ipv4.front()) + ")";
}

}  // namespace veltrane::artnet
