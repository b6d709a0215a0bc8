// SPDX-License-Identifier: MIT
// Ten million random and mutated datagrams at the running gateway, from three
// controllers on its network and one outside it; afterwards the node must
// still answer a poll byte for byte and merge two controllers' DMX.
//
// The four ports are bound to virtual devices in modes 6, 7, 2 and 4. The
// mutations start from good ArtPoll, ArtDmx, ArtAddress and ArtInput packets
// (so every handler runs, and ArtAddress keeps reprogramming names,
// addressing, merge modes and the indicator); the rest is noise of random
// length. They are sent flat out: the node takes what it can and the kernel
// drops the rest when its receive buffer is full, as under any flood; the
// counts of both are printed. A time bound ends the flood early on a busy
// machine (said in the output); it must still have sent a tenth.
//
// VELTRANE_SOAK_DATAGRAMS and VELTRANE_SOAK_SEED change the count and the
// seed (the seed is printed, so a failing run can be repeated).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/soak/gateway_under_test.h"

namespace veltrane::soak {
namespace {

using namespace std::chrono_literals;

static_assert(VELTRANE_OEM_CODE == 0x0410 && VELTRANE_ESTA_CODE[0] == 'V' &&
                  VELTRANE_ESTA_CODE[1] == 'T',
              "the expected poll reply below is that of the default OemCode and EstaCode");

constexpr std::uint64_t kDefaultDatagrams = 10'000'000;
constexpr auto kFloodTimeLimit = 150s;    // a bound, not a goal: see the printed rate
constexpr std::size_t kBatch = 64;        // datagrams per sendmmsg
constexpr std::size_t kMaxLength = 2000;  // bytes; the node reads at most 1500

// Ports 1..4: devices 1..4 in modes 6, 7, 2 and 4; output universes 1..4,
// input universes 5..8, sub-net 0.
constexpr char kIni[] =
    "[ArtNet Control]\n"
    "NICIndex=0\n"
    "NetworkIndex=0\n"
    "[Port Control]\n"
    "Uni1OutIndex=1\nUni1InIndex=5\nUni2OutIndex=2\nUni2InIndex=6\n"
    "Uni3OutIndex=3\nUni3InIndex=7\nUni4OutIndex=4\nUni4InIndex=8\n"
    "If1SelIndex=1\nIf2SelIndex=1\nIf3SelIndex=1\nIf4SelIndex=1\n"
    "If1ModeIndex=6\nIf2ModeIndex=7\nIf3ModeIndex=2\nIf4ModeIndex=4\n";

// Controllers: three on the node's network, one outside it (dropped).
const std::vector<std::string> kSources = {"2.0.0.9", "2.0.0.10", "2.0.0.11", "10.0.0.5"};

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::strtoull(v, nullptr, 0) : fallback;
}

// splitmix64: fast, and the same stream for the same seed everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
  bool OneIn(std::uint32_t n) { return Below(n) == 0; }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Next()); }
  void Fill(std::uint8_t* p, std::size_t n) {
    for (; n >= 8; n -= 8, p += 8) {
      const std::uint64_t v = Next();
      std::memcpy(p, &v, 8);
    }
    for (; n > 0; --n) *p++ = Byte();
  }

 private:
  std::uint64_t s_;
};

// Writes one datagram into `out` (kMaxLength bytes) and returns its length.
std::size_t MakeDatagram(Rng& rng, std::uint8_t* out) {
  static constexpr std::uint8_t kId[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0x00};
  const std::uint32_t kind = rng.Below(100);
  if (kind < 12) {  // noise of any length, 0 included
    const std::size_t len = rng.Below(kMaxLength + 1);
    rng.Fill(out, len);
    return len;
  }
  std::memcpy(out, kId, 8);
  out[10] = 0;
  out[11] = 14;
  std::size_t len = 0;
  if (kind < 20) {  // a good ID, any OpCode, any tail
    len = 10 + rng.Below(kMaxLength - 9);
    out[8] = rng.Byte();
    out[9] = rng.Byte();
    rng.Fill(out + 10, len - 10);
    return len;
  }
  if (kind < 78) {  // ArtDmx
    out[8] = 0x00;
    out[9] = 0x50;
    rng.Fill(out + 12, 2);  // Sequence, Physical
    out[14] = rng.OneIn(4) ? rng.Byte() : static_cast<std::uint8_t>(1 + rng.Below(4));
    out[15] = rng.OneIn(8) ? rng.Byte() : 0;  // Net
    std::uint32_t length = rng.OneIn(8) ? rng.Below(0x10000) : rng.Below(513);
    if (rng.OneIn(4)) length = 512;
    out[16] = static_cast<std::uint8_t>(length >> 8);
    out[17] = static_cast<std::uint8_t>(length);
    const std::size_t data = std::min<std::size_t>(length, kMaxLength - 18);
    rng.Fill(out + 18, data);
    len = 18 + data;
  } else if (kind < 90) {  // ArtPoll
    out[8] = 0x00;
    out[9] = 0x20;
    out[12] = rng.Byte();  // TalkToMe: unicast and on-change replies come and go
    out[13] = rng.Byte();
    len = 14;
  } else if (kind < 95) {  // ArtAddress: costly for the node (it redraws its status labels)
    out[8] = 0x00;
    out[9] = 0x60;
    rng.Fill(out + 12, 2);
    rng.Fill(out + 14, 82);  // names, taken when their first byte is not zero
    if (rng.OneIn(2)) out[14] = 0;
    if (rng.OneIn(2)) out[32] = 0;
    for (std::size_t i = 96; i <= 104; ++i) {  // SwIn, SwOut, SubSwitch
      static constexpr std::uint8_t kCodes[] = {0x00, 0x7F, 0x80, 0x8F, 0x01};
      out[i] = rng.OneIn(3) ? rng.Byte() : kCodes[rng.Below(5)];
      if (i == 104 && !rng.OneIn(8)) out[i] = 0x7F;  // mostly keep the sub-net
    }
    out[105] = rng.Byte();
    static constexpr std::uint8_t kCommands[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x10, 0x11,
                                                 0x12, 0x13, 0x50, 0x51, 0x52, 0x53, 0x90,
                                                 0x91, 0x92, 0x93, 0x05, 0x20};
    out[106] = rng.OneIn(8) ? rng.Byte() : kCommands[rng.Below(sizeof kCommands)];
    len = 107;
  } else {  // ArtInput
    out[8] = 0x00;
    out[9] = 0x70;
    rng.Fill(out + 12, 3);
    out[15] = rng.OneIn(4) ? rng.Byte() : 4;  // NumPortsLo
    rng.Fill(out + 16, 4);
    len = 20;
  }
  // Then break it, more often than not.
  switch (rng.Below(6)) {
    case 0:  // a few bytes anywhere
      for (std::uint32_t n = 1 + rng.Below(4); n > 0; --n) out[rng.Below(len)] = rng.Byte();
      break;
    case 1:  // cut short, maybe into the header
      len = rng.Below(len + 1);
      break;
    case 2: {  // longer, with noise after the fields
      const std::size_t more = rng.Below(kMaxLength - len + 1);
      rng.Fill(out + len, more);
      len += more;
      break;
    }
    case 3:  // one bit of the ID or OpCode
      out[rng.Below(10)] ^= static_cast<std::uint8_t>(1u << rng.Below(8));
      break;
    default:  // left good
      break;
  }
  return len;
}

struct FloodResult {
  std::uint64_t sent = 0;
  double seconds = 0;
};

// Sends `count` datagrams in sendmmsg batches, each batch from one source.
FloodResult Flood(const Controller& controller, std::uint64_t count, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<std::array<std::uint8_t, kMaxLength>> data(kBatch);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(6454);
  to.sin_addr.s_addr = htonl((2u << 24) | (173u << 16) | (104u << 8) | 22u);  // kNodeIp
  FloodResult r;
  const auto start = Clock::now();
  const auto end = start + kFloodTimeLimit;
  while (r.sent < count && Clock::now() < end) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, count - r.sent));
    for (std::size_t i = 0; i < n; ++i) {
      iov[i] = {data[i].data(), MakeDatagram(rng, data[i].data())};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Mostly the two merging controllers, now and then the third and the
    // one outside the network.
    const std::uint32_t pick = rng.Below(16);
    const std::size_t source = pick < 7 ? 0 : pick < 14 ? 1 : pick < 15 ? 2 : 3;
    std::size_t done = 0;
    while (done < n) {
      const int k = ::sendmmsg(controller.sender_fd(source), msgs.data() + done,
                               static_cast<unsigned>(n - done), 0);
      if (k <= 0) {
        std::this_thread::sleep_for(100us);  // the sender's buffer is full
        continue;
      }
      done += static_cast<std::size_t>(k);
    }
    r.sent += n;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// The poll reply once the reset below is done, byte by byte. The names are
// the test's, the counter is read from the reply (it counts every reply the
// node has built, flood included).
Bytes ExpectedReply(const std::array<std::uint8_t, 18>& short_name,
                    const std::array<std::uint8_t, 64>& long_name, std::uint8_t counter_hi,
                    std::uint8_t counter_lo) {
  Bytes r = {
      'A',  'r',  't', '-', 'N', 'e', 't', 0x00,  // 0 ID
      0x00, 0x21,                                 // 8 OpCode ArtPollReply
      2,    173,  104, 22,                        // 10 IP address 2.173.104.22
      0x36, 0x19,                                 // 14 Port 6454, low byte first
      1,    0,                                    // 16 VersInfoH, VersInfoL
      0,    0,                                    // 18 NetSwitch, SubSwitch (sub-net 0)
      0x04, 0x10,                                 // 20 OemHi, Oem: OemCode 0x0410
      0,                                          // 22 Ubea Version
      0xD0,                                       // 23 Status1: indicator normal, set locally
      'V',  'T',                                  // 24 EstaManLo, EstaManHi
  };
  r.insert(r.end(), short_name.begin(), short_name.end());  // 26 ShortName
  r.insert(r.end(), long_name.begin(), long_name.end());    // 44 LongName
  const Bytes rest = {
      0x00, 0x01, counter_hi, counter_lo,  // 108 NodeReport: ReportCode 1, ReportCounter
  };
  r.insert(r.end(), rest.begin(), rest.end());
  r.resize(172, 0);  // 112 the rest of the NodeReport
  const Bytes ports = {
      0,    4,                 // 172 NumPortsHi, NumPortsLo
      0xC0, 0xC0, 0xC0, 0xC0,  // 174 PortTypes
      0x80, 0x80, 0x00, 0x80,  // 178 GoodInput: modes 6, 7, 2, 4 (DMX In -> PC In: 1, 2, 4)
      0x80, 0x80, 0x80, 0x00,  // 182 GoodOutput: PC Out -> DMX Out on 1, 2, 3, HTP, no merge
      5,    6,    7,    8,     // 186 SwIn: the window's input universes
      1,    2,    3,    4,     // 190 SwOut: the window's output universes
      0,    0,    0,           // 194 SwVideo, SwMacro, SwRemote
      0,    0,    0,           // 197 Spare
      0,                       // 200 Style: a node
      0x02, 0x00, 0x00, 0x9D, 0x68, 0x16,  // 201 MAC
  };
  r.insert(r.end(), ports.begin(), ports.end());
  r.resize(239, 0);  // 207 Filler
  return r;
}

std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x%s", b[i], (i % 16 == 15) ? "\n" : " ");
    s += buf;
  }
  return s;
}

TEST(DatagramFlood, AfterTenMillionTheNodeStillRepliesByteExactlyAndMerges) {
  std::string why;
  ASSERT_TRUE(testing::InPrivateNetns(&why)) << why;
  const std::uint64_t count = EnvNumber("VELTRANE_SOAK_DATAGRAMS", kDefaultDatagrams);
  const std::uint64_t seed = EnvNumber("VELTRANE_SOAK_SEED", 0x5EED0000u + ::getpid());
  std::printf("seed %llu (VELTRANE_SOAK_SEED to repeat)\n", static_cast<unsigned long long>(seed));

  GatewaySetup setup;
  setup.x11 = true;  // for the close request at the end
  setup.ini = kIni;
  setup.devices = "4";
  setup.controller_cidrs = {"2.0.0.9/8", "2.0.0.10/8", "2.0.0.11/8", "10.0.0.5/8"};
  GatewayUnderTest g(setup);
  ASSERT_TRUE(g.Prepare(&why)) << why;
  Controller controller(g.controller_ns(), kSources);
  ASSERT_TRUE(controller.ok());
  ASSERT_TRUE(g.Start(&why)) << why;
  // Up, with the settings applied: port 4 reports its input universe.
  ASSERT_TRUE(controller.PollUntil(20s, [](const Bytes& d) { return d[186 + 3] == 8; })) << g.Log();

  const Memory memory_before = ReadMemory(g.process().pid());
  const UdpCounters before = ReadUdpCounters(g.node().pid());
  const FloodResult flood = Flood(controller, count, seed);
  // Everything sent has been taken from the socket.
  EXPECT_TRUE(Eventually(30s, [&] { return UdpReceiveQueue(g.node().pid(), 6454) == 0; }));
  const UdpCounters after = ReadUdpCounters(g.node().pid());
  const auto taken = after.in_datagrams - before.in_datagrams;
  const auto dropped = after.rcvbuf_errors - before.rcvbuf_errors;
  std::printf(
      "flood: %llu datagrams in %.1f s (%.0f per second); the node's socket took %llu "
      "(its own broadcasts included) and the kernel dropped %llu at its full buffer\n",
      static_cast<unsigned long long>(flood.sent), flood.seconds, flood.sent / flood.seconds,
      static_cast<unsigned long long>(taken), static_cast<unsigned long long>(dropped));
  ::testing::Test::RecordProperty("datagrams_sent", std::to_string(flood.sent));
  ::testing::Test::RecordProperty("flood_seconds", std::to_string(flood.seconds));
  ::testing::Test::RecordProperty("datagrams_taken", std::to_string(taken));
  const Memory memory_after = ReadMemory(g.process().pid());
  std::printf("the node's resident set: %ld kB before, %ld kB after (peak %ld kB)\n",
              memory_before.rss_kb, memory_after.rss_kb, memory_after.peak_kb);
  // The bound keeps the test's time bounded: on a machine whose every core
  // is busy the sender reaches about 60 000 a second and the bound ends the
  // flood short of its count. That is no fault of the node's; a flood that
  // ended far short would no longer be a soak.
  if (flood.sent < count) {
    std::printf("the time bound ended the flood after %llu of %llu datagrams\n",
                static_cast<unsigned long long>(flood.sent),
                static_cast<unsigned long long>(count));
  }
  EXPECT_GE(flood.sent, count / 10) << "the time bound ended the flood";
  ASSERT_TRUE(g.process().Running()) << g.Log();

  // Back to a known state: replies by broadcast and only when they must;
  // all inputs on; the window's addressing with new names and the merges
  // cancelled; the indicator normal; HTP and Art-Net on every port.
  const auto short_name = NameBytes<18>("veltrane-soak-" + std::to_string(seed % 10000));
  const auto long_name = NameBytes<64>("after " + std::to_string(flood.sent) + " datagrams");
  controller.Drain();
  controller.Send(0, ArtPoll(0x00));
  controller.Send(0, ArtInput(4, {0, 0, 0, 0}));
  AddressFields reset;
  reset.short_name = short_name;
  reset.long_name = long_name;
  reset.sw_in = {0, 0, 0, 0};  // 0x00: back to the window's values
  reset.sw_out = {0, 0, 0, 0};
  reset.sub_switch = 0;
  reset.command = 0x01;  // AcCancelMerge
  controller.Send(0, ArtAddress(reset));
  AddressFields command;  // names and addressing left alone
  // AcLedNormal, AcMergeHtp0..3, AcArtNetSel0..3 (the flood's random commands
  // put ports on sACN), AcRdmDisable0..3 (and switch RDM on), AcFailHold
  // (and chose a failsafe, shown in Status3)
  for (std::uint8_t c :
       {0x02, 0x50, 0x51, 0x52, 0x53, 0x60, 0x61, 0x62, 0x63, 0xD0, 0xD1, 0xD2, 0xD3, 0x08}) {
    command.command = c;
    controller.Send(0, ArtAddress(command));
  }
  controller.Send(0, ArtPoll(0x00));

  // Fifteen ArtAddress replies and the poll's carry the new name, with
  // consecutive counters; the last one is the poll's.
  std::vector<Bytes> replies;
  Eventually(
      10s,
      [&] {
        while (auto d = controller.Receive(100ms)) {
          if (IsPollReply(*d) &&
              std::equal(short_name.begin(), short_name.end(), d->begin() + kReplyShortName)) {
            replies.push_back(*d);
          }
        }
        return replies.size() >= 16;
      },
      0ms);
  ASSERT_EQ(replies.size(), 16u);
  auto counter = [](const Bytes& d) { return d[kReplyCounterHi] * 256 + d[kReplyCounterHi + 1]; };
  for (std::size_t i = 1; i < replies.size(); ++i) {
    EXPECT_EQ(counter(replies[i]), (counter(replies[i - 1]) + 1) % 65536) << i;
  }
  const Bytes& last = replies.back();
  const Bytes expected =
      ExpectedReply(short_name, long_name, last[kReplyCounterHi], last[kReplyCounterHi + 1]);
  EXPECT_EQ(last, expected) << "got\n" << Hex(last) << "expected\n" << Hex(expected);

  // Two controllers on port 1 (universe 1) merge by highest value; a third
  // is ignored.
  DeviceControl devices(g.socket_path());
  ASSERT_TRUE(devices.Connect(5s));
  controller.Send(0, ArtDmx(0x01, Channels({10, 200, 7})));
  controller.Send(1, ArtDmx(0x01, Channels({50, 100})));
  controller.Send(2, ArtDmx(0x01, Channels({255, 255, 255})));
  EXPECT_TRUE(
      Eventually(5s,
                 [&] {
                   return devices.Output("VTX0000000000001", 1, 3) == std::vector<int>{50, 200, 7};
                 }))
      << "device output: " << ::testing::PrintToString(devices.Output("VTX0000000000001", 1, 3));
  controller.Send(0, ArtDmx(0x01, Channels({10, 220})));
  EXPECT_TRUE(
      Eventually(5s,
                 [&] {
                   return devices.Output("VTX0000000000001", 1, 3) == std::vector<int>{50, 220, 0};
                 }))
      << "device output: " << ::testing::PrintToString(devices.Output("VTX0000000000001", 1, 3));
  // The poll reply shows port 1 merging, HTP.
  EXPECT_TRUE(controller.PollUntil(5s, [](const Bytes& d) {
    return d[kReplyGoodOutput] == 0x88 && d[kReplyGoodOutput + 1] == 0x80;
  }));

  // And it closes normally (under ASan: with nothing leaked).
  ASSERT_TRUE(g.RequestClose());
  EXPECT_EQ(g.process().WaitExit(60s), 0) << g.Log();
  EXPECT_EQ(g.SanitizerReports(), "");
}

}  // namespace
}  // namespace veltrane::soak
