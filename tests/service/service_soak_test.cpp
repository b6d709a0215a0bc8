// SPDX-License-Identifier: MIT
// veltraned under a mixed load for a while (VELTRANE_SOAK_SECONDS, 40 s by
// default; 600 for the long run): ArtDmx on all four ports from two
// controllers, an ArtPoll every second, an ArtAddress every 5 s, one device
// unplugged and plugged back every 30 s (every 10 s in a short run). What
// must hold: every poll answered, the device bound again after each replug,
// each port's output the last data sent to it, and the resident set not
// growing once warmed up.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_files.h"

namespace veltrane::service {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using veltrane::testing::Child;
using veltrane::testing::CommandOutput;
using veltrane::testing::Eventually;
using veltrane::testing::IsOpCode;
using veltrane::testing::ReadAll;
using veltrane::testing::TempDir;
using veltrane::testing::WriteAll;
using Bytes = std::vector<std::uint8_t>;

constexpr char kNodeIp[] = "2.173.104.22";
constexpr char kNodeMac[] = "00:0A:95:9D:68:16";
constexpr char kFirst[] = "2.0.0.9";    // universes 0 and 1, the polls
constexpr char kSecond[] = "2.0.0.10";  // universes 2 and 3, the ArtAddress

// A controller's socket on port 6454 of one address, non-blocking.
int Socket(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(6454);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

void Send(int fd, const Bytes& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(6454);
  ::inet_pton(AF_INET, kNodeIp, &to.sin_addr);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

Bytes ArtDmx(std::uint8_t universe, std::uint8_t sequence, std::uint8_t a, std::uint8_t b) {
  Bytes p = {'A',  'r', 't', '-',      'N', 'e',      't', 0,    0x00,
             0x50, 0,   14,  sequence, 0,   universe, 0,   0x02, 0x00};
  p.resize(18 + 512, 0);
  p[18] = a;
  p[19] = b;
  p[18 + 511] = universe;
  return p;
}

Bytes ArtAddress(const std::string& short_name) {
  Bytes p = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x60, 0, 14, 0, 0};
  Bytes name(18, 0);
  std::copy(short_name.begin(), short_name.end(), name.begin());
  p.insert(p.end(), name.begin(), name.end());
  p.insert(p.end(), 64, 0);
  p.insert(p.end(), {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0, 0});
  return p;
}

const Bytes kArtPoll = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0, 14, 0, 0};

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string Device(int n) {
  return "VTX000000000000" + std::to_string(n);
}

TEST(ServiceSoak, MixedLoadKeepsEveryPollAnsweredTheOutputsCurrentAndTheMemoryFlat) {
  std::string why;
  ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
  const char* env = std::getenv("VELTRANE_SOAK_SECONDS");
  const int seconds = env != nullptr ? std::atoi(env) : 40;
  const auto replug_every = seconds >= 300 ? 30s : 10s;
  veltrane::testing::NetNs node;
  veltrane::testing::NetNs controller;
  ASSERT_TRUE(veltrane::testing::MakeVethPair(node, "art0", std::string(kNodeIp) + "/8", controller,
                                              "ctl0", std::string(kFirst) + "/8", kNodeMac));
  ASSERT_EQ(controller.Run("ip addr add " + std::string(kSecond) + "/8 brd + dev ctl0"), 0);
  TempDir dir;
  const std::string ini = dir.File("node.ini");
  std::string text = "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n[Port Control]\n";
  for (int p = 1; p <= 4; ++p) {
    const std::string n = std::to_string(p);
    text += "Uni" + n + "OutIndex=" + std::to_string(p - 1) + "\nUni" + n +
            "InIndex=" + std::to_string(p + 3) + "\nIf" + n + "Serial=" + Device(p) + "\nIf" + n +
            "ModeIndex=2\n";
  }
  WriteAll(ini, text);
  const std::string socket = dir.File("tarvex.sock");
  const std::string log = dir.File("veltraned.log");
  Child service("cd " + dir.path() + " && exec " + node.Prefix() +
                " env TARVEX_VIRTUAL_DEVICES=4 TARVEX_CONTROL_SOCKET=" + socket +
                " " VELTRANED_EXE " --settings " + ini + " 2>" + log);
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket;

  int first = -1;
  int second = -1;
  {
    veltrane::testing::InNetNs in(controller);
    first = Socket("0.0.0.0");
    second = Socket(kSecond);
  }
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(Eventually(20s, [&] {
    return ReadAll(log).find("port 4: device " + Device(4)) != std::string::npos;
  })) << ReadAll(log);

  int polls = 0;
  int replies = 0;
  int addresses = 0;
  int replugs = 0;
  std::uint8_t sequence = 0;
  std::array<std::uint8_t, 4> last_a{};  // channel 1 of each universe's last frame
  long rss_warm = -1;
  long rss_max = 0;
  const auto start = Clock::now();
  auto next_frame = start;
  auto next_poll = start + 1s;
  auto next_address = start + 5s;
  auto next_replug = start + replug_every;
  auto next_sample = start + 10s;
  Bytes buf(1500);
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    const auto now = Clock::now();
    if (now >= next_frame) {
      // 40 frames a second on each universe, two universes per controller.
      ++sequence;
      for (std::uint8_t u = 0; u < 4; ++u) {
        last_a[u] = static_cast<std::uint8_t>(sequence + 40 * u);
        Send(u < 2 ? first : second, ArtDmx(u, sequence, last_a[u], u));
      }
      next_frame += 25ms;
    }
    if (now >= next_poll) {
      // The reply to the last poll must have come by now.
      Send(first, kArtPoll);
      ++polls;
      next_poll += 1s;
    }
    if (now >= next_address) {
      Send(second, ArtAddress("soak " + std::to_string(addresses++)));
      next_address += 5s;
    }
    if (now >= next_replug) {
      const std::string serial = Device(1 + replugs % 4);
      EXPECT_EQ(std::system((ctl + " unplug " + serial).c_str()), 0);
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(std::system((ctl + " plug " + serial).c_str()), 0);
      ++replugs;
      next_replug += replug_every;
    }
    if (now >= next_sample) {
      const long rss = RssKb(service.pid());
      if (rss_warm < 0) rss_warm = rss;
      rss_max = std::max(rss_max, rss);
      next_sample += 10s;
    }
    for (;;) {
      const ssize_t n = ::recv(first, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      const Bytes d(buf.begin(), buf.begin() + n);
      if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 && d[10] == 2 && d[11] == 173) ++replies;
    }
    std::this_thread::sleep_for(1ms);
  }
  // The last replies and the last frames settle.
  std::this_thread::sleep_for(1500ms);
  for (;;) {
    const ssize_t n = ::recv(first, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    const Bytes d(buf.begin(), buf.begin() + n);
    if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 && d[10] == 2 && d[11] == 173) ++replies;
  }
  ASSERT_TRUE(service.Running()) << ReadAll(log);
  // Replies to ArtAddress and on port changes come too: at least one per poll.
  EXPECT_GE(replies, polls);
  for (int p = 1; p <= 4; ++p) {
    EXPECT_TRUE(Eventually(5s,
                           [&] {
                             return CommandOutput(ctl + " get-output " + Device(p) + " 1 2") ==
                                    std::to_string(last_a[static_cast<std::size_t>(p - 1)]) + " " +
                                        std::to_string(p - 1);
                           }))
        << "port " << p << ": " << CommandOutput(ctl + " get-output " + Device(p) + " 1 2");
  }
  const std::string text_log = ReadAll(log);
  for (int r = 0; r < replugs; ++r) {
    const std::string serial = Device(1 + r % 4);
    EXPECT_THAT(text_log, ::testing::HasSubstr("device " + serial + " unplugged"));
    EXPECT_THAT(text_log, ::testing::HasSubstr("bound again to device " + serial));
  }
  const long rss_end = RssKb(service.pid());
  std::printf(
      "service soak: %d s, %d polls, %d replies, %d ArtAddress, %d replugs; resident set "
      "%ld kB warmed up, %ld kB at most, %ld kB at the end\n",
      seconds, polls, replies, addresses, replugs, rss_warm, rss_max, rss_end);
  // No growth: a leak per datagram or per replug would show in megabytes.
  // (A sanitizer's own bookkeeping grows by design; the leak checker covers
  // those builds.)
  if (rss_warm > 0 && !kSanitized) {
    EXPECT_LE(rss_end, rss_warm + 2048);
  }
  ::close(first);
  ::close(second);
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.WaitExit(20s), 0) << ReadAll(log);
}

}  // namespace
}  // namespace veltrane::service
