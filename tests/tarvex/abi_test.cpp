// SPDX-License-Identifier: MIT
// The driver contract as the programs rely on it, through the exported C
// functions of libtarvex.so, with virtual devices stepped by hand.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvex.h"
#include "tarvex_sim.h"

namespace {

constexpr char kA[] = "TESTDEVICE00000A";
constexpr char kB[] = "TESTDEVICE00000B";
constexpr char kNone[] = "0000000000000000";

using Frame = std::array<unsigned char, TARVEX_FRAME_LEN>;
using List = std::array<unsigned char, TARVEX_LIST_BYTES>;

const unsigned char* S(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

std::string Slot(const List& list, int slot) {
  return std::string(reinterpret_cast<const char*>(list.data()) + slot * TARVEX_SERIAL_LEN,
                     TARVEX_SERIAL_LEN);
}

// What the notification procedures saw.
struct Seen {
  int interface_calls = 0;
  int input_calls = 0;
  std::vector<uint32_t> blocks;
  bool off_thread = false;
  std::thread::id caller;
} seen;

void CheckThread() {
  if (std::this_thread::get_id() != seen.caller) seen.off_thread = true;
}
void OnInterface() {
  CheckThread();
  ++seen.interface_calls;
}
void OnInput() {
  CheckThread();
  ++seen.input_calls;
}
void OnBlock(uint32_t block) {
  CheckThread();
  seen.blocks.push_back(block);
}

bool Readable(int timeout_ms = 0) {
  pollfd p{tarvex_notification_fd(), POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

Frame Output(const char* serial) {
  Frame f;
  EXPECT_EQ(tarvex_sim_get_output(serial, f.data()), 0);
  return f;
}

class AbiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvex_sim_set_clock(0);
    ASSERT_EQ(tarvex_sim_reset("TESTDEVICE00000A,TESTDEVICE00000B"), 0);
    ASSERT_FALSE(Readable());
    seen = Seen{};
    seen.caller = std::this_thread::get_id();
    RegisterInterfaceChangeNotification(&OnInterface);
    RegisterInputChangeNotification(&OnInput);
    RegisterInputChangeBlockNotification(&OnBlock);
  }
  void TearDown() override {
    EXPECT_FALSE(seen.off_thread) << "a procedure ran on another thread";
    tarvex_sim_reset(nullptr);
  }
  // One frame period with the program's frames exchanged before and after.
  static void Cycle() {
    tarvex_dispatch();
    tarvex_sim_step(1);
    tarvex_dispatch();
  }
};

TEST_F(AbiTest, ListsHaveThirtyTwoSlotsDevicesFirst) {
  List list;
  list.fill('x');
  ASSERT_EQ(GetAllConnectedInterfaces(list.data()), 0);
  EXPECT_EQ(Slot(list, 0), kA);
  EXPECT_EQ(Slot(list, 1), kB);
  for (int i = 2; i < TARVEX_LIST_SLOTS; ++i) EXPECT_EQ(Slot(list, i), kNone) << i;

  list.fill('x');
  GetAllOpenedInterfaces(list.data());
  for (int i = 0; i < TARVEX_LIST_SLOTS; ++i) EXPECT_EQ(Slot(list, i), kNone) << i;

  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kB), out.data(), in.data()), 0);
  GetAllOpenedInterfaces(list.data());
  EXPECT_EQ(Slot(list, 0), kB);
  EXPECT_EQ(Slot(list, 1), kNone);
  CloseAllLinks();
  GetAllOpenedInterfaces(list.data());
  EXPECT_EQ(Slot(list, 0), kNone);
}

TEST_F(AbiTest, OutputFrameReachesTheDmxOutputThroughDispatch) {
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  ASSERT_EQ(SetInterfaceMode(S(kA), 2), 0);
  out[0] = 10;
  out[511] = 255;
  // The library reads the frame only inside dispatch.
  tarvex_sim_step(1);
  EXPECT_EQ(Output(kA), Frame{});
  EXPECT_TRUE(Readable());
  Cycle();
  EXPECT_EQ(Output(kA), out);
  // Closing leaves the line to Standby: nothing is sent any more.
  CloseLink(S(kA));
  EXPECT_EQ(tarvex_sim_get_mode(kA), 0);
  EXPECT_EQ(Output(kA), Frame{});
}

// A program may hand over its output after every change (veltrane does, after
// each batch of datagrams): with no notification pending that dispatch only
// takes the output, which the next DMX frame sends.
TEST_F(AbiTest, OutputHandedOverBetweenNotificationsGoesOutWithTheNextFrame) {
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  ASSERT_EQ(SetInterfaceMode(S(kA), 6), 0);
  out[0] = 5;
  Cycle();
  Cycle();
  ASSERT_EQ(in, out);
  ASSERT_FALSE(Readable());
  const int input_calls = seen.input_calls;

  out[0] = 77;
  out[300] = 1;
  tarvex_dispatch();
  EXPECT_FALSE(Readable());
  EXPECT_EQ(seen.input_calls, input_calls);
  EXPECT_EQ(in[0], 5);  // input only when the library asks for a dispatch
  tarvex_sim_step(1);
  EXPECT_EQ(Output(kA), out);
  tarvex_dispatch();
  EXPECT_EQ(in, out);
  EXPECT_EQ(seen.input_calls, input_calls + 1);
}

// The library's clock sends from its own thread while the program changes and
// hands over its frame: every frame on the line is one whole frame of the
// program's (each frame here is one value throughout), and the last one
// handed over reaches the line.
TEST_F(AbiTest, TheLineCarriesWholeFramesWhileTheProgramHandsOverBetweenThem) {
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  ASSERT_EQ(SetInterfaceMode(S(kA), 2), 0);
  tarvex_sim_set_clock(1);
  std::set<unsigned char> shown;
  int torn = 0;
  for (int n = 1; shown.size() < 6 && n < 50'000'000; ++n) {
    out.fill(static_cast<unsigned char>(n % 250 + 1));
    tarvex_dispatch();
    if (n % 64 != 0) continue;
    const Frame line = Output(kA);
    if (std::any_of(line.begin(), line.end(), [&](unsigned char v) { return v != line[0]; })) {
      ++torn;
    }
    if (line[0] != 0) shown.insert(line[0]);
  }
  EXPECT_EQ(torn, 0);
  EXPECT_GE(shown.size(), 6u) << "the clock sent too few frames to judge";
  out.fill(251);
  tarvex_dispatch();
  for (int i = 0; i < 100 && Output(kA) != out; ++i) {
    if (Readable(2000)) tarvex_dispatch();
  }
  EXPECT_EQ(Output(kA), out);
  tarvex_sim_set_clock(0);
  CloseAllLinks();
}

TEST_F(AbiTest, LoopbackReturnsOutputToTheInputFrameWithNotificationsOnDispatch) {
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  SetInterfaceMode(S(kA), 6);
  for (int i = 0; i < TARVEX_FRAME_LEN; ++i) out[i] = static_cast<unsigned char>(i * 7);
  tarvex_dispatch();
  tarvex_sim_step(1);
  // Input waits for the program's next dispatch.
  EXPECT_EQ(in, Frame{});
  EXPECT_EQ(seen.input_calls, 0);
  ASSERT_TRUE(Readable());
  tarvex_dispatch();
  EXPECT_EQ(in, out);
  EXPECT_EQ(seen.input_calls, 1);
  EXPECT_EQ(seen.blocks, std::vector<uint32_t>{0});

  // Unchanged input: no further notification.
  Cycle();
  EXPECT_EQ(seen.input_calls, 1);
  CloseAllLinks();
}

TEST_F(AbiTest, BlockNumberIsTheLowestChanged64ChannelBlock) {
  const struct {
    std::vector<int> channels;  // 1-based
    uint32_t block;
  } cases[] = {
      {{1}, 0}, {{64}, 0}, {{65}, 1}, {{300, 100}, 1}, {{449}, 7}, {{512}, 7},
  };
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  SetInterfaceMode(S(kA), 6);
  unsigned char level = 0;
  for (const auto& c : cases) {
    ++level;
    for (int ch : c.channels) out[ch - 1] = level;
    seen.blocks.clear();
    Cycle();
    EXPECT_EQ(seen.blocks, std::vector<uint32_t>{c.block}) << "channel " << c.channels[0];
  }
  CloseAllLinks();
}

TEST_F(AbiTest, ModesRouteAsTheirTextsSay) {
  // PC output 100, 10; external DMX input 50, 200 on channels 1 and 2.
  const struct {
    int mode;
    std::array<unsigned char, 2> dmx_out;
    std::array<unsigned char, 2> pc_in;  // 7, 7: untouched
  } table[] = {
      {0, {0, 0}, {7, 7}},       {1, {50, 200}, {7, 7}},     {2, {100, 10}, {7, 7}},
      {3, {100, 200}, {7, 7}},   {4, {0, 0}, {50, 200}},     {5, {50, 200}, {50, 200}},
      {6, {100, 10}, {50, 200}}, {7, {100, 200}, {50, 200}},
  };
  const unsigned char external[] = {50, 200};
  for (const auto& row : table) {
    Frame out{}, in{};
    in.fill(7);
    out[0] = 100;
    out[1] = 10;
    ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
    ASSERT_EQ(tarvex_sim_set_input(kA, 1, external, 2), 0);
    SetInterfaceMode(S(kA), row.mode);
    Cycle();
    const Frame line = Output(kA);
    EXPECT_EQ(line[0], row.dmx_out[0]) << "mode " << row.mode;
    EXPECT_EQ(line[1], row.dmx_out[1]) << "mode " << row.mode;
    EXPECT_EQ(in[0], row.pc_in[0]) << "mode " << row.mode;
    EXPECT_EQ(in[1], row.pc_in[1]) << "mode " << row.mode;
    EXPECT_EQ(in[2], row.pc_in[0] == 7 ? 7 : 0) << "mode " << row.mode;
    CloseLink(S(kA));
  }
}

TEST_F(AbiTest, MergeModesWithLoopbackHoldTheHighestLevel) {
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  SetInterfaceMode(S(kA), 7);
  out[0] = 200;
  Cycle();
  out[0] = 20;  // the loopback still carries 200
  Cycle();
  EXPECT_EQ(Output(kA)[0], 200);
  EXPECT_EQ(in[0], 200);
  // Cutting the cable lets the lower level through.
  tarvex_sim_set_loopback(kA, 0);
  Cycle();
  Cycle();
  EXPECT_EQ(Output(kA)[0], 20);
  CloseAllLinks();
}

TEST_F(AbiTest, PlugAndUnplugRaiseTheInterfaceNotificationOnDispatch) {
  ASSERT_EQ(tarvex_sim_plug("TESTDEVICE00000C"), 0);
  EXPECT_EQ(seen.interface_calls, 0);
  ASSERT_TRUE(Readable());
  tarvex_dispatch();
  EXPECT_EQ(seen.interface_calls, 1);
  EXPECT_FALSE(Readable());

  List list;
  GetAllConnectedInterfaces(list.data());
  EXPECT_EQ(Slot(list, 2), "TESTDEVICE00000C");

  ASSERT_EQ(tarvex_sim_unplug(kA), 0);
  tarvex_dispatch();
  EXPECT_EQ(seen.interface_calls, 2);
  GetAllConnectedInterfaces(list.data());
  EXPECT_EQ(Slot(list, 0), kB);
  EXPECT_EQ(Slot(list, 1), "TESTDEVICE00000C");
  EXPECT_EQ(Slot(list, 2), kNone);

  EXPECT_EQ(tarvex_sim_plug(kB), TARVEX_SIM_REFUSED);  // already there
  EXPECT_EQ(tarvex_sim_plug("short"), TARVEX_SIM_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_sim_plug(kNone), TARVEX_SIM_BAD_ARGUMENT);
}

TEST_F(AbiTest, RemovalEndsTheLinkAndPluggingBackDoesNotRestoreIt) {
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  SetInterfaceMode(S(kA), 6);
  tarvex_sim_unplug(kA);
  tarvex_sim_plug(kA);
  tarvex_dispatch();
  List list;
  GetAllOpenedInterfaces(list.data());
  EXPECT_EQ(Slot(list, 0), kNone);
  EXPECT_EQ(tarvex_sim_get_mode(kA), 0);
  // The frames are no longer touched.
  out[0] = 1;
  tarvex_sim_set_input(kA, 1, out.data(), 1);
  Cycle();
  EXPECT_EQ(in, Frame{});
  EXPECT_EQ(seen.input_calls, 0);
  // And the device can be linked again.
  EXPECT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  CloseAllLinks();
}

std::vector<List> lists_seen;  // what each interface procedure call found connected

void RecordConnected() {
  ++seen.interface_calls;
  List list;
  GetAllConnectedInterfaces(list.data());
  lists_seen.push_back(list);
}

// A device pulled out and plugged back before the program's next dispatch:
// the program must still see it gone once, or a port bound to it would keep
// showing a link that the removal ended.
TEST_F(AbiTest, ARemovalIsAnnouncedEvenWhenTheDeviceIsBackBeforeTheDispatch) {
  lists_seen.clear();
  RegisterInterfaceChangeNotification(&RecordConnected);
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  SetInterfaceMode(S(kA), 6);
  tarvex_dispatch();
  ASSERT_EQ(tarvex_sim_unplug(kA), 0);
  ASSERT_EQ(tarvex_sim_plug(kA), 0);
  EXPECT_EQ(tarvex_sim_plug(kA), TARVEX_SIM_REFUSED);  // it counts as plugged already
  tarvex_dispatch();
  ASSERT_EQ(lists_seen.size(), 1u);
  EXPECT_EQ(Slot(lists_seen[0], 0), kB);
  EXPECT_EQ(Slot(lists_seen[0], 1), kNone);
  // The device comes back with a notification of its own.
  ASSERT_TRUE(Readable());
  tarvex_dispatch();
  ASSERT_EQ(lists_seen.size(), 2u);
  EXPECT_EQ(Slot(lists_seen[1], 0), kB);
  EXPECT_EQ(Slot(lists_seen[1], 1), kA);
  EXPECT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);

  // Out and in and out again before a dispatch: gone, announced once.
  tarvex_dispatch();
  lists_seen.clear();
  ASSERT_EQ(tarvex_sim_unplug(kA), 0);
  ASSERT_EQ(tarvex_sim_plug(kA), 0);
  ASSERT_EQ(tarvex_sim_unplug(kA), 0);
  tarvex_dispatch();
  tarvex_dispatch();
  ASSERT_EQ(lists_seen.size(), 1u);
  EXPECT_EQ(Slot(lists_seen[0], 0), kB);
  EXPECT_EQ(Slot(lists_seen[0], 1), kNone);
  EXPECT_FALSE(Readable());
  CloseAllLinks();
}

TEST_F(AbiTest, UnknownSerialsAndDevicesWithoutLinkAreHarmless) {
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  SetInterfaceMode(S(kA), 6);

  for (const char* text : {"0000No Interface", kNone, "ZZZZZZZZZZZZZZZZ"}) {
    SCOPED_TRACE(text);
    EXPECT_LT(CloseLink(S(text)), 0);
    EXPECT_LT(SetInterfaceMode(S(text), 2), 0);
    EXPECT_LT(OpenLink(S(text), out.data(), in.data()), 0);
    EXPECT_LT(SetInterfaceAdvTxConfig(S(text), 0, 1, 2, 3, 4, 512, 0), 0);
    EXPECT_LT(StoreInterfaceAdvTxConfig(S(text)), 0);
    EXPECT_EQ(GetDeviceVersion(S(text)), 0);
  }
  // kB is connected but has no link.
  EXPECT_LT(CloseLink(S(kB)), 0);
  EXPECT_LT(SetInterfaceMode(S(kB), 2), 0);
  EXPECT_EQ(tarvex_sim_get_mode(kB), 0);
  // Modes outside 0..7 are refused.
  EXPECT_LT(SetInterfaceMode(S(kA), 8), 0);
  EXPECT_LT(SetInterfaceMode(S(kA), -1), 0);
  // Null pointers are refused, not followed.
  EXPECT_LT(GetAllConnectedInterfaces(nullptr), 0);
  EXPECT_LT(GetAllOpenedInterfaces(nullptr), 0);
  EXPECT_LT(OpenLink(nullptr, out.data(), in.data()), 0);
  EXPECT_LT(OpenLink(S(kB), nullptr, in.data()), 0);
  EXPECT_LT(OpenLink(S(kB), out.data(), nullptr), 0);
  EXPECT_LT(CloseLink(nullptr), 0);
  EXPECT_LT(SetInterfaceMode(nullptr, 1), 0);
  EXPECT_EQ(GetDeviceVersion(nullptr), 0);

  // The linked device did not notice any of it.
  EXPECT_EQ(tarvex_sim_get_mode(kA), 6);
  List list;
  GetAllOpenedInterfaces(list.data());
  EXPECT_EQ(Slot(list, 0), kA);
  EXPECT_EQ(Slot(list, 1), kNone);
  CloseAllLinks();
}

TEST_F(AbiTest, SecondOpenLinkIsRefusedAndTheFirstLinkStays) {
  Frame out1{}, in1{}, out2{}, in2{};
  ASSERT_EQ(OpenLink(S(kA), out1.data(), in1.data()), 0);
  SetInterfaceMode(S(kA), 6);
  EXPECT_LT(OpenLink(S(kA), out2.data(), in2.data()), 0);
  EXPECT_EQ(tarvex_sim_get_mode(kA), 6);
  out1[0] = 11;
  out2[0] = 22;
  Cycle();
  EXPECT_EQ(Output(kA)[0], 11);
  EXPECT_EQ(in1[0], 11);
  EXPECT_EQ(in2, Frame{});
  CloseAllLinks();
}

TEST_F(AbiTest, LinksMayShareFrames) {
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  ASSERT_EQ(OpenLink(S(kB), out.data(), in.data()), 0);
  SetInterfaceMode(S(kA), 2);
  SetInterfaceMode(S(kB), 2);
  out.fill(33);
  Cycle();
  EXPECT_EQ(Output(kA), out);
  EXPECT_EQ(Output(kB), out);
  CloseAllLinks();
}

TEST_F(AbiTest, NewLinkStartsInStandbyAndClosedLinksLeaveFramesAlone) {
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  EXPECT_EQ(tarvex_sim_get_mode(kA), 0);
  SetInterfaceMode(S(kA), 4);
  const unsigned char level = 77;
  tarvex_sim_set_input(kA, 10, &level, 1);
  Cycle();
  EXPECT_EQ(in[9], 77);
  CloseLink(S(kA));
  const unsigned char other = 78;
  tarvex_sim_set_input(kA, 10, &other, 1);
  Cycle();
  EXPECT_EQ(in[9], 77);
  EXPECT_EQ(seen.input_calls, 1);
  // Reopened, it is in Standby again until a mode is set.
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  EXPECT_EQ(tarvex_sim_get_mode(kA), 0);
  Cycle();
  EXPECT_EQ(in[9], 77);
  SetInterfaceMode(S(kA), 4);
  Cycle();
  EXPECT_EQ(in[9], 78);
  CloseAllLinks();
}

TEST_F(AbiTest, InputRoutingRestartsWithTheWholeFrame) {
  // Port frames outlive device changes: a device that comes back must write
  // its input again even though its own input did not change.
  Frame out{}, in{};
  const unsigned char level = 90;
  tarvex_sim_set_input(kA, 1, &level, 1);
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  SetInterfaceMode(S(kA), 4);
  Cycle();
  EXPECT_EQ(in[0], 90);
  in[0] = 5;  // another device wrote this frame meanwhile
  SetInterfaceMode(S(kA), 0);
  SetInterfaceMode(S(kA), 4);
  Cycle();
  EXPECT_EQ(in[0], 90);
  EXPECT_EQ(seen.input_calls, 2);
  CloseAllLinks();
}

TEST_F(AbiTest, VersionAndTransmitTimingAreKeptPerDevice) {
  EXPECT_EQ(GetDeviceVersion(S(kA)), 0x0104);
  ASSERT_EQ(tarvex_sim_set_version(kB, 0x020A), 0);
  EXPECT_EQ(GetDeviceVersion(S(kB)), 0x020A);

  tarvex_sim_timing t;
  ASSERT_EQ(tarvex_sim_get_timing(kA, &t), 0);
  EXPECT_EQ(t.set_count, 0);
  EXPECT_EQ(t.stored, 0);
  EXPECT_EQ(t.break_time, 17);
  EXPECT_EQ(t.channel_count, 512);

  ASSERT_EQ(SetInterfaceAdvTxConfig(S(kA), 3, 65535, 13, 1, 2, 600, -1), 0);
  ASSERT_EQ(tarvex_sim_get_timing(kA, &t), 0);
  EXPECT_EQ(t.control, 3);
  EXPECT_EQ(t.break_time, 65535);
  EXPECT_EQ(t.mab_time, 13);
  EXPECT_EQ(t.interbyte_time, 1);
  EXPECT_EQ(t.interframe_time, 2);
  EXPECT_EQ(t.channel_count, 600);
  EXPECT_EQ(t.start_byte, -1);
  EXPECT_EQ(t.set_count, 1);
  EXPECT_EQ(t.stored, 0);

  ASSERT_EQ(StoreInterfaceAdvTxConfig(S(kA)), 0);
  SetInterfaceAdvTxConfig(S(kA), 0, 17, 13, 0, 0, 512, 0);
  ASSERT_EQ(tarvex_sim_get_timing(kA, &t), 0);
  EXPECT_EQ(t.stored, 1);
  EXPECT_EQ(t.stored_break_time, 65535);
  EXPECT_EQ(t.stored_start_byte, -1);
  EXPECT_EQ(t.break_time, 17);
  EXPECT_EQ(t.set_count, 2);
  // The other device is untouched.
  ASSERT_EQ(tarvex_sim_get_timing(kB, &t), 0);
  EXPECT_EQ(t.set_count, 0);
}

TEST_F(AbiTest, UnregisteringStopsTheNotifications) {
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  SetInterfaceMode(S(kA), 6);
  UnregisterInputChangeNotification();  // the block one too
  UnregisterInterfaceChangeNotification();
  out[0] = 1;
  Cycle();
  tarvex_sim_unplug(kB);
  tarvex_dispatch();
  EXPECT_EQ(in[0], 1);  // the frame is still filled
  EXPECT_EQ(seen.input_calls, 0);
  EXPECT_TRUE(seen.blocks.empty());
  EXPECT_EQ(seen.interface_calls, 0);
  CloseAllLinks();
}

void ReentrantInterfaceProc() {
  ++seen.interface_calls;
  List list;
  GetAllConnectedInterfaces(list.data());
  CloseLink(S(kA));
  tarvex_dispatch();  // nested: does nothing
  UnregisterInputChangeNotification();
}

TEST_F(AbiTest, ProceduresMayCallBackIntoTheLibrary) {
  RegisterInterfaceChangeNotification(&ReentrantInterfaceProc);
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  SetInterfaceMode(S(kA), 6);
  out[0] = 9;
  tarvex_dispatch();
  tarvex_sim_step(1);
  tarvex_sim_unplug(kB);
  // One dispatch: the interface procedure runs first, closes the link and
  // unregisters the input procedures, which are then not called.
  tarvex_dispatch();
  EXPECT_EQ(seen.interface_calls, 1);
  EXPECT_EQ(in[0], 9);  // copied before the procedures ran
  EXPECT_EQ(seen.input_calls, 0);
  List list;
  GetAllOpenedInterfaces(list.data());
  EXPECT_EQ(Slot(list, 0), kNone);
}

TEST_F(AbiTest, TheClockRefreshesLinkedDevicesAtTheFrameRate) {
  EXPECT_GT(tarvex_sim_frame_period_us(), 22000);  // about 44 frames a second
  EXPECT_LT(tarvex_sim_frame_period_us(), 23000);
  Frame out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  SetInterfaceMode(S(kA), 6);
  tarvex_sim_set_clock(1);
  // The program keeps writing while the library's clock runs.
  for (int round = 1; round <= 3; ++round) {
    out.fill(static_cast<unsigned char>(round));
    for (int i = 0; i < 100 && in != out; ++i) {
      if (Readable(2000)) tarvex_dispatch();
    }
    EXPECT_EQ(in, out) << "round " << round;
  }
  tarvex_sim_set_clock(0);
  CloseAllLinks();
}

}  // namespace
