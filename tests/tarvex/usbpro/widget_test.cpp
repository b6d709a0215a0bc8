// SPDX-License-Identifier: MIT
// One widget's worker against the emulator, through a real pseudo-terminal.
#include "tarvex/usbpro/widget.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/tarvex/usbpro/emulator_process.h"

namespace tarvex::usbpro {
namespace {

using usbpro_testing::EmulatorProcess;
using usbpro_testing::HexOf;
using usbpro_testing::WaitUntil;

constexpr auto kProbeTimeout = std::chrono::milliseconds(2000);

struct CountingListener : Widget::Listener {
  std::atomic<int> dispatches{0};
  std::atomic<int> gone{0};
  void WidgetNeedsDispatch(Widget&) override { ++dispatches; }
  void WidgetGone(Widget&) override { ++gone; }
};

// The emulator's captured output: "out FRAMES START COUNT HEX".
struct Out {
  long frames = 0;
  int start_code = -1;
  std::size_t count = 0;
  std::string hex;
};

Out ReadOut(EmulatorProcess& emu) {
  Out o;
  char hex[1100] = {};
  const std::string line = emu.Command("out");
  std::sscanf(line.c_str(), "out %ld %d %zu %1099s", &o.frames, &o.start_code, &o.count, hex);
  o.hex = hex;
  return o;
}

std::string State(EmulatorProcess& emu) {
  return emu.Command("state");
}

class UsbProWidgetTest : public ::testing::Test {
 protected:
  std::unique_ptr<Widget> Connect(EmulatorProcess& emu, LineKind lines = LineKind::kShared) {
    std::string error;
    auto w = Widget::Probe(emu.pty(), lines, kProbeTimeout, &error);
    EXPECT_NE(w, nullptr) << error;
    if (w) w->Start(&listener_);
    return w;
  }

  // Frame with channel n = `fill(n)`.
  template <typename F>
  static std::array<std::uint8_t, 512> Frame(F fill) {
    std::array<std::uint8_t, 512> f{};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(fill(i));
    return f;
  }

  CountingListener listener_;
};

TEST_F(UsbProWidgetTest, ProbeReadsSerialAndFirmwareVersion) {
  EmulatorProcess emu({"--serial", "12345678", "--firmware", "0x0144"});
  ASSERT_FALSE(emu.pty().empty());
  auto w = Connect(emu);
  ASSERT_TRUE(w);
  EXPECT_EQ(std::string(w->serial().begin(), w->serial().end()), "USBPRO0012345678");
  EXPECT_EQ(w->version(), 0x0144);
  EXPECT_EQ(emu.Command("stats"),
            "stats serial=1 params=1 set=0 dmx=0 receive=0 bad=0 short=0 flood=0");
}

TEST_F(UsbProWidgetTest, MuteDeviceIsNoWidget) {
  EmulatorProcess emu({"--mute"});
  std::string error;
  auto w = Widget::Probe(emu.pty(), LineKind::kShared, std::chrono::milliseconds(300), &error);
  EXPECT_EQ(w, nullptr);
  EXPECT_NE(error.find("no widget answered"), std::string::npos) << error;
}

TEST_F(UsbProWidgetTest, OnlyTerminalDevicesAreEverOpened) {
  EXPECT_FALSE(IsTerminalNode("/dev/null"));
  EXPECT_FALSE(IsTerminalNode("/tmp"));
  EXPECT_FALSE(IsTerminalNode("/nonexistent/tty"));
  EmulatorProcess emu;
  EXPECT_TRUE(IsTerminalNode(emu.pty()));
  if (::access("/dev/ttyS0", F_OK) == 0) {
    EXPECT_TRUE(IsTerminalNode("/dev/ttyS0"));
  }

  // A character device that is no terminal, named by mistake, is not even
  // opened: opening some devices acts on its own.
  usbpro_testing::TempDir dir;
  const std::string node = dir.path() + "/not-a-tty";
  if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, node.c_str(), IN_OPEN), 0);
  std::string error;
  EXPECT_EQ(Widget::Probe(node, LineKind::kShared, kProbeTimeout, &error), nullptr);
  EXPECT_NE(error.find("not a terminal device"), std::string::npos) << error;
  char buf[256];
  EXPECT_LT(::read(watch, buf, sizeof buf), 0) << "it was opened";
  ::close(watch);
}

TEST_F(UsbProWidgetTest, PcOutputReachesTheDmxOutputWithStartCodeZero) {
  EmulatorProcess emu;
  auto w = Connect(emu);
  ASSERT_TRUE(w);
  w->SetLinked(true);
  w->SetMode(2);
  const auto frame = Frame([](std::size_t i) { return (i * 3 + 1) & 0xFF; });
  w->SetOutput(frame.data());
  const std::string expected = HexOf(std::vector<unsigned char>(frame.begin(), frame.end()));
  Out out;
  ASSERT_TRUE(WaitUntil([&] {
    out = ReadOut(emu);
    return out.hex == expected;
  })) << out.hex.substr(0, 32);
  EXPECT_EQ(out.start_code, 0);
  EXPECT_EQ(out.count, 512u);
  // Each frame sent asks for the caller's next one.
  EXPECT_TRUE(WaitUntil([&] { return listener_.dispatches.load() >= 2; }));

  // Closing the link stops the output: the widget's line turns to input.
  w->SetLinked(false);
  EXPECT_TRUE(WaitUntil([&] { return State(emu).find("transmitting=0") != std::string::npos; }));
}

TEST_F(UsbProWidgetTest, NewLinkStartsInStandbyWithEmptyOutput) {
  EmulatorProcess emu;
  auto w = Connect(emu);
  ASSERT_TRUE(w);
  const auto frame = Frame([](std::size_t) { return 0xFF; });
  w->SetLinked(true);
  w->SetMode(2);
  w->SetOutput(frame.data());
  ASSERT_TRUE(WaitUntil([&] { return ReadOut(emu).hex.starts_with("ffff"); }));
  // A new link: Standby, and the old frame is not sent when output resumes.
  w->SetLinked(false);
  w->SetLinked(true);
  EXPECT_TRUE(WaitUntil([&] { return State(emu).find("transmitting=0") != std::string::npos; }));
  w->SetMode(2);
  EXPECT_TRUE(WaitUntil([&] { return ReadOut(emu).hex == std::string(1024, '0'); }));
}

struct InputCase {
  const char* name;
  const char* firmware;  // 0x01..: reports changes of state; 0x02..: full packets
};

class UsbProWidgetInputTest : public UsbProWidgetTest,
                              public ::testing::WithParamInterface<InputCase> {};

TEST_P(UsbProWidgetInputTest, DmxInputReachesThePcInMode4) {
  EmulatorProcess emu({"--firmware", GetParam().firmware});
  auto w = Connect(emu);
  ASSERT_TRUE(w);
  std::array<std::uint8_t, 512> in{};
  EXPECT_FALSE(w->CurrentInput(in.data()));  // no link yet
  w->SetLinked(true);
  w->SetMode(4);
  ASSERT_TRUE(WaitUntil([&] { return State(emu).find("listening=1") != std::string::npos; }));
  ASSERT_EQ(emu.Command("in 0a14ff"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return w->CurrentInput(in.data()) && in[2] == 0xFF; }));
  EXPECT_EQ(in[0], 0x0A);
  EXPECT_EQ(in[1], 0x14);
  EXPECT_EQ(in[3], 0x00);
  // The worker asks for a dispatch just after it publishes the input.
  EXPECT_TRUE(WaitUntil([&] { return listener_.dispatches.load() >= 1; }));

  // A change further up the frame, then garbage on the line between reports.
  std::string slots(2 * 300, '0');
  slots.replace(2 * 299, 2, "7f");  // channel 300
  ASSERT_EQ(emu.Command("garbage 01e7ff7e0559"), "ok");
  ASSERT_EQ(emu.Command("in 0a14ff" + slots.substr(6)), "ok");
  ASSERT_TRUE(WaitUntil([&] { return w->CurrentInput(in.data()) && in[299] == 0x7F; }));
  EXPECT_EQ(in[0], 0x0A);

  // A packet with another start code carries no levels.
  ASSERT_EQ(emu.Command("in-start 17 414243"), "ok");
  ASSERT_EQ(emu.Command("in 0a14ff" + slots.substr(6, 2 * 296) + "01"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return w->CurrentInput(in.data()) && in[299] == 0x01; }));
  EXPECT_EQ(in[0], 0x0A);
}

INSTANTIATE_TEST_SUITE_P(Reports, UsbProWidgetInputTest,
                         ::testing::Values(InputCase{"ChangesOfState", "0x0144"},
                                           InputCase{"FullPackets", "0x0204"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UsbProWidgetTest, SharedLineModeSixTransmitsAndNeverReportsItsOwnLine) {
  EmulatorProcess emu;
  auto w = Connect(emu, LineKind::kShared);
  ASSERT_TRUE(w);
  w->SetLinked(true);
  w->SetMode(6);
  const auto frame = Frame([](std::size_t i) { return i == 0 ? 0x55 : 0; });
  w->SetOutput(frame.data());
  ASSERT_TRUE(WaitUntil([&] { return ReadOut(emu).hex.starts_with("55"); }));
  ASSERT_EQ(emu.Command("in 99"), "ok");
  ASSERT_TRUE(State(emu).starts_with("state transmitting=1 listening=0 "));
  std::array<std::uint8_t, 512> in{};
  EXPECT_FALSE(w->CurrentInput(in.data()));
}

TEST_F(UsbProWidgetTest, SplitLinesMergeInputAndPcOutputInMode7) {
  EmulatorProcess emu({"--lines", "split"});
  auto w = Connect(emu, LineKind::kSplit);
  ASSERT_TRUE(w);
  w->SetLinked(true);
  w->SetMode(7);
  auto pc = Frame([](std::size_t) { return 0; });
  pc[0] = 100;
  pc[1] = 50;
  w->SetOutput(pc.data());
  ASSERT_EQ(emu.Command("in 0ac8"), "ok");  // 10, 200
  // Highest value per channel on the DMX output, and the input at the PC.
  ASSERT_TRUE(WaitUntil([&] { return ReadOut(emu).hex.starts_with("64c800"); }));
  std::array<std::uint8_t, 512> in{};
  ASSERT_TRUE(WaitUntil([&] { return w->CurrentInput(in.data()) && in[1] == 200; }));
  EXPECT_EQ(in[0], 10);

  // Mode 1: the library copies the input to the output; nothing to the PC.
  w->SetMode(1);
  ASSERT_EQ(emu.Command("in 0bc9"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return ReadOut(emu).hex.starts_with("0bc900"); }));
  EXPECT_FALSE(w->CurrentInput(in.data()));
}

TEST_F(UsbProWidgetTest, TransmitTimingReachesTheWidgetCoalescedAndStoreResends) {
  EmulatorProcess emu;
  auto w = Connect(emu);
  ASSERT_TRUE(w);
  // A bar dragged over many positions: one timing per position.
  for (std::uint16_t b = 17; b <= 257; b += 4) {
    TxConfigRequest r;
    r.break_steps = b;
    r.mab_steps = 23;
    w->SetTxConfig(r);
  }
  // 257 steps: round(258 / 2) = 129 units, clamped to 127; mark 2 units.
  ASSERT_TRUE(WaitUntil([&] { return emu.Command("params").starts_with("params 127 2 40 "); }));
  int sets = 0;
  std::sscanf(emu.Command("params").c_str(), "params %*d %*d %*d %d", &sets);
  EXPECT_LT(sets, 61);  // not one write per position into the widget's memory
  EXPECT_GE(sets, 1);

  w->StoreTxConfig();
  ASSERT_TRUE(WaitUntil([&] {
    int now = 0;
    std::sscanf(emu.Command("params").c_str(), "params %*d %*d %*d %d", &now);
    return now == sets + 1;
  }));

  // Channel count and start code shape the DMX packets.
  TxConfigRequest r;
  r.break_steps = 257;
  r.mab_steps = 23;
  r.channel_count = 24;
  r.start_byte = 0xCC;
  w->SetTxConfig(r);
  w->SetLinked(true);
  w->SetMode(2);
  ASSERT_TRUE(WaitUntil([&] {
    const Out o = ReadOut(emu);
    return o.count == 24 && o.start_code == 0xCC;
  }));
}

TEST_F(UsbProWidgetTest, UnpluggingStopsTheWorkerAndReportsGone) {
  auto emu = std::make_unique<EmulatorProcess>();
  auto w = Connect(*emu);
  ASSERT_TRUE(w);
  w->SetLinked(true);
  w->SetMode(2);
  emu->Terminate();
  ASSERT_TRUE(WaitUntil([&] { return w->gone(); }));
  EXPECT_EQ(listener_.gone.load(), 1);
  // The calling side keeps working on a gone widget without blocking.
  std::array<std::uint8_t, 512> f{};
  w->SetOutput(f.data());
  w->SetMode(4);
  EXPECT_FALSE(w->CurrentInput(f.data()));
  w->Shutdown();
}

}  // namespace
}  // namespace tarvex::usbpro
