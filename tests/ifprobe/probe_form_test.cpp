// SPDX-License-Identifier: MIT
#include "ifprobe/probe_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ifprobe/fake_probe_driver.h"

namespace veltrane::ifprobe {
namespace {

using testing::AdvTxCall;
using ::testing::ElementsAre;
using testing::FakeProbeDriver;
using ::testing::IsEmpty;
using testing::RecordingView;

// These tests act as the window: they put into the form's state what a widget would hold, call the
// handler the widget would call, and then look at the state, the driver's records and the view.
// Create has to come before handlers that need a device, because it fills the slots, runs the
// start-up and empties the call log. Devices are opened through the form itself, so the opened
// list comes from the same refresh a user would cause. Input runs the other way: a test writes
// into the form's frame through the driver and calls the registered callback.
constexpr const char* kA = "VTXA000000000001";
constexpr const char* kB = "VTXB000000000002";
constexpr const char* kEmpty = "0000000000000000";

class ProbeFormTest : public ::testing::Test {
 protected:
  // The slots are set before FormCreate, which lists them. The log is emptied last, so a test sees
  // only the calls it causes itself.
  void Create(std::vector<std::string> connected) {
    driver_.connected_slots = std::move(connected);
    form_.FormCreate();
    driver_.log.clear();
  }
  // Opens the line selected in the connected list, which after Create is the first one if there is
  // a device.
  void OpenSelected() { form_.Button8Click(); }
  // The user selects line `line` of the opened list.
  void SelectOpened(int line) { form_.state().opened.selected = line; }
  // The text is stored before the handler runs, as with a real edit; the handler may then replace
  // it.
  void SetChannelCount(const std::string& text) {
    form_.state().channel_count_text = text;
    form_.TxChannelcountEChange();
  }

  FakeProbeDriver driver_;
  RecordingView view_;
  // Declared after the driver and the view it is given, so it is built after them and destroyed
  // before them.
  ProbeForm form_{driver_, view_};
};

TEST_F(ProbeFormTest, StartUpRegistersListsAndFillsTheInputList) {
  driver_.connected_slots = {kA, kB};
  // Called directly, since Create would empty the log that is checked next.
  form_.FormCreate();
  // With the callbacks registered before the first listing, a change that comes during the listing
  // is still reported.
  EXPECT_THAT(driver_.log, ElementsAre("RegisterInterfaceChangeNotification",
                                       "RegisterInputChangeBlockNotification",
                                       "GetAllConnectedInterfaces", "GetAllOpenedInterfaces"));
  const auto& s = form_.state();
  EXPECT_THAT(s.connected.items, ElementsAre(kA, kB));
  EXPECT_EQ(s.connected.selected, 0);
  EXPECT_THAT(s.opened.items, IsEmpty());
  // -1 means that no line is selected.
  EXPECT_EQ(s.opened.selected, -1);
  ASSERT_EQ(s.input_lines.size(), 512u);
  EXPECT_EQ(s.input_lines.front(), "000: 00");
  EXPECT_EQ(s.input_lines.back(), "1FF: 00");
  EXPECT_EQ(s.mode_index, -1);
  EXPECT_FALSE(form_.InputChanged());
  // Nothing goes to a device at start.
  EXPECT_THAT(driver_.adv_tx, IsEmpty());
}

TEST_F(ProbeFormTest, ListingExaminesEverySlotAndSkipsEmptyOnes) {
  std::vector<std::string> slots(32, kEmpty);
  slots[3] = kA;
  slots[31] = kB;
  Create(slots);
  EXPECT_THAT(form_.state().connected.items, ElementsAre(kA, kB));
  EXPECT_EQ(form_.state().connected.selected, 0);
}

TEST_F(ProbeFormTest, WithNoDeviceOpenCloseAndVersionDoNothing) {
  Create({});
  form_.Button8Click();
  form_.Button4Click();
  form_.Button3Click();
  form_.StoreBClick();
  // Without a selected line the handlers return before they reach the library, so not even a call
  // name is logged.
  EXPECT_THAT(driver_.log, IsEmpty());
  EXPECT_THAT(view_.messages, IsEmpty());
}

TEST_F(ProbeFormTest, OpenCloseAndCloseAllRefreshTheOpenedList) {
  Create({kA, kB});
  OpenSelected();
  form_.state().connected.selected = 1;
  OpenSelected();
  EXPECT_THAT(form_.state().opened.items, ElementsAre(kA, kB));
  // The refresh selects the first line again, although kB was opened last.
  EXPECT_EQ(form_.state().opened.selected, 0);
  // The link works on the form's own frames, not on copies, so later changes to them need no new
  // OpenLink.
  EXPECT_EQ(driver_.last_out, &form_.ProbeOutFrame());
  EXPECT_EQ(driver_.last_in, &form_.ProbeInFrame());

  SelectOpened(1);
  form_.Button4Click();
  EXPECT_THAT(form_.state().opened.items, ElementsAre(kA));
  EXPECT_THAT(driver_.log, ::testing::Contains(std::string("CloseLink ") + kB));

  form_.Button5Click();
  EXPECT_THAT(form_.state().opened.items, IsEmpty());
  EXPECT_EQ(form_.state().opened.selected, -1);
}

TEST_F(ProbeFormTest, InterfaceChangeRefreshesBothListsAndSelectsTheFirst) {
  Create({kA});
  driver_.connected_slots = {kB, kA};
  driver_.interface_proc();
  EXPECT_THAT(driver_.log, ElementsAre("GetAllConnectedInterfaces", "GetAllOpenedInterfaces"));
  EXPECT_THAT(form_.state().connected.items, ElementsAre(kB, kA));
  EXPECT_EQ(form_.state().connected.selected, 0);
}

TEST_F(ProbeFormTest, VersionOfTheSelectedConnectedDevice) {
  Create({kA, kB});
  // The high byte is shown in decimal and the low byte as two hex digits: 0x01 and 0x0A give
  // v1.0A.
  driver_.versions[kB] = 0x010A;
  form_.state().connected.selected = 1;
  form_.Button3Click();
  EXPECT_THAT(view_.messages, ElementsAre("v1.0A"));
}

TEST_F(ProbeFormTest, ModeWithNoOpenedDeviceIsNotSentNowNorWhenALinkOpens) {
  Create({kA});
  // This choice is dropped and not kept for later: after the open nothing is sent, and the next
  // choice sends only its own 2.
  form_.state().mode_index = 5;
  form_.ModeBoxChange();
  OpenSelected();
  EXPECT_THAT(driver_.modes, IsEmpty());

  form_.state().mode_index = 2;
  form_.ModeBoxChange();
  EXPECT_THAT(driver_.modes, ElementsAre(std::make_pair(std::string(kA), 2)));
}

TEST_F(ProbeFormTest, AllChannelsBarThenOneChannelBar) {
  Create({});
  form_.state().all_position = 0;  // top
  const int dispatches = driver_.dispatches;
  form_.ScrollBarAChange();
  EXPECT_EQ(driver_.dispatches, dispatches + 1);  // the new level is handed over at once
  for (int ch = 0; ch < 512; ++ch) ASSERT_EQ(form_.ProbeOutFrame()[ch], 255) << ch;
  EXPECT_EQ(form_.state().all_label, "FF");
  // The eight channel bars and their labels stay where they were.
  EXPECT_EQ(form_.state().channel_positions[2], 255);
  EXPECT_EQ(form_.state().channel_labels[2], "00");

  // Bars count from the top, so position 255 - 42 = 213 stands for level 42, hex 2A.
  form_.state().channel_positions[2] = 255 - 0x2A;
  // The argument counts channels from 1, while the state and the frame count from 0: bar 3 is
  // index 2.
  form_.ScrollBarChange(3);
  EXPECT_EQ(driver_.dispatches, dispatches + 2);
  EXPECT_EQ(form_.state().channel_labels[2], "2A");
  EXPECT_EQ(form_.ProbeOutFrame()[2], 0x2A);
  // The neighbours keep the 255 from the all-channels bar, so one bar writes one channel only.
  EXPECT_EQ(form_.ProbeOutFrame()[1], 255);
  EXPECT_EQ(form_.ProbeOutFrame()[3], 255);
  EXPECT_EQ(form_.state().all_label, "FF");
}

// The library writes ProbeInFrame itself; the fake gets its address from OpenLink.
TEST_F(ProbeFormTest, InputListRefreshesOnlyWhileScanIsDown) {
  Create({kA});
  OpenSelected();
  dmx::DmxFrame& in = *driver_.last_in;
  const int refreshes = view_.input_refreshes;

  in[31] = 128;
  // The callback carries only a number, which becomes the block text. The changed level is read
  // from the frame later, when the list is refreshed.
  driver_.block_proc(7);
  EXPECT_EQ(form_.state().block_text, "7");
  EXPECT_TRUE(form_.InputChanged());
  form_.ScanPass();  // the button is up: the list stays frozen
  EXPECT_EQ(form_.state().input_lines[31], "01F: 00");
  EXPECT_EQ(view_.input_refreshes, refreshes);

  // Pressing Scan after the change refreshes at once.
  form_.state().scan_down = true;
  form_.ScanButtonClick();
  EXPECT_EQ(form_.state().input_lines[31], "01F: 80");
  EXPECT_EQ(view_.input_refreshes, refreshes + 1);
  EXPECT_FALSE(form_.InputChanged());

  // Idle input: passes redraw nothing.
  form_.ScanPass();
  // The refresh cleared the changed mark, so further passes find nothing to do until the next
  // callback.
  form_.ScanPass();
  EXPECT_EQ(view_.input_refreshes, refreshes + 1);

  in[511] = 0xFE;
  driver_.block_proc(255);
  form_.ScanPass();
  EXPECT_EQ(form_.state().input_lines[511], "1FF: FE");
  EXPECT_EQ(form_.state().block_text, "255");
  EXPECT_EQ(view_.input_refreshes, refreshes + 2);
}

TEST_F(ProbeFormTest, CloseRequestReleasesScanAndDestroyClosesThenUnregisters) {
  Create({kA});
  OpenSelected();
  form_.state().scan_down = true;
  form_.ScanButtonClick();
  EXPECT_TRUE(form_.FormCloseQuery());
  EXPECT_FALSE(form_.state().scan_down);

  // Emptied so that the comparison below covers the calls of FormDestroy alone.
  driver_.log.clear();
  form_.FormDestroy();
  // Links are closed while the callbacks are still registered. The listing in between is the
  // refresh of the opened list that follows a close.
  EXPECT_THAT(driver_.log, ElementsAre("CloseAllLinks", "GetAllOpenedInterfaces",
                                       "UnregisterInterfaceChangeNotification",
                                       "UnregisterInputChangeNotification"));
}

// --- Advanced transmit timing ---

TEST_F(ProbeFormTest, BarMoveUpdatesItsLabelAndSendsTheWholeSet) {
  Create({kA});
  OpenSelected();
  // The label shows (499 + 1) x 5.333 = 2666.5, rounded to the even 2666, while the library gets
  // the bare position 499.
  form_.state().timing_positions[0] = 499;
  form_.BreaktimeBarChange();
  form_.state().timing_positions[2] = 0;
  form_.InterbytetimeBarChange();
  EXPECT_EQ(form_.state().timing_labels[0], "499 (2666us)");
  EXPECT_EQ(form_.state().timing_labels[2], "0 (1us)");
  // Each move sends all values, so the second call repeats the break of 499. The interbyte bar
  // already stood at 0, which makes the two calls equal; 13, 512 and 0 are the untouched mark,
  // channel count and start byte.
  EXPECT_THAT(driver_.adv_tx, ElementsAre(AdvTxCall{kA, 0, 499, 13, 0, 0, 512, 0},
                                          AdvTxCall{kA, 0, 499, 13, 0, 0, 512, 0}));
}

TEST_F(ProbeFormTest, EveryControlUpdatesItsDisplayWithNoOpenedDevice) {
  Create({kA});
  // The largest 16-bit position: 65536 x 21.333 = 1398079.488, shown as 1398079.
  form_.state().timing_positions[3] = 65535;
  form_.InterframetimeBarChange();
  EXPECT_EQ(form_.state().timing_labels[3], "65535 (1398079us)");
  form_.state().interbyte_enabled = true;
  form_.InterbytetimeEnClick();
  SetChannelCount("");
  EXPECT_EQ(form_.state().channel_count_text, "512");
  form_.StoreBClick();
  EXPECT_THAT(driver_.adv_tx, IsEmpty());
  EXPECT_THAT(driver_.stores, IsEmpty());
}

TEST_F(ProbeFormTest, CheckBoxesGiveTheControlByte) {
  Create({kA});
  OpenSelected();
  form_.state().interframe_enabled = true;
  form_.InterframetimeEnClick();
  form_.state().interbyte_enabled = true;
  form_.InterbytetimeEnClick();
  ASSERT_EQ(driver_.adv_tx.size(), 2u);
  // Interframe is bit value 2 and interbyte is 1. The first box stays checked, so the second call
  // carries 2 + 1 = 3.
  EXPECT_EQ(driver_.adv_tx[0].control, 2);
  EXPECT_EQ(driver_.adv_tx[1].control, 3);
}

TEST_F(ProbeFormTest, TypingOneThenTwoSendsTwice) {
  Create({kA});
  OpenSelected();
  // The handler runs on every change of the text, so the half-typed 1 goes out before 12 does.
  SetChannelCount("1");
  SetChannelCount("12");
  ASSERT_EQ(driver_.adv_tx.size(), 2u);
  EXPECT_EQ(driver_.adv_tx[0].channel_count, 1);
  EXPECT_EQ(driver_.adv_tx[1].channel_count, 12);
}

TEST_F(ProbeFormTest, ChannelCountThatIsNoNumberBecomes512AndSends) {
  // In turn: no text, a letter after the digit, a hex sign without digits, and a number beyond 32
  // bits.
  for (const char* text : {"", "5x", "$", "99999999999"}) {
    SCOPED_TRACE(text);
    // One form serves the whole loop, so the records are emptied on each turn. Opening kA again
    // adds no second line, because the fake lists a serial once.
    driver_.adv_tx.clear();
    view_.channel_count_shown = 0;
    Create({kA});
    OpenSelected();
    SetChannelCount(text);
    EXPECT_EQ(form_.state().channel_count_text, "512");
    EXPECT_EQ(view_.channel_count_shown, 1);
    ASSERT_EQ(driver_.adv_tx.size(), 1u);
    EXPECT_EQ(driver_.adv_tx[0].channel_count, 512);
    EXPECT_THAT(view_.errors, IsEmpty());
  }
}

TEST_F(ProbeFormTest, NumbersGoToTheLibraryAsTyped) {
  Create({kA});
  OpenSelected();
  // Hexadecimal 400 is 1024. It passes unchanged although it is above 512, as does the negative
  // start byte.
  SetChannelCount("$400");
  form_.state().start_byte_text = "  -7";
  form_.TxStartbyteEExit();
  ASSERT_EQ(driver_.adv_tx.size(), 2u);
  EXPECT_EQ(driver_.adv_tx[1], (AdvTxCall{kA, 0, 17, 13, 0, 0, 1024, -7}));
  // A text that can be read is left as typed, leading blanks included.
  EXPECT_EQ(form_.state().start_byte_text, "  -7");
}

TEST_F(ProbeFormTest, StartByteThatIsNoNumberReturnsToZeroAndSendsNothing) {
  Create({kA});
  OpenSelected();
  form_.state().start_byte_text = "0x";
  form_.TxStartbyteEExit();
  EXPECT_EQ(form_.state().start_byte_text, "0");
  EXPECT_EQ(view_.start_byte_shown, 1);
  // Unlike a bad channel count, which is replaced by 512 and sent, a bad start byte is only reset
  // to 0.
  EXPECT_THAT(driver_.adv_tx, IsEmpty());
}

// The start byte is only checked when its edit loses the focus; a bar moved
// while it holds a half-typed text meets the bad number.
TEST_F(ProbeFormTest, ApplyWithABadNumberShowsAnErrorAndSendsNothing) {
  Create({kA});
  OpenSelected();
  form_.state().start_byte_text = "1q";
  form_.state().timing_positions[1] = 20;
  form_.MarktimeBarChange();
  // The label follows the bar even though the send fails: 21 x 0.666 = 13.986, shown as 14.
  EXPECT_EQ(form_.state().timing_labels[1], "20 (14us)");
  EXPECT_THAT(driver_.adv_tx, IsEmpty());
  ASSERT_EQ(view_.errors.size(), 1u);
  EXPECT_THAT(view_.errors[0], ::testing::HasSubstr("\"1q\" is not a whole number"));
}

TEST_F(ProbeFormTest, TimingAndStoreReachOnlyTheSelectedOpenedDevice) {
  Create({kA, kB});
  OpenSelected();
  form_.state().connected.selected = 1;
  OpenSelected();
  SelectOpened(1);
  form_.state().interframe_enabled = true;
  form_.InterframetimeEnClick();
  form_.StoreBClick();
  EXPECT_THAT(driver_.adv_tx, ElementsAre(AdvTxCall{kB, 2, 17, 13, 0, 0, 512, 0}));
  EXPECT_THAT(driver_.stores, ElementsAre(kB));

  // No line selected: nobody to send to.
  SelectOpened(-1);
  form_.InterframetimeEnClick();
  form_.StoreBClick();
  // Both handlers ran once more, so a count still at 1 shows that neither call reached the
  // library.
  EXPECT_EQ(driver_.adv_tx.size(), 1u);
  EXPECT_EQ(driver_.stores.size(), 1u);
}

}  // namespace
}  // namespace veltrane::ifprobe
