// SPDX-License-Identifier: MIT
// The sACN socket with real multicast between two namespaces joined by a
// veth pair: a joined universe's datagrams arrive, a left one's do not; what
// the node sends leaves from 5568 out of its adapter to the group, and the
// node does not hear its own multicast. Absence is shown without waiting: a
// unicast marker sent after the datagram that must not arrive comes through
// the same link behind it.
#include "sacn/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace veltrane::sacn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using veltrane::testing::InNetNs;
using veltrane::testing::InPrivateNetns;
using veltrane::testing::MakeVethPair;
using veltrane::testing::NetNs;

constexpr int kWaitMs = 3000;                 // upper bound for anything to arrive
constexpr std::uint32_t kNodeAddress = 0x02010203;  // 2.1.2.3
constexpr std::uint32_t kPeerAddress = 0x02000009;  // 2.0.0.9

struct Recorder final : DatagramReceiver {
  void OnDatagram(std::uint32_t sender, std::span<const std::uint8_t> bytes) override {
    got.push_back({sender, {bytes.begin(), bytes.end()}});
  }
  struct Got {
    std::uint32_t from;
    Bytes bytes;
  };
  std::vector<Got> got;
};

// Another sACN program in the peer's namespace: bound to 0.0.0.0:5568,
// sending out of 2.0.0.9.
class Peer {
 public:
  explicit Peer(const NetNs& ns) {
    InNetNs in(ns);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    in_addr own{htonl(kPeerAddress)};
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kSacnPort);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool ok() const { return ok_; }

  bool Join(std::uint32_t group) {
    ip_mreqn r{};
    r.imr_multiaddr.s_addr = htonl(group);
    r.imr_address.s_addr = htonl(kPeerAddress);
    return ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &r, sizeof r) == 0;
  }
  bool SendTo(std::uint32_t to, const Bytes& bytes) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kSacnPort);
    sa.sin_addr.s_addr = htonl(to);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                    sizeof sa) == static_cast<ssize_t>(bytes.size());
  }
  struct Got {
    Bytes bytes;
    std::uint32_t from;
    std::uint16_t from_port;
  };
  std::optional<Got> Receive() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return std::nullopt;
    Bytes b(2000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return Got{b, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class SacnSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(InPrivateNetns(&why)) << why;
    ASSERT_TRUE(MakeVethPair(node_ns, "sacn0", "2.1.2.3/8", peer_ns, "peer0", "2.0.0.9/8"));
    // The namespaces have no default route: multicast needs one of its own.
    ASSERT_EQ(node_ns.Run("ip route add 224.0.0.0/4 dev sacn0"), 0);
    ASSERT_EQ(peer_ns.Run("ip route add 224.0.0.0/4 dev peer0"), 0);
    InNetNs in(node_ns);
    std::string error;
    ASSERT_TRUE(socket.Open(&error)) << error;
  }

  // Drains until a datagram whose first byte is `last` came, or the wait ends.
  void PumpUntil(std::uint8_t last) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
      if (!recorder.got.empty() && recorder.got.back().bytes[0] == last) return;
      pollfd p{socket.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) socket.Drain(recorder);
    }
  }

  NetNs node_ns;
  NetNs peer_ns;
  Socket socket;
  Recorder recorder;
};

TEST_F(SacnSocketTest, AJoinedUniverseArrivesAndALeftOneDoesNot) {
  Peer peer(peer_ns);
  ASSERT_TRUE(peer.ok());
  std::string error;
  EXPECT_FALSE(socket.Join(7, &error));  // no adapter yet
  EXPECT_NE(error.find("no adapter"), std::string::npos) << error;
  ASSERT_TRUE(socket.SetAdapter(kNodeAddress, &error)) << error;
  ASSERT_TRUE(socket.Join(7, &error)) << error;
  ASSERT_TRUE(socket.Join(7, &error)) << error;  // again: nothing more
  EXPECT_TRUE(socket.Joined(7));

  ASSERT_TRUE(peer.SendTo(MulticastAddress(7), Bytes{1, 7}));
  ASSERT_TRUE(peer.SendTo(MulticastAddress(8), Bytes{2, 8}));  // not joined
  ASSERT_TRUE(peer.SendTo(kNodeAddress, Bytes{3}));            // unicast, always taken
  PumpUntil(3);
  ASSERT_EQ(recorder.got.size(), 2u);
  EXPECT_EQ(recorder.got[0].bytes, (Bytes{1, 7}));
  EXPECT_EQ(recorder.got[0].from, kPeerAddress);
  EXPECT_EQ(recorder.got[1].bytes, Bytes{3});

  ASSERT_TRUE(socket.Leave(7, &error)) << error;
  EXPECT_FALSE(socket.Joined(7));
  ASSERT_TRUE(peer.SendTo(MulticastAddress(7), Bytes{4, 7}));
  ASSERT_TRUE(peer.SendTo(kNodeAddress, Bytes{5}));
  PumpUntil(5);
  ASSERT_EQ(recorder.got.size(), 3u);
  EXPECT_EQ(recorder.got[2].bytes, Bytes{5});  // universe 7's datagram never came
}

TEST_F(SacnSocketTest, SendsFrom5568ToTheGroupAndDoesNotHearItself) {
  Peer peer(peer_ns);
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.Join(MulticastAddress(9)));
  std::string error;
  ASSERT_TRUE(socket.SetAdapter(kNodeAddress, &error)) << error;
  ASSERT_TRUE(socket.Join(9, &error)) << error;  // its own group too: still not heard
  socket.Queue(MulticastAddress(9), Bytes{6, 9});
  socket.Flush();
  const auto got = peer.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, (Bytes{6, 9}));
  EXPECT_EQ(got->from, kNodeAddress);
  EXPECT_EQ(got->from_port, kSacnPort);
  EXPECT_EQ(socket.send_failures(), 0u);
  ASSERT_TRUE(peer.SendTo(kNodeAddress, Bytes{7}));
  PumpUntil(7);
  ASSERT_EQ(recorder.got.size(), 1u);
  EXPECT_EQ(recorder.got[0].bytes, Bytes{7});
}

TEST_F(SacnSocketTest, RefusalsSayWhatAndWhy) {
  std::string error;
  EXPECT_FALSE(socket.SetAdapter(0x0A000001, &error));  // 10.0.0.1: no adapter has it
  EXPECT_NE(error.find("10.0.0.1"), std::string::npos) << error;
  ASSERT_TRUE(socket.SetAdapter(kNodeAddress, &error)) << error;
  EXPECT_FALSE(socket.Join(0, &error));
  EXPECT_NE(error.find("1..63999"), std::string::npos) << error;
  EXPECT_TRUE(socket.Leave(12, &error));  // not joined: nothing to do
  // A second socket on the port is fine (SO_REUSEADDR): another sACN program.
  InNetNs in(node_ns);
  Socket second;
  EXPECT_TRUE(second.Open(&error)) << error;
  EXPECT_GE(socket.receive_buffer_bytes(), 2 * 212992);  // raised past the usual default
}

}  // namespace
}  // namespace veltrane::sacn
