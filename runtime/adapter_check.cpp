/*
 * Turns a MAC into an interface name and its IPv4 addresses by walking the getifaddrs list twice.
 * The list has an entry per address, so the MAC and the IPv4 addresses sit in separate entries
 * joined only by the interface name. Both walks read the same list, and the results are copied
 * into strings before it is freed.
 */
#include "runtime/adapter_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>

namespace veltrane::runtime {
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
    // An interface without an address has a null ifa_addr, so that test must precede the family.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6) continue;
    // Six pairs and five colons make 17 characters, plus the terminator.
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

}  // namespace veltrane::runtime
