// SPDX-License-Identifier: MIT
// The UDP socket with real datagrams between two namespaces.
#include "artnet/udp_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include "tests/artnet/controller.h"
#include "tests/support/netns.h"

namespace veltrane::artnet::testing {
namespace {

using veltrane::testing::InNetNs;
using veltrane::testing::InPrivateNetns;
using veltrane::testing::MakeVethPair;
using veltrane::testing::NetNs;

// Keeps its own copy of every datagram: a span owns no bytes, so the tests could not rely on it
// once OnDatagram has returned and further drains have run.
class Recorder final : public DatagramReceiver {
 public:
  struct Got {
    std::vector<std::uint8_t> bytes;
    std::uint32_t from = 0;
  };
  void OnDatagram(std::uint32_t sender, std::span<const std::uint8_t> bytes) override {
    got.push_back({{bytes.begin(), bytes.end()}, sender});
  }
  std::vector<Got> got;
};

constexpr std::uint32_t kController = 0x02000009;        // 2.0.0.9
constexpr std::uint32_t kSecondController = 0x0200000A;  // 2.0.0.10

class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(InPrivateNetns(&why)) << why;
    ASSERT_TRUE(MakeVethPair(node_ns, "art0", "2.1.2.3/8", controller_ns, "ctl0", "2.0.0.9/8"));
    // A Linux socket belongs to the network namespace it is created in, so Open has to run while
    // this guard is alive. The tests can then use the socket without entering node_ns again.
    InNetNs in(node_ns);
    std::string error;
    ASSERT_TRUE(socket.Open(&error)) << error;
  }

  // Members are destroyed in reverse order, so the socket goes before the two namespace objects.
  NetNs node_ns;
  NetNs controller_ns;
  UdpSocket socket;
  Recorder recorder;
};

TEST_F(UdpSocketTest, EachDatagramOnItsOwnInArrivalOrderCutTo1500) {
  ControllerSocket controller(controller_ns, "2.0.0.9", 7000);
  ASSERT_TRUE(controller.ok());
  std::vector<std::uint8_t> big(2000);
  // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a shifted or
  // misjoined copy shows up. Byte 37 is 259, stored as 3.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::uint8_t> empty;
  ASSERT_TRUE(controller.SendTo("2.1.2.3", big));
  ASSERT_TRUE(controller.SendTo("2.1.2.3", empty));
  for (std::uint8_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(controller.SendTo("2.1.2.3", std::vector<std::uint8_t>(k, k)));
  }
  ASSERT_TRUE(PumpUntil(socket, recorder, [&] { return recorder.got.size() >= 4; }));
  ASSERT_EQ(recorder.got.size(), 4u);  // the empty one is not handed on
  EXPECT_EQ(recorder.got[0].bytes, std::vector<std::uint8_t>(big.begin(), big.begin() + 1500));
  // Index 0 holds the big datagram, so got[k] is the one with k bytes of value k. Merged or
  // swapped datagrams would differ in length as well as in content.
  for (std::uint8_t k = 1; k <= 3; ++k) {
    EXPECT_EQ(recorder.got[k].bytes, std::vector<std::uint8_t>(k, k));
  }
  for (const auto& r : recorder.got) EXPECT_EQ(r.from, kController);
}

TEST_F(UdpSocketTest, EachDatagramNamesItsOwnSenderWhenSendersTakeTurns) {
  // With a second address on the same interface, both sockets can bind port 7000, and only the
  // address tells the senders apart.
  ASSERT_EQ(controller_ns.Run("ip addr add 2.0.0.10/8 dev ctl0"), 0);
  ControllerSocket a(controller_ns, "2.0.0.9", 7000);
  ControllerSocket b(controller_ns, "2.0.0.10", 7000);
  ASSERT_TRUE(a.ok() && b.ok());
  // Covers a change of sender in both directions and the same sender twice in a row, so an address
  // carried over from the previous datagram would be noticed.
  const std::uint32_t order[] = {kController, kSecondController, kSecondController, kController,
                                 kSecondController};
  for (std::uint8_t i = 0; i < 5; ++i) {
    ControllerSocket& c = order[i] == kController ? a : b;
    ASSERT_TRUE(c.SendTo("2.1.2.3", std::vector<std::uint8_t>{i}));
  }
  ASSERT_TRUE(PumpUntil(socket, recorder, [&] { return recorder.got.size() >= 5; }));
  ASSERT_EQ(recorder.got.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(recorder.got[i].bytes, std::vector<std::uint8_t>{i});
    // The braces turn the index into an int; a std::uint8_t would be printed as a character.
    EXPECT_EQ(recorder.got[i].from, order[i]) << "datagram " << int{i};
  }
}

// Receive times: none until asked for, then one per datagram a drain took,
// in order, between the send and the drain (the kernel's realtime clock).
TEST_F(UdpSocketTest, ArrivalTimesOnlyWhenAskedOnePerDatagramTaken) {
  ControllerSocket controller(controller_ns, "2.0.0.9", 7000);
  ASSERT_TRUE(controller.ok());
  const auto realtime_ns = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    // Seconds are widened to 64 bits before the multiplication. Present-day values are near 1.8e18
    // ns, below the limit of about 9.2e18.
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  };
  ASSERT_TRUE(controller.SendTo("2.1.2.3", std::vector<std::uint8_t>{0}));
  // This datagram has to be drained before recording is switched on; left in the queue, it would
  // be taken along with the three timed ones.
  ASSERT_TRUE(PumpUntil(socket, recorder, [&] { return recorder.got.size() == 1; }));
  EXPECT_TRUE(socket.arrival_times().empty());

  socket.RecordArrivalTimes();
  const std::int64_t before = realtime_ns();
  for (std::uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(controller.SendTo("2.1.2.3", std::vector<std::uint8_t>{i}));
  }
  std::vector<std::int64_t> times;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // Four is the untimed datagram from before plus the three timed ones. The deadline uses the
  // steady clock, so setting the realtime clock cannot stretch or cut the wait.
  while (recorder.got.size() < 4 && std::chrono::steady_clock::now() < end) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    const std::size_t taken = socket.Drain(recorder);
    ASSERT_EQ(socket.arrival_times().size(), taken);
    // The list covers just the latest drain, as the size check above shows, so the times are
    // gathered after each one; the three datagrams may be spread over several drains.
    for (const timespec& t : socket.arrival_times()) {
      times.push_back(std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec);
    }
  }
  const std::int64_t after = realtime_ns();
  ASSERT_EQ(recorder.got.size(), 4u);
  ASSERT_EQ(times.size(), 3u);
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_GE(times[i], before) << i;
    EXPECT_LE(times[i], after) << i;
    if (i > 0) {
      EXPECT_GE(times[i], times[i - 1]) << i;
    }
  }
}

TEST_F(UdpSocketTest, QueuedDatagramsLeaveFromPort6454OnFlush) {
  ControllerSocket listener(controller_ns, "0.0.0.0");
  ASSERT_TRUE(listener.ok());
  const std::vector<std::uint8_t> a = {1, 2, 3};
  const std::vector<std::uint8_t> b = {4, 5};
  socket.Queue("2.0.0.9", a);
  socket.Queue("2.255.255.255", b);
  EXPECT_FALSE(listener.Receive(0).has_value());  // held back until the flush
  socket.Flush();
  const auto first = listener.Receive();
  const auto second = listener.Receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, a);
  EXPECT_EQ(first->to, "2.0.0.9");
  EXPECT_EQ(second->bytes, b);
  EXPECT_EQ(second->to, "2.255.255.255");
  for (const auto* r : {&*first, &*second}) {
    EXPECT_EQ(r->from, "2.1.2.3");
    EXPECT_EQ(r->from_port, kArtNetPort);
  }
  EXPECT_EQ(socket.send_failures(), 0u);
}

TEST_F(UdpSocketTest, FullQueueFlushesByItselfAndBadDestinationsAreLost) {
  ControllerSocket listener(controller_ns, "0.0.0.0");
  ASSERT_TRUE(listener.ok());
  socket.Queue("", std::vector<std::uint8_t>{9});
  socket.Queue("2.0.0", std::vector<std::uint8_t>{9});
  // Queue itself counts a destination it cannot use: the total is checked before any Flush.
  EXPECT_EQ(socket.send_failures(), 2u);
  // Three more than the slots hold, so Queue has to send a full batch on its own and the final
  // Flush sends what is left. The receive loop then checks that order holds across both.
  const std::size_t n = UdpSocket::kSendSlots + 3;
  for (std::size_t i = 0; i < n; ++i) {
    socket.Queue("2.0.0.9", std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  }
  socket.Flush();
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = listener.Receive();
    ASSERT_TRUE(r) << "datagram " << i;
    EXPECT_EQ(r->bytes, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  }
}

TEST_F(UdpSocketTest, DrainTakesABoundedBatch) {
  ControllerSocket controller(controller_ns, "2.0.0.9", 7000);
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    // The index takes two bytes, high byte first, because 300 values do not fit in one: 299 is
    // sent as 0x01, 0x2B.
    const std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(i >> 8),
                                         static_cast<std::uint8_t>(i & 0xFF)};
    ASSERT_TRUE(controller.SendTo("2.1.2.3", d));
  }
  const std::size_t bound = UdpSocket::kBatch * UdpSocket::kMaxBatchesPerDrain;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (recorder.got.size() < kCount && std::chrono::steady_clock::now() < end) {
    pollfd p{socket.fd(), POLLIN, 0};
    // poll reports readiness for as long as datagrams are waiting, so whatever a bounded Drain
    // leaves behind wakes the next pass at once. The 100 ms timeout lets the loop check its
    // deadline when nothing arrives.
    if (::poll(&p, 1, 100) == 1) {
      EXPECT_LE(socket.Drain(recorder), bound);
    }
  }
  ASSERT_EQ(recorder.got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    // The shift binds tighter than the bitwise or, and both bytes are promoted to int first, so
    // the high byte is not lost.
    ASSERT_EQ(recorder.got[i].bytes[0] << 8 | recorder.got[i].bytes[1], i);
  }
}

TEST_F(UdpSocketTest, ReceiveBufferIsRaised) {
  // Past the system's cap only with CAP_NET_ADMIN of the machine itself.
  std::FILE* f = std::fopen("/proc/self/uid_map", "r");
  unsigned inside = 1, outside = 1, count = 0;
  const bool read = f != nullptr && std::fscanf(f, "%u %u %u", &inside, &outside, &count) == 3;
  if (f != nullptr) std::fclose(f);
  // Effective uid 0 is not enough, since a user namespace can map an ordinary user to root. A map
  // line of "0 1000 1" gives outside 1000 and skips; the machine's own namespace maps 0 to 0 over
  // 4294967295 ids.
  if (!read || ::geteuid() != 0 || outside != 0 || count != 4294967295u) {
    GTEST_SKIP() << "not root of the machine: the receive buffer stays at the system's cap";
  }
  // The kernel reports twice what it accounts; the default is about 208 KiB.
  EXPECT_GE(socket.receive_buffer_bytes(), UdpSocket::kWantedReceiveBuffer)
      << "got " << socket.receive_buffer_bytes() << " bytes";
}

TEST_F(UdpSocketTest, BindFailureNamesThePortAndTheReason) {
  // The second socket must be opened in the namespace where the fixture's socket already holds the
  // port; ports are separate per namespace, so elsewhere there would be no clash.
  InNetNs in(node_ns);
  UdpSocket second;
  std::string error;
  EXPECT_FALSE(second.Open(&error));
  EXPECT_FALSE(second.is_open());
  EXPECT_NE(error.find("6454"), std::string::npos) << error;
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  // A closed socket takes and sends nothing, and says so by doing nothing.
  EXPECT_EQ(second.Drain(recorder), 0u);
  second.Queue("2.0.0.9", std::vector<std::uint8_t>{1});
  second.Flush();
  // One lost datagram counts once, even though both Queue and Flush were called for it.
  EXPECT_EQ(second.send_failures(), 1u);
}

}  // namespace
}  // namespace veltrane::artnet::testing
