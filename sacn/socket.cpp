// SPDX-License-Identifier: MIT
#include "sacn/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "text/dotted_quad.h"

namespace veltrane::sacn {
namespace {

using text::FormatDottedQuad;

}  // namespace

// Holds the sACN socket's adapter and its list of joined universes, and keeps that list in step
// with the memberships asked of the kernel. Open leaves no adapter chosen, so SetAdapter has to
// succeed before Join can. Join and Leave edit groups_ and go through Membership for the system
// call, and SetAdapter uses both to carry the groups across. Failures come back as false, with a
// sentence in `error` when the caller passed one.
bool Socket::Open(std::uint16_t port, std::string* error) {
  Close();
  std::string failed;
  // SO_REUSEADDR: other sACN programs on the machine (a visualiser, a second
  // receiver) bind the same port; each one that joined a group gets its
  // datagrams. No multicast loop: our own output is not ours to receive (it
  // would count as a source).
  if (!socket_.Open({.port = port,
                     .broadcast = false,
                     .reuse_address = true,
                     .multicast_loop = false,
                     .wanted_receive_buffer = kWantedReceiveBuffer},
                    &failed)) {
    if (error != nullptr) {
      *error = "sACN UDP port " + std::to_string(port) + " could not be opened (" + failed +
               "). The node receives and sends no sACN.";
    }
    return false;
  }
  group_count_ = 0;
  adapter_set_ = false;
  return true;
}

void Socket::Close() {
  socket_.Close();
  // The kernel drops a socket's memberships when it closes, so clearing the list is enough.
  group_count_ = 0;
}

bool Socket::SetAdapter(std::uint32_t address, int interface_index, std::string* error) {
  if (!socket_.is_open()) {
    if (error != nullptr) *error = "The sACN socket is not open.";
    return false;
  }
  // The groups leave the old adapter first (a failure there is no reason to
  // stay on it), then the adapter changes and they join again.
  const std::size_t count = group_count_;
  // A copy, because Join writes groups_ from the start again while the old list is still being
  // read.
  const std::array<std::uint16_t, kMaxGroups> groups = groups_;
  bool ok = true;
  if (adapter_set_) {
    for (std::size_t i = 0; i < count; ++i) {
      // The call stands left of && so that it runs for each group even after one has failed.
      // `error` then holds the last failure.
      ok = Membership(IP_DROP_MEMBERSHIP, groups[i], error) && ok;
    }
  }
  // With the old count in place, Join would find each universe already joined and return without
  // asking the kernel.
  group_count_ = 0;
  ip_mreqn request{};
  request.imr_address.s_addr = htonl(address);
  request.imr_ifindex = interface_index;
  if (::setsockopt(socket_.fd(), IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) != 0) {
    if (error != nullptr) {
      *error = "sACN cannot send out of the adapter with address " + FormatDottedQuad(address) +
               " (IP_MULTICAST_IF: " + std::strerror(errno) + ").";
    }
    // The groups have been left by now and the list is empty, so Join refuses until a later
    // SetAdapter succeeds.
    adapter_set_ = false;
    return false;
  }
  // Set after the drops, which need the old adapter, and before the joins, which read the new one
  // through Membership.
  adapter_address_ = address;
  adapter_index_ = interface_index;
  adapter_set_ = true;
  for (std::size_t i = 0; i < count; ++i) ok = Join(groups[i], error) && ok;
  return ok;
}

// Adds or drops one group on the adapter held in the members. It leaves groups_ alone, so its
// callers keep the list.
bool Socket::Membership(int option, std::uint16_t universe, std::string* error) {
  ip_mreqn request{};
  // The address is in host order with the first octet highest: universe 258 is 239.255.1.2.
  request.imr_multiaddr.s_addr = htonl(MulticastAddress(universe));
  request.imr_address.s_addr = htonl(adapter_address_);
  request.imr_ifindex = adapter_index_;
  if (::setsockopt(socket_.fd(), IPPROTO_IP, option, &request, sizeof request) == 0) return true;
  if (error != nullptr) {
    *error = std::string("sACN universe ") + std::to_string(universe) + " could not be " +
             (option == IP_ADD_MEMBERSHIP ? "joined" : "left") + " on the adapter with address " +
             FormatDottedQuad(adapter_address_) + " (" +
             (option == IP_ADD_MEMBERSHIP ? "IP_ADD_MEMBERSHIP" : "IP_DROP_MEMBERSHIP") + " " +
             FormatDottedQuad(MulticastAddress(universe)) + ": " + std::strerror(errno) + ").";
  }
  return false;
}

bool Socket::Joined(std::uint16_t universe) const {
  // Just the first group_count_ entries count; those after them are leftovers.
  return std::find(groups_.begin(), groups_.begin() + static_cast<std::ptrdiff_t>(group_count_),
                   universe) != groups_.begin() + static_cast<std::ptrdiff_t>(group_count_);
}

bool Socket::Join(std::uint16_t universe, std::string* error) {
  const auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = "sACN universe " + std::to_string(universe) + " " + why;
    return false;
  };
  if (universe < kUniverseFirst || universe > kUniverseLast) {
    return refuse("cannot be joined: it is not 1..63999.");
  }
  if (!socket_.is_open()) return refuse("cannot be joined: the sACN socket is not open.");
  if (!adapter_set_) return refuse("cannot be joined: no adapter is chosen.");
  // Tested before the limit, so a universe already joined succeeds even when the list is full.
  if (Joined(universe)) return true;
  if (group_count_ == kMaxGroups) {
    return refuse("cannot be joined: " + std::to_string(kMaxGroups) + " universes are joined.");
  }
  if (!Membership(IP_ADD_MEMBERSHIP, universe, error)) return false;
  // Recorded after the kernel accepted, so a refused join leaves the list as it was.
  groups_[group_count_++] = universe;
  return true;
}

bool Socket::Leave(std::uint16_t universe, std::string* error) {
  if (!socket_.is_open() || !Joined(universe)) return true;
  std::uint16_t* const end = groups_.data() + group_count_;
  std::uint16_t* const at = std::find(groups_.data(), end, universe);
  // Closes the gap and keeps the order: leaving 2 from 1, 2, 3 gives 1, 3. Joined was true above,
  // so `at` points at an entry.
  std::copy(at + 1, end, at);
  --group_count_;
  return Membership(IP_DROP_MEMBERSHIP, universe, error);
}

}  // namespace veltrane::sacn
