// SPDX-License-Identifier: MIT
// The test tool against the driver library's virtual devices, driven through
// the library's in-process control interface. The library's clock is stopped:
// frames pass only when a test steps them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <array>
#include <memory>

#include "ifprobe/probe_form.h"
#include "ifprobe/probe_window.h"
#include "ports/driver_library.h"
#include "tarvex/include/tarvex_sim.h"

namespace veltrane::ifprobe {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the probe form, and then the whole Qt window, against simulated devices and compares what
// the simulator received with what the form's state or the widgets asked for. The first fixture
// fills the form's state and calls the handlers directly; the second clicks widgets and lets the
// event loop bring the notifications in. The simulator is addressed without a handle, so both
// fixtures reset it and stop its clock before the form or window exists and reads the device list.
// A frame then needs a dispatch, one clock step and a second delivery, in that order.
constexpr const char* kA = "VTXA000000000001";
constexpr const char* kB = "VTXB000000000002";
constexpr int kModePcOutToDmxOut = 2;
constexpr int kModeDmxInToPcIn = 4;

QApplication& App() {
  // Static because QApplication keeps references to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "ifprobe";
  static char* argv[] = {name, nullptr};
  // Qt picks its platform inside the QApplication constructor, so the variable has to be set
  // before it. A platform already named in the environment wins.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Left for the process's end: destroying it among other statics crashes.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

std::array<unsigned char, 512> Output(const char* serial) {
  // Zeroed first, so that after a failed read, which is reported without ending the test, the
  // caller compares zeros and not stray bytes.
  std::array<unsigned char, 512> levels{};
  EXPECT_EQ(tarvex_sim_get_output(serial, levels.data()), TARVEX_SIM_OK);
  return levels;
}

tarvex_sim_timing Timing(const char* serial) {
  tarvex_sim_timing timing{};
  EXPECT_EQ(tarvex_sim_get_timing(serial, &timing), TARVEX_SIM_OK);
  return timing;
}

class VirtualDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede FormCreate, which already lists these two devices without a button being
    // pressed.
    ASSERT_EQ(tarvex_sim_reset("VTXA000000000001,VTXB000000000002"), TARVEX_SIM_OK);
    ASSERT_EQ(tarvex_sim_set_clock(0), TARVEX_SIM_OK);
    form_.FormCreate();
  }
  void TearDown() override { form_.FormDestroy(); }

  // The library takes the output frames and hands over input inside its
  // dispatch; one frame period passes in between.
  void Frame() {
    driver_.Dispatch();
    // A fatal assertion leaves just this helper; the test body goes on after the failure is
    // recorded.
    ASSERT_EQ(tarvex_sim_step(1), TARVEX_SIM_OK);
    driver_.Dispatch();
  }
  void Open(int connected_line) {
    form_.state().connected.selected = connected_line;
    form_.Button8Click();
  }
  void SetMode(int opened_line, int mode) {
    form_.state().opened.selected = opened_line;
    form_.state().mode_index = mode;
    form_.ModeBoxChange();
  }

  struct : ProbeView {
    std::string message;
    void ShowMessage(const std::string& text) override { message = text; }
  } view_;
  ports::TarvexLibrary driver_;
  // Declared last because its initializer takes driver_ and view_: members are built in
  // declaration order and destroyed in reverse.
  ProbeForm form_{driver_, view_};
};

TEST_F(VirtualDevicesTest, OpenCloseAndCloseAllChangeTheOpenedList) {
  EXPECT_THAT(form_.state().connected.items, ElementsAre(kA, kB));
  EXPECT_THAT(form_.state().opened.items, IsEmpty());
  Open(1);
  EXPECT_THAT(form_.state().opened.items, ElementsAre(kB));
  // The second device was opened first, yet the list comes out as kA, kB: it follows the order of
  // the connected devices, not the order of opening.
  Open(0);
  EXPECT_THAT(form_.state().opened.items, ElementsAre(kA, kB));

  form_.state().opened.selected = 0;
  form_.Button4Click();
  EXPECT_THAT(form_.state().opened.items, ElementsAre(kB));
  // With row 0 closed, kB moves up from row 1 and the selection stays on a valid row.
  EXPECT_EQ(form_.state().opened.selected, 0);

  Open(0);
  form_.Button5Click();
  EXPECT_THAT(form_.state().opened.items, IsEmpty());
  EXPECT_EQ(form_.state().opened.selected, -1);
}

TEST_F(VirtualDevicesTest, PlugAndUnplugRefreshBothLists) {
  Open(0);
  ASSERT_EQ(tarvex_sim_unplug(kA), TARVEX_SIM_OK);
  // The unplug reaches the form during dispatch; until then its lists still hold the old devices.
  driver_.Dispatch();
  EXPECT_THAT(form_.state().connected.items, ElementsAre(kB));
  EXPECT_THAT(form_.state().opened.items, IsEmpty());

  ASSERT_EQ(tarvex_sim_plug("VTXC000000000003"), TARVEX_SIM_OK);
  driver_.Dispatch();
  EXPECT_THAT(form_.state().connected.items, ElementsAre(kB, "VTXC000000000003"));
  EXPECT_EQ(form_.state().connected.selected, 0);
}

TEST_F(VirtualDevicesTest, TwoOpenDevicesSendTheSameOutputFrame) {
  Open(0);
  Open(1);
  SetMode(0, kModePcOutToDmxOut);
  SetMode(1, kModePcOutToDmxOut);
  // Bar positions run opposite to levels: level = 255 - position. Position 239 gives 0x10 for the
  // whole frame, and the single bar is moved afterwards so that its level replaces the common one.
  form_.state().all_position = 255 - 0x10;
  form_.ScrollBarAChange();
  form_.state().channel_positions[7] = 255 - 0xC8;
  // The handler counts channels from 1 while the arrays count from 0, so channel 8 is index 7. Its
  // position 55 gives level 200, which is 0xC8.
  form_.ScrollBarChange(8);
  Frame();

  std::array<unsigned char, 512> expected;
  expected.fill(0x10);
  expected[7] = 0xC8;
  EXPECT_EQ(Output(kA), expected);
  EXPECT_EQ(Output(kB), expected);
}

TEST_F(VirtualDevicesTest, TwoOpenDevicesWriteIntoTheSameInputFrame) {
  Open(0);
  Open(1);
  SetMode(0, kModeDmxInToPcIn);
  SetMode(1, kModeDmxInToPcIn);
  Frame();  // both inputs are seen once (all zero)
  const unsigned char from_a[] = {0x11, 0x12};
  const unsigned char from_b[] = {0x22, 0x23};

  ASSERT_EQ(tarvex_sim_set_input(kA, 1, from_a, 2), TARVEX_SIM_OK);
  Frame();
  EXPECT_EQ(form_.ProbeInFrame()[0], 0x11);
  EXPECT_EQ(form_.ProbeInFrame()[1], 0x12);

  // Channel 1 of either device lands in byte 0 of the one shared frame. A's input stays unchanged
  // during this step, so B's two bytes replace A's.
  ASSERT_EQ(tarvex_sim_set_input(kB, 1, from_b, 2), TARVEX_SIM_OK);
  Frame();
  EXPECT_EQ(form_.ProbeInFrame()[0], 0x22);
  EXPECT_EQ(form_.ProbeInFrame()[1], 0x23);
}

TEST_F(VirtualDevicesTest, ModeReachesOnlyTheSelectedOpenedDevice) {
  form_.state().mode_index = 6;
  form_.ModeBoxChange();  // nothing opened: not sent, now or later
  Open(0);
  Open(1);
  EXPECT_EQ(tarvex_sim_get_mode(kA), 0);
  EXPECT_EQ(tarvex_sim_get_mode(kB), 0);
  SetMode(1, 5);
  EXPECT_EQ(tarvex_sim_get_mode(kA), 0);
  EXPECT_EQ(tarvex_sim_get_mode(kB), 5);
}

TEST_F(VirtualDevicesTest, TimingReachesOnlyTheSelectedOpenedDeviceWithItsEightArguments) {
  Open(0);
  Open(1);
  form_.state().opened.selected = 1;
  form_.state().interbyte_enabled = true;
  form_.state().interframe_enabled = true;
  // Order is break, mark, interbyte, interframe; 65535 is the largest 16-bit value. Filling the
  // state sends nothing: the handler below makes the single call that set_count counts.
  form_.state().timing_positions = {499, 7, 65535, 3};
  form_.state().start_byte_text = "$CC";
  form_.state().channel_count_text = "-4";
  form_.TxChannelcountEChange();

  const tarvex_sim_timing b = Timing(kB);
  EXPECT_EQ(b.set_count, 1);
  // The interbyte switch contributes 1 and the interframe switch 2, so both together give 3.
  EXPECT_EQ(b.control, 3);
  EXPECT_EQ(b.break_time, 499);
  EXPECT_EQ(b.mab_time, 7);
  EXPECT_EQ(b.interbyte_time, 65535);
  EXPECT_EQ(b.interframe_time, 3);
  // The negative count arrives as typed, without being clamped to a channel range.
  EXPECT_EQ(b.channel_count, -4);
  EXPECT_EQ(b.start_byte, 0xCC);
  EXPECT_EQ(b.stored, 0);
  EXPECT_EQ(Timing(kA).set_count, 0);

  form_.StoreBClick();
  EXPECT_EQ(Timing(kB).stored, 1);
  EXPECT_EQ(Timing(kB).stored_break_time, 499);
  EXPECT_EQ(Timing(kA).stored, 0);
}

TEST_F(VirtualDevicesTest, VersionOfTheSelectedConnectedDevice) {
  // The high byte 0x01 is shown as 1 and the low byte 0x0A as two hex digits, hence v1.0A.
  ASSERT_EQ(tarvex_sim_set_version(kB, 0x010A), TARVEX_SIM_OK);
  form_.state().connected.selected = 1;
  form_.Button3Click();
  EXPECT_EQ(view_.message, "v1.0A");
}

// The window over the real library: notifications come through the library's
// descriptor and the window's socket notifier.
class VirtualWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_EQ(tarvex_sim_reset(kA), TARVEX_SIM_OK);
    ASSERT_EQ(tarvex_sim_set_clock(0), TARVEX_SIM_OK);
    window_ = std::make_unique<ProbeWindow>(driver_);
    list_ = window_->findChild<QListWidget*>("ListBox");
    scan_ = window_->findChild<QToolButton*>("ScanButton");
    ASSERT_NE(list_, nullptr);
    ASSERT_NE(scan_, nullptr);
  }

  // Steps one frame period and lets the window's event loop take the
  // notifications (bounded: the descriptor is readable at once or never).
  void FrameThroughTheEventLoop() {
    driver_.Dispatch();  // the library takes the output frame
    ASSERT_EQ(tarvex_sim_step(1), TARVEX_SIM_OK);
    pollfd fd{driver_.NotificationFd(), POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 2000), 1);
    // One pass handles what is pending and returns without waiting; further passes pick up events
    // that the earlier ones posted.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }
  void SetInput(unsigned char channel_32_level) {
    const unsigned char levels[] = {channel_32_level};
    ASSERT_EQ(tarvex_sim_set_input(kA, 32, levels, 1), TARVEX_SIM_OK);
    FrameThroughTheEventLoop();
  }

  ports::TarvexLibrary driver_;
  // Declared after driver_, so the window is destroyed while the driver it uses still exists.
  std::unique_ptr<ProbeWindow> window_;
  QListWidget* list_ = nullptr;
  QToolButton* scan_ = nullptr;
};

TEST_F(VirtualWindowTest, InputRefreshesTheListOnlyWhileScanIsDown) {
  QTest::mouseClick(window_->findChild<QPushButton*>("Button8"), Qt::LeftButton);
  window_->form().state().opened.selected = 0;
  window_->form().state().mode_index = kModeDmxInToPcIn;
  window_->form().ModeBoxChange();

  SetInput(0x80);
  EXPECT_EQ(window_->form().ProbeInFrame()[31], 0x80);
  EXPECT_EQ(window_->findChild<QLabel*>("BlockL")->text(), "0");  // channels 1-64
  // Calling the timeout directly keeps the test independent of real time.
  window_->ScanTimerTimeout();
  EXPECT_EQ(list_->item(31)->text(), "01F: 00");  // Scan is up: frozen

  QTest::mouseClick(scan_, Qt::LeftButton);
  EXPECT_EQ(list_->item(31)->text(), "01F: 80");  // at once on pressing Scan

  SetInput(0x7F);
  // With Scan down, the notification alone does not redraw the list; the next timeout does.
  EXPECT_EQ(list_->item(31)->text(), "01F: 80");
  window_->ScanTimerTimeout();
  EXPECT_EQ(list_->item(31)->text(), "01F: 7F");

  QTest::mouseClick(scan_, Qt::LeftButton);
  SetInput(0x01);
  window_->ScanTimerTimeout();
  EXPECT_EQ(list_->item(31)->text(), "01F: 7F");
  window_.reset();
  EXPECT_EQ(tarvex_sim_get_mode(kA), 0);  // the link was closed
}

}  // namespace
}  // namespace veltrane::ifprobe
