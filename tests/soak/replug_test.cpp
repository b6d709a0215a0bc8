// SPDX-License-Identifier: MIT
// Ten thousand unplug/replug cycles of two bound devices through the control
// socket while DMX flows through all four ports of the running gateway.
//
// What the program must do (it rebinds nothing by itself): a device that is
// removed releases its port (the poll reply stops reporting the port's
// modes, and the device's link is gone), the other ports keep their devices
// and their DMX, and a device that is back can be bound again by the user,
// here through the real window: the port's interface box and mode box,
// clicked and typed into under Xvfb. Five rounds of 2000 cycles, each ended
// by those checks and a rebind; at the end the window closes normally. Run
// from the ASan build tree, the exit status and the output also show that
// nothing leaked and nothing was touched out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/soak/gateway_under_test.h"

namespace veltrane::soak {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 5;
constexpr int kCyclesPerRound = 2000;
constexpr auto kFrameEvery = 2ms;  // ArtDmx to each of the four universes

// Ports 1..4: devices 1..4, all in mode 6; output universes 1..4, input
// universes 5..8.
constexpr char kIni[] =
    "[ArtNet Control]\n"
    "NICIndex=0\n"
    "NetworkIndex=0\n"
    "[Port Control]\n"
    "Uni1OutIndex=1\nUni1InIndex=5\nUni2OutIndex=2\nUni2InIndex=6\n"
    "Uni3OutIndex=3\nUni3InIndex=7\nUni4OutIndex=4\nUni4InIndex=8\n"
    "If1SelIndex=1\nIf2SelIndex=1\nIf3SelIndex=1\nIf4SelIndex=1\n"
    "If1ModeIndex=6\nIf2ModeIndex=6\nIf3ModeIndex=6\nIf4ModeIndex=6\n";

std::string Device(int port) {
  return "VTX000000000000" + std::to_string(port);
}

// Sends ArtDmx for universes 1..4 until stopped: channel 1 counts, channel 2
// is the universe, channel 3 the marker the test sets.
class DmxFlow {
 public:
  explicit DmxFlow(Controller& controller) : controller_(controller) {
    thread_ = std::thread([this] { Run(); });
  }
  ~DmxFlow() {
    stop_ = true;
    thread_.join();
  }
  void SetMarker(std::uint8_t marker) { marker_ = marker; }
  std::uint64_t sent() const { return sent_; }

 private:
  void Run() {
    std::uint8_t count = 0;
    while (!stop_) {
      ++count;
      for (std::uint8_t u = 1; u <= 4; ++u) {
        controller_.Send(0, ArtDmx(u, Channels({count, u, marker_.load()})));
        ++sent_;
      }
      std::this_thread::sleep_for(kFrameEvery);
    }
  }
  Controller& controller_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint8_t> marker_{1};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// Both bits 7 (0x80) of the port's GoodOutput and GoodInput: mode 6 applied.
bool PortActive(const Bytes& reply, int port) {
  return reply[kReplyGoodOutput + port - 1] == 0x80 && reply[kReplyGoodInput + port - 1] == 0x80;
}
bool PortReleased(const Bytes& reply, int port) {
  return reply[kReplyGoodOutput + port - 1] == 0x00 && reply[kReplyGoodInput + port - 1] == 0x00;
}

// The device's DMX output carries the flow's current frame for its universe.
bool OutputFollows(DeviceControl& devices, int port, std::uint8_t marker) {
  const std::vector<int> levels = devices.Output(Device(port), 2, 2);
  return levels == std::vector<int>{port, marker};
}

// Binds a port through the window as a user does: opens the interface box
// (which refreshes its list), picks the device by typing its serial, then
// opens the mode box and picks mode 6.
bool BindThroughWindow(GatewayUnderTest& g, int port) {
  const auto window = g.x11().MainWindow("Veltrane");
  if (!window) return false;
  // "Port Control" group at 8,8; the boxes' rows are 24 pixels apart.
  const int row_y = window->y + 8 + 40 + 24 * (port - 1) + 10;
  const int interface_x = window->x + 8 + 288 + 64;
  const int mode_x = window->x + 8 + 424 + 136;
  X11Client& x = g.x11();
  return x.ClickOpeningList(interface_x, row_y, 10s) && x.Type(Device(port)) && x.Key("Return") &&
         x.ClickOpeningList(mode_x, row_y, 10s) && x.Type("6") && x.Key("Return");
}

TEST(Replug, TenThousandCyclesWhileDmxFlowsReleaseThePortsWhichBindAgain) {
  std::string why;
  ASSERT_TRUE(testing::InPrivateNetns(&why)) << why;
  GatewaySetup setup;
  setup.x11 = true;
  setup.devices = "4";
  setup.ini = kIni;
  GatewayUnderTest g(setup);
  ASSERT_TRUE(g.Prepare(&why)) << why;
  Controller controller(g.controller_ns(), {"2.0.0.9"});
  ASSERT_TRUE(controller.ok());
  ASSERT_TRUE(g.Start(&why)) << why;
  ASSERT_TRUE(controller.PollUntil(30s, [](const Bytes& d) {
    return PortActive(d, 1) && PortActive(d, 2) && PortActive(d, 3) && PortActive(d, 4);
  })) << g.Log();
  DeviceControl devices(g.socket_path());
  ASSERT_TRUE(devices.Connect(5s));

  DmxFlow flow(controller);
  for (int port = 1; port <= 4; ++port) {
    EXPECT_TRUE(Eventually(5s, [&] { return OutputFollows(devices, port, 1); })) << port;
  }

  const Memory memory_before = ReadMemory(g.process().pid());
  const auto start = Clock::now();
  int cycles = 0;
  double cycling_seconds = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto marker = static_cast<std::uint8_t>(round + 1);
    flow.SetMarker(marker);
    std::vector<std::string> lines;
    for (int i = 0; i < kCyclesPerRound; ++i) {
      const std::string serial = Device(1 + i % 2);
      lines.push_back("unplug " + serial);
      lines.push_back("plug " + serial);
    }
    const auto cycling = Clock::now();
    const std::vector<std::string> replies = devices.AskAll(lines);
    cycling_seconds += std::chrono::duration<double>(Clock::now() - cycling).count();
    ASSERT_EQ(std::count(replies.begin(), replies.end(), "ok"),
              static_cast<std::ptrdiff_t>(lines.size()))
        << "first reply: " << replies.front() << "\n"
        << g.Log();
    cycles += kCyclesPerRound;
    ASSERT_TRUE(g.process().Running()) << g.Log();

    // Ports 1 and 2 are released, 3 and 4 untouched and still fed.
    controller.Drain();
    EXPECT_TRUE(controller.PollUntil(10s, [](const Bytes& d) {
      return PortReleased(d, 1) && PortReleased(d, 2) && PortActive(d, 3) && PortActive(d, 4);
    }));
    // A device plugged back before the program saw it go is listed once the
    // program has been told of the removal, at its next dispatch.
    std::string list;
    EXPECT_TRUE(Eventually(5s, [&] {
      list = devices.Ask("list");
      return list.find(Device(1) + " virtual unlinked") != std::string::npos &&
             list.find(Device(2) + " virtual unlinked") != std::string::npos;
    })) << list;
    for (int port : {3, 4}) {
      EXPECT_TRUE(Eventually(5s, [&] { return OutputFollows(devices, port, marker); })) << port;
    }

    // Bound again through the window, they carry the flow again.
    for (int port : {1, 2}) {
      EXPECT_TRUE(BindThroughWindow(g, port)) << port;
    }
    EXPECT_TRUE(controller.PollUntil(10s, [](const Bytes& d) {
      return PortActive(d, 1) && PortActive(d, 2) && PortActive(d, 3) && PortActive(d, 4);
    }));
    for (int port = 1; port <= 4; ++port) {
      EXPECT_TRUE(Eventually(5s, [&] { return OutputFollows(devices, port, marker); }))
          << port << ": " << ::testing::PrintToString(devices.Output(Device(port), 1, 3));
    }
    if (::testing::Test::HasFailure()) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "replug: %d unplug/replug cycles (%.1f s on the control socket, %.0f per second), %d "
      "rebinds through the window, %.1f s in all; %llu ArtDmx sent meanwhile\n",
      cycles, cycling_seconds, cycles / cycling_seconds, 2 * kRounds, seconds,
      static_cast<unsigned long long>(flow.sent()));
  ::testing::Test::RecordProperty("cycles", std::to_string(cycles));
  const Memory memory_after = ReadMemory(g.process().pid());
  std::printf("the gateway's resident set: %ld kB before the cycles, %ld kB after (peak %ld kB)\n",
              memory_before.rss_kb, memory_after.rss_kb, memory_after.peak_kb);

  ASSERT_TRUE(g.RequestClose());
  EXPECT_EQ(g.process().WaitExit(30s), 0) << g.Log();
  EXPECT_EQ(g.SanitizerReports(), "");
}

}  // namespace
}  // namespace veltrane::soak
