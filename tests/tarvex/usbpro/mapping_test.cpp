// SPDX-License-Identifier: MIT
// Serial text, modes and transmit timing of a widget, as tables.
#include "tarvex/usbpro/mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::usbpro {
namespace {

// Compares serial text, mode plans and transmit plans with tables of expected values. The table
// tests walk their rows, call the mapping function and check the result field by field with EXPECT
// macros, so one wrong row is reported and the others still run. Text copies the whole character
// range of a serial, so a comparison covers its length as well as its characters.
std::string Text(const InterfaceSerialText& s) {
  return std::string(s.begin(), s.end());
}

// The reply comes least significant byte first, so the text reads it backwards: 78 56 34 12
// becomes 12345678. The eight characters "USBPRO00" and eight hex digits make sixteen.
TEST(UsbProSerial, SixteenCharactersNoneZero) {
  struct Case {
    WidgetSerialBytes reply;
    const char* text;
  };
  const Case cases[] = {
      {{0x78, 0x56, 0x34, 0x12}, "USBPRO0012345678"},
      {{0x01, 0x00, 0x00, 0x00}, "USBPRO0000000001"},
      {{0x00, 0x00, 0x00, 0x00}, "USBPRO0000000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "USBPRO00FFFFFFFF"},  // never programmed
      {{0x9A, 0x00, 0x00, 0xB0}, "USBPRO00B000009A"},  // not BCD: shown as hex
  };
  for (const Case& c : cases) {
    const InterfaceSerialText s = MakeInterfaceSerial(c.reply);
    EXPECT_EQ(Text(s), c.text);
    for (char ch : s) EXPECT_NE(ch, '\0');
    // The prefix keeps even an all-zero reply from turning into a serial of sixteen zeros.
    EXPECT_NE(Text(s), "0000000000000000");
  }
}

// On shared lines a plan either sends or receives, so receive is true only where the output is
// kNone. Split lines can do both: mode 6 sends the program's frame and delivers input as well.
// Input is delivered only where it is received, but modes 1 and 3 on split lines receive it for
// the output alone.
TEST(UsbProModes, EveryModeOnBothKindsOfWidget) {
  using O = OutputSource;
  struct Row {
    int mode;
    ModePlan shared;
    ModePlan split;
  };
  // clang-format off
  //                 output      receive deliver
  const Row rows[] = {
      {0, {O::kNone, true, false}, {O::kNone, false, false}},
      {1, {O::kNone, true, false}, {O::kInput, true, false}},
      {2, {O::kPc, false, false}, {O::kPc, false, false}},
      {3, {O::kPc, false, false}, {O::kMergeHtp, true, false}},
      {4, {O::kNone, true, true}, {O::kNone, true, true}},
      {5, {O::kNone, true, true}, {O::kInput, true, true}},
      {6, {O::kPc, false, false}, {O::kPc, true, true}},
      {7, {O::kPc, false, false}, {O::kMergeHtp, true, true}},
  };
  // clang-format on
  for (const Row& r : rows) {
    const ModePlan sh = PlanMode(r.mode, LineKind::kShared);
    EXPECT_EQ(sh.output, r.shared.output) << "shared, mode " << r.mode;
    EXPECT_EQ(sh.receive, r.shared.receive) << "shared, mode " << r.mode;
    EXPECT_EQ(sh.deliver_input, r.shared.deliver_input) << "shared, mode " << r.mode;
    const ModePlan sp = PlanMode(r.mode, LineKind::kSplit);
    EXPECT_EQ(sp.output, r.split.output) << "split, mode " << r.mode;
    EXPECT_EQ(sp.receive, r.split.receive) << "split, mode " << r.mode;
    EXPECT_EQ(sp.deliver_input, r.split.deliver_input) << "split, mode " << r.mode;
  }
}

// Break and mark come out in units of 10.67 us: the shortest break, 96 us, is 9 units, and a mark
// of 16 us is 1.5 units, rounded to 2. The rate is whole frames a second, rounded down and held
// between 1 and 40. A period of 50.01 ms gives 19.996, so 19 frames, and the planned period is
// then 1000000 / 19 = 52631 us.
TEST(UsbProTiming, RawStepsToWhatTheWidgetCanDo) {
  struct Row {
    const char* what;
    // In the first number, the control value, 1 enables the interbyte time and 2 the interframe
    // time; a time that is not enabled has no effect, however large.
    TxConfigRequest in;
    std::uint8_t break_units, mab_units, rate;
    std::uint16_t channels;
    std::uint8_t start_code;
    std::uint32_t period_us;
  };
  // control, break, mark, interbyte, interframe, channels, start byte
  // clang-format off
  const Row rows[] = {
      {"the test tool's initial values", {0, 17, 13, 0, 0, 512, 0}, 9, 1, 40, 512, 0, 25000},
      {"shortest break is 96 us", {0, 0, 0, 0, 0, 512, 0}, 9, 1, 40, 512, 0, 25000},
      {"break rounds to 10.67 us units", {0, 40, 13, 0, 0, 512, 0}, 21, 1, 40, 512, 0, 25000},
      {"longest break is 127 units", {0, 65535, 13, 0, 0, 512, 0}, 127, 1, 40, 512, 0, 25000},
      {"mark of 16 us rounds to 2 units", {0, 17, 23, 0, 0, 512, 0}, 9, 2, 40, 512, 0, 25000},
      {"longest mark is 127 units", {0, 17, 65535, 0, 0, 512, 0}, 9, 127, 40, 512, 0, 25000},
      {"interframe ignored unless enabled", {0, 17, 13, 0, 65535, 512, 0}, 9, 1, 40, 512, 0,
       25000},
      {"interframe 1.4 s: one frame a second", {2, 17, 13, 0, 65535, 512, 0}, 9, 1, 1, 512, 0,
       1000000},
      {"period of 49.99 ms: 20 frames", {2, 17, 13, 0, 1279, 512, 0}, 9, 1, 20, 512, 0, 50000},
      {"period of 50.01 ms: 19 frames", {2, 17, 13, 0, 1280, 512, 0}, 9, 1, 19, 512, 0, 52631},
      {"interbyte lengthens the frame", {1, 17, 13, 65535, 0, 512, 0}, 9, 1, 1, 512, 0, 1000000},
      {"interbyte ignored unless enabled", {2, 17, 13, 65535, 0, 512, 0}, 9, 1, 40, 512, 0,
       25000},
      {"24 channels", {0, 17, 13, 0, 0, 24, 0}, 9, 1, 40, 24, 0, 25000},
      {"fewer than 24 channels send 24", {0, 17, 13, 0, 0, 1, 0}, 9, 1, 40, 24, 0, 25000},
      {"negative channel count sends 24", {0, 17, 13, 0, 0, -5, 0}, 9, 1, 40, 24, 0, 25000},
      {"more than 512 channels send 512", {0, 17, 13, 0, 0, 600, 0}, 9, 1, 40, 512, 0, 25000},
      {"start byte 0xCC", {0, 17, 13, 0, 0, 512, 0xCC}, 9, 1, 40, 512, 0xCC, 25000},
      {"start byte 256 keeps the previous", {0, 17, 13, 0, 0, 512, 256}, 9, 1, 40, 512, 0x17,
       25000},
      {"start byte -1 keeps the previous", {0, 17, 13, 0, 0, 512, -1}, 9, 1, 40, 512, 0x17,
       25000},
  };
  // clang-format on
  for (const Row& r : rows) {
    // 0x17 stands for the previous start code. It differs from the start codes requested in the
    // rows, so a result of 0x17 can only mean that an out-of-range request, 256 or -1, kept the
    // old one.
    const TxPlan p = PlanTxConfig(r.in, 0x17);
    EXPECT_EQ(p.widget.break_time, r.break_units) << r.what;
    EXPECT_EQ(p.widget.mab_time, r.mab_units) << r.what;
    EXPECT_EQ(p.widget.rate, r.rate) << r.what;
    EXPECT_EQ(p.channels, r.channels) << r.what;
    EXPECT_EQ(p.start_code, r.start_code) << r.what;
    EXPECT_EQ(p.frame_period_us, r.period_us) << r.what;
  }
}

// The frame period follows from the widget's rate: 10 frames a second give 1000000 / 10 = 100000
// us. Channels and start code are fixed at 512 and 0.
TEST(UsbProTiming, DefaultPlanFollowsTheWidget) {
  WidgetParameters w;
  w.firmware = 0x0144;
  w.break_time = 20;
  w.mab_time = 4;
  w.rate = 10;
  const TxPlan p = DefaultTxPlan(w);
  EXPECT_EQ(p.channels, 512);
  EXPECT_EQ(p.start_code, 0);
  EXPECT_EQ(p.frame_period_us, 100000u);
  w.rate = 0;  // some firmware reports 0 for "as fast as it can"
  // A rate of 0 cannot be divided by, so it is planned as 40 frames a second: 1000000 / 40 = 25000
  // us.
  EXPECT_EQ(DefaultTxPlan(w).frame_period_us, 25000u);
  EXPECT_EQ(DeviceVersion(w), 0x0144);
}

}  // namespace
}  // namespace tarvex::usbpro
