// SPDX-License-Identifier: MIT
// A widget through the driver contract itself (libtarvex.so), as a program
// sees it: found through TARVEX_SERIAL_DEVICES, listed by its serial, linked,
// DMX both ways with notifications on the calling thread, transmit timing and
// version, unplugged and plugged in again under another terminal.
//
// One scenario in one test: the library reads its environment once per
// process.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tarvex.h"
#include "tests/tarvex/usbpro/emulator_process.h"

namespace {

using usbpro_testing::EmulatorProcess;
using usbpro_testing::TempDir;
using usbpro_testing::WaitUntil;

constexpr char kSerial[] = "USBPRO0024681357";
constexpr char kNone[] = "0000000000000000";

using List = std::array<unsigned char, TARVEX_LIST_BYTES>;

const unsigned char* S(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

std::string Slot(const List& list, int slot) {
  return std::string(reinterpret_cast<const char*>(list.data()) + slot * TARVEX_SERIAL_LEN,
                     TARVEX_SERIAL_LEN);
}

int interface_calls = 0;
int input_calls = 0;
bool off_thread = false;
std::thread::id caller;
void OnInterface() {
  off_thread |= std::this_thread::get_id() != caller;
  ++interface_calls;
}
void OnInput() {
  off_thread |= std::this_thread::get_id() != caller;
  ++input_calls;
}

// The program's event loop, one turn.
void Turn() {
  pollfd p{tarvex_notification_fd(), POLLIN, 0};
  if (::poll(&p, 1, 2) == 1) tarvex_dispatch();
}

List Connected() {
  List l{};
  GetAllConnectedInterfaces(l.data());
  return l;
}

TEST(UsbProDriverContract, WidgetFromPlugToUnplugAndBack) {
  TempDir dir;
  const std::string link = dir.path() + "/dmx-widget";
  ::setenv("TARVEX_SERIAL_DEVICES", (link + "@split").c_str(), 1);
  ::setenv("TARVEX_USB_DISCOVERY", "0", 1);
  ::unsetenv("TARVEX_VIRTUAL_DEVICES");
  caller = std::this_thread::get_id();

  auto widget = std::make_unique<EmulatorProcess>(std::vector<std::string>{
      "--serial", "24681357", "--firmware", "0x0145", "--lines", "split", "--link", link});
  ASSERT_FALSE(widget->pty().empty());

  // Present when the library loads: listed from the first call.
  List list = Connected();
  EXPECT_EQ(Slot(list, 0), kSerial);
  for (int i = 1; i < TARVEX_LIST_SLOTS; ++i) EXPECT_EQ(Slot(list, i), kNone);
  EXPECT_EQ(GetDeviceVersion(S(kSerial)), 0x0145);
  RegisterInterfaceChangeNotification(OnInterface);
  RegisterInputChangeNotification(OnInput);

  alignas(64) std::array<unsigned char, 512> out{};
  alignas(64) std::array<unsigned char, 512> in{};
  ASSERT_EQ(OpenLink(S(kSerial), out.data(), in.data()), 0);
  ASSERT_EQ(SetInterfaceMode(S(kSerial), 6), 0);
  out[0] = 11;
  out[1] = 22;
  out[511] = 200;
  ASSERT_TRUE(WaitUntil(
      [&] { return widget->Command("out").find(" 0 512 0b16") != std::string::npos; }, Turn));
  EXPECT_TRUE(widget->Command("out").ends_with("c8"));

  ASSERT_EQ(widget->Command("in 010203"), "ok");
  ASSERT_TRUE(WaitUntil([&] { return in[0] == 1 && in[1] == 2 && in[2] == 3; }, Turn));
  EXPECT_GE(input_calls, 1);

  // Timing: break 40 steps (218 us) is 21 units of 10.67 us, mark 23 steps
  // (16 us) 2 units; a frame of 24 channels with an interframe time of 1280
  // steps (27.3 ms) lasts 28.7 ms: 34 frames a second.
  ASSERT_EQ(SetInterfaceAdvTxConfig(S(kSerial), 2, 40, 23, 0, 1280, 24, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return widget->Command("params") == "params 21 2 34 1"; }));
  ASSERT_EQ(StoreInterfaceAdvTxConfig(S(kSerial)), 0);
  ASSERT_TRUE(WaitUntil([&] { return widget->Command("params") == "params 21 2 34 2"; }));

  // Unplugged: gone from both lists, the program is told on its own thread,
  // and calls naming the device do nothing.
  const int before = interface_calls;
  const std::string first_pty = widget->pty();
  EmulatorProcess second({"--serial", "24681357", "--lines", "split"});
  widget->Terminate();
  ASSERT_TRUE(
      WaitUntil([&] { return Slot(Connected(), 0) == kNone && interface_calls > before; }, Turn));
  List opened{};
  GetAllOpenedInterfaces(opened.data());
  EXPECT_EQ(Slot(opened, 0), kNone);
  EXPECT_LT(SetInterfaceMode(S(kSerial), 2), 0);
  EXPECT_LT(CloseLink(S(kSerial)), 0);
  EXPECT_EQ(GetDeviceVersion(S(kSerial)), 0);

  // Plugged in again under another terminal: the same serial, a new link.
  ASSERT_NE(second.pty(), first_pty);
  const std::string tmp = link + ".new";
  std::filesystem::create_symlink(second.pty(), tmp);
  std::filesystem::rename(tmp, link);
  const int unplugged = interface_calls;
  ASSERT_TRUE(WaitUntil(
      [&] { return Slot(Connected(), 0) == kSerial && interface_calls > unplugged; }, Turn));
  ASSERT_EQ(OpenLink(S(kSerial), out.data(), in.data()), 0);
  ASSERT_EQ(SetInterfaceMode(S(kSerial), 2), 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return second.Command("out").find(" 0 512 0b16") != std::string::npos; }, Turn));

  CloseAllLinks();
  UnregisterInputChangeNotification();
  UnregisterInterfaceChangeNotification();
  EXPECT_FALSE(off_thread);
  // The library keeps rescanning the name: it must not lead to the terminal
  // once the emulator frees it, as that soon serves another test's widget.
  std::filesystem::remove(link);
}

}  // namespace
