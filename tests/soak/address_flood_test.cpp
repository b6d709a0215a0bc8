// SPDX-License-Identifier: MIT
// A controller sends 1000 ArtAddress a second for ten seconds to the running
// gateway under Xvfb: names, universes, the sub-net and the indicator change
// with almost every packet (programmed, reset to the window's values, or left
// alone), as a console's programming page would do it flat out.
//
// Every packet is answered by a poll reply, and each reply is compared byte
// for byte with the one the node must send after that packet; the window
// keeps handling its events meanwhile (it answers the window system's pings,
// and what it shows keeps changing), the final reply shows what the last
// packet set, and the window then closes normally on request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/soak/gateway_under_test.h"

namespace veltrane::soak {
namespace {

using namespace std::chrono_literals;

constexpr int kPackets = 10000;
constexpr auto kEvery = 1ms;
constexpr std::uint32_t kSeed = 14;

// Port 1: the first device in mode 6, output universe 3, input universe 5.
constexpr char kIni[] =
    "[ArtNet Control]\n"
    "NICIndex=0\n"
    "NetworkIndex=0\n"
    "[Port Control]\n"
    "Uni1OutIndex=3\nUni1InIndex=5\nIf1SelIndex=1\nIf1ModeIndex=6\n";

// Poll reply fields beyond those artnet_packets.h names.
constexpr std::size_t kReplySubSwitch = 19;
constexpr std::size_t kReplyStatus1 = 23;
constexpr std::size_t kReplyLongName = 44;
constexpr std::size_t kReplySwIn = 186;
constexpr std::size_t kReplySwOut = 190;

constexpr std::uint8_t kLedNormal = 0x02, kLedMute = 0x03, kLedLocate = 0x04;
constexpr std::uint8_t kStatus1Normal = 0xC0, kStatus1Mute = 0x80, kStatus1Locate = 0x40;
constexpr std::uint8_t kStatus1Network = 0x20, kStatus1Local = 0x10;

// What the node reports after each packet.
struct NodeView {
  std::array<std::uint8_t, 18> short_name{};
  std::array<std::uint8_t, 64> long_name{};
  std::uint8_t sub = 0;
  std::array<std::uint8_t, 4> sw_in{}, sw_out{};
  std::uint8_t indicator = kStatus1Normal;
};

NodeView ViewOf(const Bytes& reply) {
  NodeView v;
  std::copy_n(reply.begin() + kReplyShortName, 18, v.short_name.begin());
  std::copy_n(reply.begin() + kReplyLongName, 64, v.long_name.begin());
  v.sub = reply[kReplySubSwitch];
  std::copy_n(reply.begin() + kReplySwIn, 4, v.sw_in.begin());
  std::copy_n(reply.begin() + kReplySwOut, 4, v.sw_out.begin());
  v.indicator = reply[kReplyStatus1] & 0xC0;
  return v;
}

// An addressing byte: 0 takes the window's value, bit 7 programs the low
// nibble, anything else leaves the value as it is.
std::uint8_t Apply(std::uint8_t b, std::uint8_t value, std::uint8_t window) {
  if (b == 0x00) return window;
  if ((b & 0x80) != 0) return b & 0x0F;
  return value;
}

// The node after `f`, from `v`, with `window` the values the window shows.
NodeView After(const AddressFields& f, NodeView v, const NodeView& window) {
  if (f.short_name[0] != 0) v.short_name = f.short_name;
  if (f.long_name[0] != 0) v.long_name = f.long_name;
  for (std::size_t p = 0; p < 4; ++p) {
    v.sw_in[p] = Apply(f.sw_in[p], v.sw_in[p], window.sw_in[p]);
    v.sw_out[p] = Apply(f.sw_out[p], v.sw_out[p], window.sw_out[p]);
  }
  v.sub = Apply(f.sub_switch, v.sub, window.sub);
  if (f.command == kLedNormal) v.indicator = kStatus1Normal;
  if (f.command == kLedMute) v.indicator = kStatus1Mute;
  if (f.command == kLedLocate) v.indicator = kStatus1Locate;
  return v;
}

// `base` (a reply from before the flood) as the node sends it in state `v`.
Bytes Reply(Bytes base, const NodeView& v, const NodeView& window, std::uint16_t counter) {
  std::copy(v.short_name.begin(), v.short_name.end(), base.begin() + kReplyShortName);
  std::copy(v.long_name.begin(), v.long_name.end(), base.begin() + kReplyLongName);
  base[kReplySubSwitch] = v.sub;
  std::copy(v.sw_in.begin(), v.sw_in.end(), base.begin() + kReplySwIn);
  std::copy(v.sw_out.begin(), v.sw_out.end(), base.begin() + kReplySwOut);
  const bool programmed =
      v.sub != window.sub || v.sw_in != window.sw_in || v.sw_out != window.sw_out;
  base[kReplyStatus1] = v.indicator | (programmed ? kStatus1Network : kStatus1Local);
  base[kReplyCounterHi] = static_cast<std::uint8_t>(counter >> 8);
  base[kReplyCounterHi + 1] = static_cast<std::uint8_t>(counter);
  return base;
}

// Every packet's long name says which packet it is.
std::string LongName(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "address flood packet %05d", i);
  return text;
}

int PacketOf(const Bytes& reply) {
  int i = -1;
  const std::string name(reply.begin() + kReplyLongName, reply.begin() + kReplyLongName + 64);
  return std::sscanf(name.c_str(), "address flood packet %d", &i) == 1 ? i : -1;
}

std::uint8_t AddressByte(std::mt19937& random) {
  switch (random() % 4) {
    case 0:
      return static_cast<std::uint8_t>(0x80 | (random() & 0x0F));  // program
    case 1:
      return 0x00;  // back to the window's value
    case 2:
      return 0x7F;  // unchanged
    default:
      return static_cast<std::uint8_t>(1 + random() % 0x7E);  // unchanged too
  }
}

std::vector<AddressFields> Packets() {
  std::mt19937 random(kSeed);
  std::vector<AddressFields> packets(kPackets);
  for (int i = 0; i < kPackets; ++i) {
    AddressFields& f = packets[static_cast<std::size_t>(i)];
    if (random() % 4 != 0) {  // otherwise the short name is left alone
      f.short_name = NameBytes<18>("node " + std::to_string(random() % 100000));
    }
    f.long_name = NameBytes<64>(LongName(i));
    for (auto& b : f.sw_in) b = AddressByte(random);
    for (auto& b : f.sw_out) b = AddressByte(random);
    f.sub_switch = AddressByte(random);
    constexpr std::uint8_t kCommands[] = {0x00, 0x00, kLedNormal, kLedMute, kLedLocate};
    f.command = kCommands[random() % 5];
  }
  return packets;
}

// "offset: got/want" for each byte that differs.
std::string Differences(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size()) return "length " + std::to_string(got.size());
  std::string out;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      out +=
          " " + std::to_string(i) + ": " + std::to_string(got[i]) + "/" + std::to_string(want[i]);
    }
  }
  return out;
}

// User and system time of a process so far (/proc/PID/stat), in seconds.
double CpuSeconds(pid_t pid) {
  const std::string text = veltrane::testing::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command's closing parenthesis; utime and stime are the
  // 12th and 13th of them.
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool PortOneActive(const Bytes& reply) {
  return reply[kReplyGoodOutput] == 0x80 && reply[kReplyGoodInput] == 0x80;
}

TEST(AddressFlood, EveryReplyIsRightTheWindowKeepsUpAndTheLastPacketHolds) {
  std::string why;
  ASSERT_TRUE(testing::InPrivateNetns(&why)) << why;
  GatewaySetup setup;
  setup.x11 = true;
  setup.devices = "1";
  setup.ini = kIni;
  GatewayUnderTest g(setup);
  ASSERT_TRUE(g.Prepare(&why)) << why;
  Controller controller(g.controller_ns(), {"2.0.0.9"});
  ASSERT_TRUE(controller.ok());
  ASSERT_TRUE(g.Start(&why)) << why;
  const auto before = controller.PollUntil(30s, PortOneActive);
  ASSERT_TRUE(before) << g.Log();
  // Before any ArtAddress the node shows the window's values.
  ASSERT_EQ((*before)[kReplyStatus1], kStatus1Normal | kStatus1Local);
  const NodeView window = ViewOf(*before);
  std::optional<TopWindow> main_window;
  ASSERT_TRUE(
      Eventually(30s, [&] { return (main_window = g.x11().MainWindow("Veltrane")).has_value(); }));
  const std::vector<AddressFields> packets = Packets();

  const double cpu_before = CpuSeconds(g.process().pid());
  const UdpCounters node_before = ReadUdpCounters(g.node().pid());
  const UdpCounters controller_before = ReadUdpCounters(g.controller_ns().pid());
  std::atomic<bool> sending{true};
  std::atomic<bool> receiving{true};
  std::vector<Bytes> replies;  // the receiver's until it has ended
  std::atomic<int> received{0};
  std::thread receiver([&] {
    while (receiving) {
      if (auto d = controller.Receive(50ms); d && IsPollReply(*d) && PacketOf(*d) >= 0) {
        replies.push_back(std::move(*d));
        ++received;
      }
    }
  });
  const auto start = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < kPackets; ++i) {
      std::this_thread::sleep_until(start + i * kEvery);
      controller.Send(0, ArtAddress(packets[static_cast<std::size_t>(i)]));
    }
    sending = false;
  });

  // The window meanwhile: it answers pings, and what it shows changes.
  std::set<std::string> shown;
  int pings = 0;
  int unanswered = 0;
  auto slowest = Clock::duration::zero();
  while (sending) {
    shown.insert(g.x11().Pixels(*main_window));
    const auto asked = Clock::now();
    ++pings;
    if (!g.x11().Ping(main_window->id, 10s)) ++unanswered;
    slowest = std::max(slowest, Clock::now() - asked);
    std::this_thread::sleep_for(200ms);
  }
  sender.join();
  const auto sent_in = Clock::now() - start;
  // Every reply, or all the node will send: its socket empty and no reply
  // for a while.
  int seen = -1;
  Eventually(
      30s,
      [&] {
        const int now = received;
        const bool settled = now == seen && UdpReceiveQueue(g.node().pid(), 6454) == 0;
        seen = now;
        return now >= kPackets || settled;
      },
      500ms);
  receiving = false;
  receiver.join();

  const double cpu = CpuSeconds(g.process().pid()) - cpu_before;
  const UdpCounters node_after = ReadUdpCounters(g.node().pid());
  const UdpCounters controller_after = ReadUdpCounters(g.controller_ns().pid());
  std::printf(
      "%d ArtAddress in %.1f s; %zu replies; %d pings, slowest answer %.0f ms; "
      "%zu different window images; the program used %.1f s of CPU; dropped at a full "
      "receive buffer: %llu at the node (its own broadcasts included), %llu at the "
      "controller\n",
      kPackets, std::chrono::duration<double>(sent_in).count(), replies.size(), pings,
      std::chrono::duration<double, std::milli>(slowest).count(), shown.size(), cpu,
      static_cast<unsigned long long>(node_after.rcvbuf_errors - node_before.rcvbuf_errors),
      static_cast<unsigned long long>(controller_after.rcvbuf_errors -
                                      controller_before.rcvbuf_errors));
  EXPECT_EQ(unanswered, 0) << "of " << pings << " pings";
  EXPECT_GE(shown.size(), 3u) << "the window did not redraw while the names changed";

  // One reply per packet, in order, each what the node had to say then. A
  // packet the kernel dropped at the node's full receive buffer (a sanitizer
  // build on a busy machine falls behind) has no reply and changes nothing;
  // no other may go missing.
  const auto lost = static_cast<std::uint64_t>(kPackets - std::ssize(replies));
  const std::uint64_t node_drops = node_after.rcvbuf_errors - node_before.rcvbuf_errors;
  if (lost > 0) std::printf("%llu ArtAddress unanswered\n", static_cast<unsigned long long>(lost));
  EXPECT_LE(lost, node_drops) << "packets unanswered although the kernel dropped none";
  ASSERT_FALSE(replies.empty());
  const auto first_counter = static_cast<std::uint16_t>(replies[0][kReplyCounterHi] << 8 |
                                                        replies[0][kReplyCounterHi + 1]);
  NodeView view = window;
  int previous = -1;
  int wrong = 0;
  for (std::size_t k = 0; k < replies.size(); ++k) {
    const Bytes& got = replies[k];
    const int i = PacketOf(got);
    if (i <= previous || i >= kPackets) {
      ADD_FAILURE() << "reply " << k << " is for packet " << i << " after packet " << previous;
      break;
    }
    previous = i;
    view = After(packets[static_cast<std::size_t>(i)], view, window);
    const Bytes want = Reply(*before, view, window, static_cast<std::uint16_t>(first_counter + k));
    if (got != want && ++wrong <= 3) {
      ADD_FAILURE() << "reply " << k << " (packet " << i
                    << "), offset: got/want:" << Differences(got, want);
    }
  }
  EXPECT_EQ(wrong, 0);

  // The node stays as the last packet it took left it.
  const auto last = controller.PollUntil(10s, [](const Bytes&) { return true; });
  ASSERT_TRUE(last);
  EXPECT_EQ(ViewOf(*last).long_name, NameBytes<64>(LongName(previous)));
  EXPECT_TRUE(lost > 0 || previous == kPackets - 1) << "the last packet was not answered";
  const auto counter =
      static_cast<std::uint16_t>((*last)[kReplyCounterHi] << 8 | (*last)[kReplyCounterHi + 1]);
  EXPECT_EQ(Differences(*last, Reply(*before, view, window, counter)), "");

  ASSERT_TRUE(g.x11().RequestClose(main_window->id));
  EXPECT_EQ(g.process().WaitExit(30s), 0) << g.Log();
  EXPECT_EQ(g.SanitizerReports(), "");
}

}  // namespace
}  // namespace veltrane::soak
