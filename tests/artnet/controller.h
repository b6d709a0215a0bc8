// SPDX-License-Identifier: MIT
// A test controller's side of real-socket tests: UDP sockets opened inside a
// namespace that see the destination address of what they receive (so a
// test can tell a broadcast from a unicast reply), a raw capture of one
// interface written as a pcap file, and a pump for a node's socket.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artnet/udp_socket.h"
#include "tests/support/netns.h"

namespace veltrane::artnet::testing {

inline constexpr int kWaitMs = 3000;  // upper bound for anything to arrive

struct Received {
  std::vector<std::uint8_t> bytes;
  std::string from;
  std::uint16_t from_port = 0;
  std::string to;  // the IP header's destination address
};

inline std::string AddressText(in_addr a) {
  std::array<char, INET_ADDRSTRLEN> t{};
  ::inet_ntop(AF_INET, &a, t.data(), t.size());
  return t.data();
}

// A UDP socket bound to `address`:`port` inside `ns`, with SO_REUSEADDR so
// that a socket on 0.0.0.0 (which sees broadcasts) and sockets on specific
// addresses (to send from each) can share port 6454.
class ControllerSocket {
 public:
  ControllerSocket(const veltrane::testing::NetNs& ns, const char* address,
                   std::uint16_t port = kArtNetPort) {
    veltrane::testing::InNetNs in(ns);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~ControllerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ControllerSocket(const ControllerSocket&) = delete;
  ControllerSocket& operator=(const ControllerSocket&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  bool SendTo(const char* address, std::span<const std::uint8_t> bytes,
              std::uint16_t port = kArtNetPort) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
  }

  // The next datagram, or nothing within `wait_ms`.
  std::optional<Received> Receive(int wait_ms = kWaitMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, 256> control{};
    msghdr h{};
    h.msg_name = &from;
    h.msg_namelen = sizeof from;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd_, &h, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    Received r{std::move(buf), AddressText(from.sin_addr), ntohs(from.sin_port), {}};
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        r.to = AddressText(info.ipi_addr);
      }
    }
    return r;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Drains the node's socket into `receiver` until `done()` or the wait ends.
inline bool PumpUntil(UdpSocket& socket, DatagramReceiver& receiver,
                      const std::function<bool()>& done, int wait_ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) == 1) socket.Drain(receiver);
  }
  return true;
}

// Every frame seen on one interface of a namespace, from its opening on.
class Capture {
 public:
  Capture(const veltrane::testing::NetNs& ns, const char* interface) {
    veltrane::testing::InNetNs in(ns);
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_ALL);
    sa.sll_ifindex = static_cast<int>(::if_nametoindex(interface));
    ok_ = fd_ >= 0 && sa.sll_ifindex != 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Capture() {
    if (fd_ >= 0) ::close(fd_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  bool ok() const { return ok_; }

  // The next Ethernet frame carrying a UDP datagram from port 6454 whose
  // payload has `payload_len` bytes, or nothing within the wait.
  std::optional<std::vector<std::uint8_t>> NextArtNetFrame(std::size_t payload_len) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::vector<std::uint8_t> frame(4096);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const ssize_t n = ::recv(fd_, frame.data(), frame.size(), MSG_DONTWAIT);
      if (n < 14 + 20 + 8) continue;
      const auto len = static_cast<std::size_t>(n);
      if (frame[12] != 0x08 || frame[13] != 0x00) continue;  // IPv4
      const std::size_t ihl = (frame[14] & 0x0F) * 4u;
      if (frame[14 + 9] != 17 || len < 14 + ihl + 8) continue;  // UDP
      const std::size_t udp = 14 + ihl;
      const auto sport = static_cast<std::uint16_t>(frame[udp] << 8 | frame[udp + 1]);
      if (sport != kArtNetPort || len - udp - 8 != payload_len) continue;
      frame.resize(len);
      return frame;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// One Ethernet frame as a pcap file (link type Ethernet).
inline bool WritePcap(const std::string& path, const std::vector<std::uint8_t>& frame) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const std::uint32_t global[] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
  const auto len = static_cast<std::uint32_t>(frame.size());
  const std::uint32_t record[] = {0, 0, len, len};
  bool ok = std::fwrite(global, sizeof global, 1, f) == 1 &&
            std::fwrite(record, sizeof record, 1, f) == 1 &&
            std::fwrite(frame.data(), frame.size(), 1, f) == 1;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace veltrane::artnet::testing
