// SPDX-License-Identifier: MIT
// The widget backend behind the library's device registry, against emulated
// widgets on pseudo-terminals: listing, links, DMX both ways, unplug and
// replug, and the ports it must leave alone.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tarvex/usbpro/backend_fixture.h"

namespace tarvex::usbpro {
namespace {

using usbpro_testing::EmulatorProcess;
using usbpro_testing::HexOf;
using usbpro_testing::WaitUntil;

constexpr char kSerialA[] = "USBPRO0012345678";

using UsbProBackendTest = UsbProBackendFixture;

TEST_F(UsbProBackendTest, WidgetIsListedBySerialAndCarriesDmxBothWays) {
  const std::string link = dir_.path() + "/widget";
  EmulatorProcess& emu = Emulator({"--serial", "12345678", "--link", link});
  ASSERT_FALSE(emu.pty().empty());
  Start(Options({{link, LineKind::kShared}}));
  ASSERT_EQ(Connected(), std::vector<std::string>{kSerialA});
  EXPECT_EQ(registry_.Version(S(kSerialA)), 0x0144);

  std::array<unsigned char, 32 * 16> list{};
  registry_.GetConnected(list.data());
  EXPECT_EQ(std::string(list.begin(), list.begin() + 16), kSerialA);
  EXPECT_EQ(std::string(list.begin() + 16, list.begin() + 32), "0000000000000000");

  alignas(64) std::array<std::uint8_t, 512> out{};
  alignas(64) std::array<std::uint8_t, 512> in{};
  ASSERT_EQ(registry_.OpenLink(S(kSerialA), out.data(), in.data()), kDone);
  ASSERT_EQ(registry_.SetMode(S(kSerialA), 2), kDone);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(255 - i % 256);
  const std::string expected = HexOf(std::vector<unsigned char>(out.begin(), out.end()));
  // The frame is taken inside Dispatch only, at the widget's frame rate.
  ASSERT_TRUE(WaitUntil([&] { return emu.Command("out").ends_with(expected); }, [&] { Pump(); }));
  out[0] = 7;
  ASSERT_TRUE(WaitUntil([&] { return emu.Command("out").find(" 0 512 07fe") != std::string::npos; },
                        [&] { Pump(); }));

  ASSERT_EQ(registry_.SetMode(S(kSerialA), 4), kDone);
  ASSERT_EQ(emu.Command("in 2a00ff"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return in[0] == 0x2A && in[2] == 0xFF; }, [&] { Pump(); }));
  EXPECT_GE(input_calls.load(), 1);
  EXPECT_EQ(interface_calls.load(), 0);
}

TEST_F(UsbProBackendTest, UnplugEndsTheLinkAndReplugUnderANewPathKeepsTheSerial) {
  const std::string link = dir_.path() + "/widget";
  EmulatorProcess& first = Emulator({"--serial", "12345678", "--link", link});
  // The second widget is plugged in already, on another terminal, but nothing
  // leads to it yet: it takes the first one's place later.
  EmulatorProcess& second = Emulator({"--serial", "12345678"});
  const std::string first_pty = first.pty();
  ASSERT_NE(first_pty, second.pty());
  Start(Options({{link, LineKind::kShared}}));
  ASSERT_EQ(Connected(), std::vector<std::string>{kSerialA});

  alignas(64) std::array<std::uint8_t, 512> out{};
  alignas(64) std::array<std::uint8_t, 512> in{};
  ASSERT_EQ(registry_.OpenLink(S(kSerialA), out.data(), in.data()), kDone);
  ASSERT_EQ(registry_.SetMode(S(kSerialA), 2), kDone);

  // Unplugged: the device leaves the list, its link ends, the program hears.
  first.Terminate();
  ASSERT_TRUE(WaitUntil([&] { return Connected().empty() && interface_calls.load() >= 1; },
                        [&] { Pump(); }));
  std::array<unsigned char, 32 * 16> list{};
  registry_.GetOpened(list.data());
  EXPECT_EQ(std::string(list.begin(), list.begin() + 16), "0000000000000000");
  EXPECT_TRUE(backend_->OpenPaths().empty());
  EXPECT_EQ(registry_.SetMode(S(kSerialA), 2), kUnknownDevice);  // no stale handle

  // Replugged elsewhere: same serial, a new link works.
  const int before = interface_calls.load();
  Relink(link, second.pty());
  ASSERT_TRUE(WaitUntil(
      [&] { return Connected() == std::vector<std::string>{kSerialA} && interface_calls > before; },
      [&] { Pump(); }));
  ASSERT_EQ(registry_.OpenLink(S(kSerialA), out.data(), in.data()), kDone);
  ASSERT_EQ(registry_.SetMode(S(kSerialA), 2), kDone);
  out[0] = 0x42;
  ASSERT_TRUE(
      WaitUntil([&] { return second.Command("out").find(" 0 512 42") != std::string::npos; },
                [&] { Pump(); }));
}

TEST_F(UsbProBackendTest, PortsNotNamedAreNeverOpened) {
  const std::string link = dir_.path() + "/widget";
  EmulatorProcess& named = Emulator({"--serial", "1", "--link", link});
  EmulatorProcess& other = Emulator({"--serial", "2"});
  ASSERT_FALSE(other.pty().empty());
  // Any open of the other terminal, by anyone, shows up here.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, other.pty().c_str(), IN_OPEN), 0);

  UsbProOptions options = Options({{link, LineKind::kShared}});
  options.udev = true;  // this machine's own tty devices are enumerated and left alone too
  Start(std::move(options));
  ASSERT_EQ(Connected(), std::vector<std::string>{"USBPRO0000000001"});
  // Several rescans of the named paths, a hang-up and a new probe.
  named.Terminate();
  ASSERT_TRUE(WaitUntil([&] { return Connected().empty(); }, [&] { Pump(); }));
  Emulator({"--serial", "3", "--link", link});
  ASSERT_TRUE(WaitUntil([&] { return Connected() == std::vector<std::string>{"USBPRO0000000003"}; },
                        [&] { Pump(); }));

  char buf[4096];
  EXPECT_LT(::read(watch, buf, sizeof buf), 0) << "the other terminal was opened";
  ::close(watch);
  EXPECT_EQ(other.Command("stats"),
            "stats serial=0 params=0 set=0 dmx=0 receive=0 bad=0 short=0 flood=0");
}

TEST_F(UsbProBackendTest, NamedPortWithoutAWidgetIsAskedOnceAndNotListed) {
  const std::string link = dir_.path() + "/modem";
  EmulatorProcess& mute = Emulator({"--mute", "--link", link});
  Start(Options({{link, LineKind::kShared}}, std::chrono::milliseconds(300)));
  EXPECT_TRUE(Connected().empty());
  const std::string asked = mute.Command("stats");
  EXPECT_TRUE(asked.starts_with("stats serial=2 ")) << asked;  // asked, and once more
  // Rescans come and go (a widget elsewhere is found meanwhile); the silent
  // port is not asked again while its path leads to the same device.
  const std::string widget_link = dir_.path() + "/late-widget";
  UsbProOptions options = Options({{link, LineKind::kShared}, {widget_link, LineKind::kShared}});
  backend_->Stop();
  backend_ = std::make_unique<UsbProBackend>(std::move(options));
  backend_->Start(registry_);
  const std::string after_start = mute.Command("stats");
  Emulator({"--serial", "5", "--link", widget_link});
  ASSERT_TRUE(WaitUntil([&] { return Connected() == std::vector<std::string>{"USBPRO0000000005"}; },
                        [&] { Pump(); }));
  EXPECT_EQ(mute.Command("stats"), after_start);
}

TEST_F(UsbProBackendTest, SecondWidgetWithTheSameSerialIsLeftAlone) {
  const std::string a = dir_.path() + "/a";
  const std::string b = dir_.path() + "/b";
  Emulator({"--serial", "99999999", "--link", a});
  Emulator({"--serial", "99999999", "--link", b});
  Start(Options({{a, LineKind::kShared}, {b, LineKind::kShared}}));
  EXPECT_EQ(Connected(), std::vector<std::string>{"USBPRO0099999999"});
  EXPECT_EQ(backend_->OpenPaths().size(), 1u);
}

TEST_F(UsbProBackendTest, TwoPathsToOneWidgetProbeItOnce) {
  const std::string link = dir_.path() + "/by-id-widget";
  EmulatorProcess& emu = Emulator({"--serial", "77", "--link", link});
  Start(Options({{link, LineKind::kShared}, {emu.pty(), LineKind::kShared}}));
  EXPECT_EQ(Connected(), std::vector<std::string>{"USBPRO0000000077"});
  EXPECT_EQ(backend_->OpenPaths().size(), 1u);
  EXPECT_TRUE(emu.Command("stats").starts_with("stats serial=1 params=1 "));
}

}  // namespace
}  // namespace tarvex::usbpro
