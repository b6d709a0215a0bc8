// SPDX-License-Identifier: MIT
#include "sacn/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veltrane::sacn {
namespace {

std::string AddressText(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

struct Socket::Buffers {
  std::array<std::array<std::uint8_t, kMaxDatagram>, kBatch> rx_data;
  std::array<iovec, kBatch> rx_iov;
  std::array<sockaddr_in, kBatch> rx_from;
  std::array<mmsghdr, kBatch> rx_msgs;
  std::size_t rx_used = 0;  // headers the last recvmmsg filled

  void ResetReceiveHeader(std::size_t i) {
    msghdr& h = rx_msgs[i].msg_hdr;
    h = {};
    h.msg_name = &rx_from[i];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &rx_iov[i];
    h.msg_iovlen = 1;
  }
};

Socket::Socket() = default;

Socket::~Socket() {
  Close();
}

bool Socket::Open(std::uint16_t port, std::string* error) {
  Close();
  const auto fail = [&](const char* what) {
    const int err = errno;
    if (error != nullptr) {
      *error = "sACN UDP port " + std::to_string(port) + " could not be opened (" + what + ": " +
               std::strerror(err) + "). The node receives and sends no sACN.";
    }
    Close();
    return false;
  };
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail("socket");
  const int on = 1;
  // Other sACN programs on the machine (a visualiser, a second receiver) bind
  // the same port; each one that joined a group gets its datagrams.
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("SO_REUSEADDR");
  }
  // As the Art-Net socket: past the system's cap where we may, else the cap.
  int wanted = kWantedReceiveBuffer;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) {
    return fail("SO_RCVBUF");
  }
  socklen_t len = sizeof receive_buffer_bytes_;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes_, &len) != 0) {
    return fail("SO_RCVBUF");
  }
  // Our own multicast is not ours to receive (and would count as a source).
  const unsigned char loop = 0;
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return fail("IP_MULTICAST_LOOP");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind");
  }
  port_ = port;
  buf_ = std::make_unique<Buffers>();
  for (std::size_t i = 0; i < kBatch; ++i) {
    buf_->rx_iov[i] = {buf_->rx_data[i].data(), kMaxDatagram};
    buf_->rx_msgs[i] = {};
    buf_->ResetReceiveHeader(i);
  }
  buf_->rx_used = 0;
  out_.Clear();
  group_count_ = 0;
  adapter_set_ = false;
  return true;
}

void Socket::Close() {
  // Closing leaves every group by itself.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.Clear();
  group_count_ = 0;
}

bool Socket::SetAdapter(std::uint32_t address, int interface_index, std::string* error) {
  if (fd_ < 0) {
    if (error != nullptr) *error = "The sACN socket is not open.";
    return false;
  }
  // The groups leave the old adapter first (a failure there is no reason to
  // stay on it), then the adapter changes and they join again.
  const std::size_t count = group_count_;
  const std::array<std::uint16_t, kMaxGroups> groups = groups_;
  bool ok = true;
  if (adapter_set_) {
    for (std::size_t i = 0; i < count; ++i) {
      ok = Membership(IP_DROP_MEMBERSHIP, groups[i], error) && ok;
    }
  }
  group_count_ = 0;
  ip_mreqn request{};
  request.imr_address.s_addr = htonl(address);
  request.imr_ifindex = interface_index;
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) != 0) {
    if (error != nullptr) {
      *error = "sACN cannot send out of the adapter with address " + AddressText(address) +
               " (IP_MULTICAST_IF: " + std::strerror(errno) + ").";
    }
    adapter_set_ = false;
    return false;
  }
  adapter_address_ = address;
  adapter_index_ = interface_index;
  adapter_set_ = true;
  for (std::size_t i = 0; i < count; ++i) ok = Join(groups[i], error) && ok;
  return ok;
}

bool Socket::Membership(int option, std::uint16_t universe, std::string* error) {
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = htonl(MulticastAddress(universe));
  request.imr_address.s_addr = htonl(adapter_address_);
  request.imr_ifindex = adapter_index_;
  if (::setsockopt(fd_, IPPROTO_IP, option, &request, sizeof request) == 0) return true;
  if (error != nullptr) {
    *error = std::string("sACN universe ") + std::to_string(universe) + " could not be " +
             (option == IP_ADD_MEMBERSHIP ? "joined" : "left") + " on the adapter with address " +
             AddressText(adapter_address_) + " (" +
             (option == IP_ADD_MEMBERSHIP ? "IP_ADD_MEMBERSHIP" : "IP_DROP_MEMBERSHIP") + " " +
             AddressText(MulticastAddress(universe)) + ": " + std::strerror(errno) + ").";
  }
  return false;
}

bool Socket::Joined(std::uint16_t universe) const {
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
  if (fd_ < 0) return refuse("cannot be joined: the sACN socket is not open.");
  if (!adapter_set_) return refuse("cannot be joined: no adapter is chosen.");
  if (Joined(universe)) return true;
  if (group_count_ == kMaxGroups) {
    return refuse("cannot be joined: " + std::to_string(kMaxGroups) + " universes are joined.");
  }
  if (!Membership(IP_ADD_MEMBERSHIP, universe, error)) return false;
  groups_[group_count_++] = universe;
  return true;
}

bool Socket::Leave(std::uint16_t universe, std::string* error) {
  if (fd_ < 0 || !Joined(universe)) return true;
  std::uint16_t* const end = groups_.data() + group_count_;
  std::uint16_t* const at = std::find(groups_.data(), end, universe);
  std::copy(at + 1, end, at);
  --group_count_;
  return Membership(IP_DROP_MEMBERSHIP, universe, error);
}

std::size_t Socket::Drain(DatagramReceiver& receiver) {
  if (fd_ < 0) return 0;
  Buffers& b = *buf_;
  std::size_t taken = 0;
  for (int round = 0; round < kMaxBatchesPerDrain; ++round) {
    for (std::size_t i = 0; i < b.rx_used; ++i) b.ResetReceiveHeader(i);
    b.rx_used = 0;
    // MSG_TRUNC: msg_len is the datagram's real length, so a longer one is
    // seen (and used as its first 1500 bytes, which no parser takes).
    const int n = ::recvmmsg(fd_, b.rx_msgs.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n <= 0) break;  // empty for now (EAGAIN), or an error the next readiness shows again
    b.rx_used = static_cast<std::size_t>(n);
    for (int i = 0; i < n; ++i) {
      const std::size_t len = std::min<std::size_t>(b.rx_msgs[i].msg_len, kMaxDatagram);
      if (len == 0) continue;
      receiver.OnDatagram(ntohl(b.rx_from[i].sin_addr.s_addr),
                          std::span<const std::uint8_t>(b.rx_data[i].data(), len));
    }
    taken += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < kBatch) break;
  }
  Flush();
  return taken;
}

void Socket::Queue(std::uint32_t destination, std::span<const std::uint8_t> bytes) {
  out_.Queue(fd_, destination, port_, bytes);
}

void Socket::Flush() {
  out_.Flush(fd_);
}

}  // namespace veltrane::sacn
