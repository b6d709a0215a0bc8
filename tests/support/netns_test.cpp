// SPDX-License-Identifier: MIT
// The namespace helpers are what keeps every socket test off the real
// network, so they are tested like any other code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "tests/support/netns.h"

namespace veltrane::testing {
namespace {

// Checks the namespace helpers with real sockets and real `ip` commands. The main test joins two
// namespaces, opens a UDP socket in each through BoundUdp, and sends one datagram across after the
// InNetNs guards are gone, which shows that a socket stays where it was opened. BoundUdp binds in
// the calling thread's current namespace and sets a 2 s receive timeout, so a lost datagram fails
// the test instead of hanging it.
int BoundUdp(const char* addr, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(NetNs, RunsInsideThePrivateNamespace) {
  std::string why;
  EXPECT_TRUE(InPrivateNetns(&why)) << why;
}

TEST(NetNs, VethPairCarriesADatagramBetweenTwoNamespaces) {
  NetNs node;
  NetNs controller;
  ASSERT_TRUE(MakeVethPair(node, "art0", "2.1.2.3/8", controller, "ctl0", "2.0.0.9/8",
                           "02:00:00:00:00:01"));
  int rx = -1;
  {
    InNetNs in(node);
    rx = BoundUdp("0.0.0.0", 6454);
  }
  ASSERT_GE(rx, 0);
  int tx = -1;
  {
    InNetNs in(controller);
    // Port 0 lets the kernel pick a free one. The fixed address is what the receiver later sees as
    // the sender.
    tx = BoundUdp("2.0.0.9", 0);
  }
  ASSERT_GE(tx, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(6454);
  ::inet_pton(AF_INET, "2.1.2.3", &to.sin_addr);
  const char msg[] = "hello";
  // sizeof msg is 6: the five letters and the closing zero, which travels along and ends the
  // string in buf.
  ASSERT_EQ(::sendto(tx, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof msg));
  std::array<char, 16> buf{};
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ASSERT_EQ(::recvfrom(rx, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       &from_len),
            static_cast<ssize_t>(sizeof msg));
  EXPECT_STREQ(buf.data(), "hello");
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &from.sin_addr, text.data(), text.size());
  EXPECT_STREQ(text.data(), "2.0.0.9");
  // The node's MAC was set as asked.
  EXPECT_EQ(node.Run("ip link show art0 | grep -q 02:00:00:00:00:01"), 0);
  ::close(rx);
  ::close(tx);
}

TEST(NetNs, NewNamespaceHasNoRouteOut) {
  // A pipeline's status is that of its last command, so a grep that finds no default route gives
  // 1, as expected here.
  NetNs ns;
  // Only loopback exists: no default route, so nothing can leave.
  EXPECT_NE(ns.Run("ip route | grep -q default"), 0);
  EXPECT_EQ(ns.Run("test \"$(ls /sys/class/net | wc -l)\" -ge 1"), 0);
}

}  // namespace
}  // namespace veltrane::testing
