// SPDX-License-Identifier: MIT
// The Qt window over a recording driver, on the offscreen platform: places,
// captions, tab order, and that user events reach the handlers.
#include "ifprobe/probe_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <memory>

#include "tests/ifprobe/fake_probe_driver.h"

namespace veltrane::ifprobe {
namespace {

using testing::AdvTxCall;
using ::testing::ElementsAre;
using testing::FakeProbeDriver;

// Checks the window's layout, texts, focus order and event wiring with a fake driver that records
// the calls it gets. The fixture gives the fake two devices, builds the window on it, and finds
// widgets by object name, so those names are part of what the tests depend on. User actions go in
// through simulated clicks and keys or widget setters; results are read back from widgets, from
// the form's frames and from the driver's records. Input travels the other way: a test writes into
// the frame the fake remembers and calls the registered block procedure.
constexpr const char* kA = "VTXA000000000001";
constexpr const char* kB = "VTXB000000000002";

QApplication& App() {
  // QApplication refers to argc and argv during its whole life, so locals on the stack would not
  // last long enough.
  static int argc = 1;
  static char name[] = "ifprobe";
  static char* argv[] = {name, nullptr};
  // Takes effect only before the application object is constructed; a platform chosen by the
  // caller's environment is kept.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Left for the process's end: destroying it among other statics crashes.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Message boxes are recorded instead of shown.
class TestWindow : public ProbeWindow {
 public:
  using ProbeWindow::ProbeWindow;
  // Kept apart so that a test can tell an ordinary message, such as a version, from an error.
  std::vector<std::string> messages, errors;
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowError(const std::string& text) override { errors.push_back(text); }
};

class ProbeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    // Filled before the window is built, because its list of connected devices is already
    // populated, with the first one selected, when a test starts.
    driver_.connected_slots = {kA, kB};
    window_ = std::make_unique<TestWindow>(driver_);
  }
  template <typename T>
  T* Get(const char* name) {
    T* widget = window_->findChild<T*>(name);
    // Reports a missing name or a wrong widget type but does not stop the test, so a caller that
    // uses the pointer depends on the name being right.
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  void Click(const char* button) {
    // Looking for the common base class finds push buttons and the Scan tool button alike.
    QTest::mouseClick(Get<QAbstractButton>(button), Qt::LeftButton);
  }

  // Must outlive the window, whose destruction still calls the driver; the reverse order of member
  // destruction ensures that.
  FakeProbeDriver driver_;
  std::unique_ptr<TestWindow> window_;
};

// One row of the layout tables. Their loops read rect differently: in full for fixed controls,
// just the top-left corner for labels that grow, and y plus width for right-aligned labels. A null
// caption skips the text check.
struct Place {
  const char* name;
  QRect rect;  // inside the window, or inside GroupBox1 for its controls
  const char* caption;
};

TEST_F(ProbeWindowTest, EveryControlAtItsPlaceWithItsCaption) {
  EXPECT_EQ(window_->windowTitle(), "TDMXInterface Komponent Test");
  EXPECT_EQ(window_->size(), QSize(382, 659));
  // Equal minimum and maximum sizes mean the user cannot resize the window, which the fixed
  // coordinates below rely on.
  EXPECT_EQ(window_->minimumSize(), window_->maximumSize());
  EXPECT_EQ(window_->font().pixelSize(), 11);

  const Place places[] = {
      {"Button1", {8, 8, 129, 25}, "Get connected Devices"},
      {"Button2", {144, 8, 129, 25}, "Get opened Devices"},
      {"ScanButton", {280, 8, 89, 25}, "Scan"},
      {"ConnectedDevicesLstBox", {8, 40, 129, 145}, nullptr},
      {"OpenedDevicesLstBox", {144, 40, 129, 145}, nullptr},
      {"ListBox", {280, 40, 89, 425}, nullptr},
      {"Button8", {8, 192, 57, 25}, "Open Link"},
      {"Button4", {72, 192, 57, 25}, "Close Link"},
      {"Button5", {136, 192, 81, 25}, "Close all Links"},
      {"Button3", {224, 192, 49, 25}, "Version"},
      {"ModeBox", {8, 224, 265, 21}, nullptr},
      {"Label1", {19, 248, 18, 13}, "00"},
      {"Label8", {187, 248, 18, 13}, "00"},
      {"ScrollBar1", {23, 264, 16, 217}, nullptr},
      {"ScrollBar8", {191, 264, 16, 217}, nullptr},
      {"LabelA", {227, 248, 18, 13}, "00"},
      {"ScrollBarA", {232, 264, 16, 217}, nullptr},
      {"GroupBox1", {8, 488, 361, 161}, "Advanced Functions"},
      {"BreaktimeBar", {88, 24, 169, 16}, nullptr},
      {"MarktimeBar", {88, 48, 169, 16}, nullptr},
      {"InterbytetimeBar", {88, 72, 169, 16}, nullptr},
      {"InterframetimeBar", {88, 96, 169, 16}, nullptr},
      {"StoreB", {8, 124, 41, 25}, "Store"},
      {"TxChannelcountE", {133, 126, 25, 21}, "512"},
      {"TxStartbyteE", {219, 126, 33, 21}, "0"},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    auto* w = Get<QWidget>(p.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), p.rect);
    if (p.caption == nullptr) continue;
    QString text;
    // The widget was fetched as a plain QWidget, so its type is tried in turn. The four classes do
    // not derive from one another, so at most one cast succeeds; if none does, the text stays
    // empty and the caption comparison fails.
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
    EXPECT_EQ(text, p.caption);
  }

  // Labels that grow with their text: top-left corner and text.
  const Place autosized[] = {
      {"Label17", {288, 472, 0, 0}, "Block:"},       {"Label9", {8, 24, 0, 0}, "Breaktime:"},
      {"Label10", {8, 48, 0, 0}, "Marktime:"},       {"Label11", {8, 72, 0, 0}, "Interbytetime:"},
      {"Label12", {8, 96, 0, 0}, "Interframetime:"}, {"Label13", {56, 129, 0, 0}, "Channelcount:"},
      {"Label14", {168, 129, 0, 0}, "Startbyte:"},
  };
  for (const Place& p : autosized) {
    SCOPED_TRACE(p.name);
    auto* label = Get<QLabel>(p.name);
    EXPECT_EQ(label->pos(), p.rect.topLeft());
    EXPECT_EQ(label->text(), p.caption);
  }
  // Right-aligned labels: their right edge and text.
  const Place right_aligned[] = {
      {"BlockL", {0, 472, 353, 0}, "0"},
      {"BreaktimeLabel", {0, 24, 353, 0}, "17 (96us)"},
      {"MarktimeLabel", {0, 48, 353, 0}, "13 (9us)"},
      {"InterbytetimeLabel", {0, 72, 353, 0}, "0 (0us)"},
      {"InterframetimeLabel", {0, 96, 353, 0}, "0 (21us)"},
  };
  for (const Place& p : right_aligned) {
    SCOPED_TRACE(p.name);
    auto* label = Get<QLabel>(p.name);
    EXPECT_EQ(label->y(), p.rect.y());
    // For these rows rect.width() holds the right edge, since x is 0: whatever width a label has,
    // x + width must come to 353.
    EXPECT_EQ(label->x() + label->width(), p.rect.width());
    EXPECT_TRUE(label->alignment() & Qt::AlignRight);
    EXPECT_EQ(label->text(), p.caption);
  }

  // Check boxes: at their place, at least their width, inside the group box.
  const Place boxes[] = {
      {"InterbytetimeEn", {256, 120, 97, 17}, "Interbyte Delay"},
      {"InterframetimeEn", {256, 136, 97, 17}, "Interframe Delay"},
  };
  for (const Place& p : boxes) {
    SCOPED_TRACE(p.name);
    auto* box = Get<QCheckBox>(p.name);
    EXPECT_EQ(box->pos(), p.rect.topLeft());
    EXPECT_EQ(box->height(), p.rect.height());
    // The width is a lower bound because a wider font may need more room, while the right edge
    // must stay inside the 361-pixel group box. At the nominal width it ends at 256 + 97 = 353.
    EXPECT_GE(box->width(), p.rect.width());
    EXPECT_LT(box->x() + box->width(), 361);
    EXPECT_EQ(box->text(), p.caption);
    EXPECT_FALSE(box->isChecked());
  }

  auto* mode_box = Get<QComboBox>("ModeBox");
  ASSERT_EQ(mode_box->count(), 8);
  EXPECT_EQ(mode_box->itemText(0), "0: Standby");
  EXPECT_EQ(mode_box->itemText(7), "7: DMX In + PC Out -> DMX Out & DMX In -> PC In");
  // No mode is selected at the start, so the box does not suggest one that was never sent.
  EXPECT_EQ(mode_box->currentIndex(), -1);

  auto* bar = Get<QScrollBar>("ScrollBar5");
  EXPECT_EQ(bar->orientation(), Qt::Vertical);
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 255);
  // The channel bars are inverted: the bottom position 255 stands for level 0, which matches the
  // "00" labels above.
  EXPECT_EQ(bar->value(), 255);
  auto* timing = Get<QScrollBar>("BreaktimeBar");
  EXPECT_EQ(timing->orientation(), Qt::Horizontal);
  EXPECT_EQ(timing->maximum(), 65535);
  EXPECT_EQ(timing->singleStep(), 1);
  EXPECT_EQ(timing->pageStep(), 100);
  EXPECT_EQ(timing->value(), 17);
  EXPECT_EQ(Get<QScrollBar>("MarktimeBar")->value(), 13);

  auto* list = Get<QListWidget>("ListBox");
  ASSERT_EQ(list->count(), 512);
  EXPECT_EQ(list->item(0)->text(), "000: 00");
  // Rows show a zero-based address in hex, so the last of 512 channels is 1FF, and channel 32
  // further down is 01F.
  EXPECT_EQ(list->item(511)->text(), "1FF: 00");
  EXPECT_EQ(list->visualItemRect(list->item(1)).height(), 15);
  EXPECT_TRUE(list->font().fixedPitch());

  auto* connected = Get<QListWidget>("ConnectedDevicesLstBox");
  ASSERT_EQ(connected->count(), 2);
  EXPECT_EQ(connected->currentRow(), 0);
}

TEST_F(ProbeWindowTest, TabOrder) {
  // Scan is absent from this list, so it must not take focus by Tab, or the walk below would pick
  // it up between two expected names. The start byte comes before the channel count, and Version
  // is last.
  const std::vector<QString> expected = {"Button1",
                                         "Button2",
                                         "Button8",
                                         "Button4",
                                         "Button5",
                                         "ModeBox",
                                         "ConnectedDevicesLstBox",
                                         "OpenedDevicesLstBox",
                                         "ScrollBar1",
                                         "ScrollBar2",
                                         "ScrollBar3",
                                         "ScrollBar4",
                                         "ScrollBar5",
                                         "ScrollBar6",
                                         "ScrollBar7",
                                         "ScrollBar8",
                                         "ListBox",
                                         "ScrollBarA",
                                         "BreaktimeBar",
                                         "MarktimeBar",
                                         "InterbytetimeBar",
                                         "InterframetimeBar",
                                         "InterbytetimeEn",
                                         "InterframetimeEn",
                                         "StoreB",
                                         "TxStartbyteE",
                                         "TxChannelcountE",
                                         "Button3"};
  std::vector<QString> order;
  auto* w = Get<QWidget>("Button1");
  // The focus chain is a ring, so the walk ends when enough names are collected, with 200 steps as
  // the limit if too few widgets accept Tab.
  for (std::size_t i = 0; i < 200 && order.size() < expected.size(); ++i) {
    // The chain also holds labels and other widgets that Tab passes over; these are not part of
    // the visible order.
    if (w->focusPolicy() & Qt::TabFocus) order.push_back(w->objectName());
    w = w->nextInFocusChain();
  }
  EXPECT_EQ(order, expected);
}

// The widths are the window's; the text of every caption must fit its control
// in the font the window uses.
TEST_F(ProbeWindowTest, NoCaptionIsClipped) {
  for (QLabel* label : window_->findChildren<QLabel*>()) {
    SCOPED_TRACE(label->objectName().toStdString());
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
  }
  for (QPushButton* button : window_->findChildren<QPushButton*>()) {
    SCOPED_TRACE(button->objectName().toStdString());
    // Four extra pixels leave room for the button's frame beside the text.
    EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()) + 4, button->width());
  }
  for (QCheckBox* box : window_->findChildren<QCheckBox*>()) {
    SCOPED_TRACE(box->objectName().toStdString());
    QStyleOptionButton option;
    option.initFrom(box);
    option.text = box->text();
    // The style says where the contents begin, after the indicator and its gap, so the check
    // follows the style in use and not an assumed indicator width.
    const QRect text_rect = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
    EXPECT_LE(text_rect.left() + box->fontMetrics().horizontalAdvance(box->text()), box->width());
  }
  // Captions that grow with their text end before the control they name.
  const std::pair<const char*, const char*> captions[] = {
      {"Label9", "BreaktimeBar"},      {"Label10", "MarktimeBar"},
      {"Label11", "InterbytetimeBar"}, {"Label12", "InterframetimeBar"},
      {"Label13", "TxChannelcountE"},  {"Label14", "TxStartbyteE"},
  };
  for (const auto& [caption, control] : captions) {
    SCOPED_TRACE(caption);
    EXPECT_LT(Get<QLabel>(caption)->geometry().right(), Get<QWidget>(control)->x());
  }
  // Every mode text fits the closed mode box in the font the box draws it in
  // (condensed where the window's font is too wide), at the window's height.
  auto* mode_box = Get<qtshared::DropDownBox>("ModeBox");
  QStyleOptionComboBox option;
  option.initFrom(mode_box);
  // The width the style leaves for text inside the closed box, without the arrow and frame.
  const int room =
      mode_box->style()
          ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, mode_box)
          .width();
  for (int i = 0; i < mode_box->count(); ++i) {
    const QFont font = mode_box->TextFont(mode_box->itemText(i));
    EXPECT_EQ(font.pixelSize(), 11) << i;
    EXPECT_LE(QFontMetrics(font).horizontalAdvance(mode_box->itemText(i)), room) << i;
  }
  // The widest texts a timing label can take stay clear of its bar.
  auto* bar = Get<QScrollBar>("InterframetimeBar");
  auto* label = Get<QLabel>("InterframetimeLabel");
  // The bar's maximum gives the longest text: five digits for the position and seven for the
  // microseconds.
  bar->setValue(65535);
  EXPECT_EQ(label->text(), "65535 (1398079us)");
  EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
  // The label may overlap the bar as long as its text does not. The text is right-aligned, so its
  // left end is the label's right edge minus the text width.
  EXPECT_GE(label->x() + label->width() - label->fontMetrics().horizontalAdvance(label->text()),
            bar->x() + bar->width());
}

TEST_F(ProbeWindowTest, ButtonsAndBarsReachTheHandlers) {
  Click("Button8");
  EXPECT_THAT(Get<QListWidget>("OpenedDevicesLstBox")->count(), 1);
  // The first click opened kA without any selection being made, as row 0 is preselected; this
  // moves on to kB.
  Get<QListWidget>("ConnectedDevicesLstBox")->setCurrentRow(1);
  Click("Button8");
  auto* opened = Get<QListWidget>("OpenedDevicesLstBox");
  ASSERT_EQ(opened->count(), 2);
  // Opening a second device leaves the selection in the opened list on the first one.
  EXPECT_EQ(opened->currentRow(), 0);

  driver_.versions[kB] = 0x010A;
  Click("Button3");
  EXPECT_THAT(window_->messages, ElementsAre("v1.0A"));

  opened->setCurrentRow(1);
  auto* mode_box = Get<QComboBox>("ModeBox");
  mode_box->setCurrentIndex(6);
  // Setting the index from code does not emit activated, which Qt reserves for the user's choice,
  // so the test emits it. Exactly one recorded mode shows that the index change alone sends
  // nothing.
  emit mode_box->activated(6);
  EXPECT_THAT(driver_.modes, ElementsAre(std::make_pair(std::string(kB), 6)));

  Get<QScrollBar>("ScrollBarA")->setValue(0);
  EXPECT_EQ(Get<QLabel>("LabelA")->text(), "FF");
  auto* bar3 = Get<QScrollBar>("ScrollBar3");
  // The bar is already at its maximum, so the step leaves position and label unchanged. They also
  // did not follow ScrollBarA, although the output frame did.
  bar3->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(Get<QLabel>("Label3")->text(), "00");  // 255 is the bottom
  EXPECT_EQ(bar3->value(), 255);
  // Position 189 gives level 0x42, which is 66, for channel 3 at index 2. Channel 4 keeps the 0xFF
  // that ScrollBarA wrote.
  bar3->setValue(255 - 0x42);
  EXPECT_EQ(Get<QLabel>("Label3")->text(), "42");
  EXPECT_EQ(window_->form().ProbeOutFrame()[2], 0x42);
  EXPECT_EQ(window_->form().ProbeOutFrame()[3], 0xFF);

  QTest::mouseClick(Get<QCheckBox>("InterframetimeEn"), Qt::LeftButton);
  ASSERT_EQ(driver_.adv_tx.size(), 1u);
  // Ticking one box sends the full set of values to the device selected in the opened list:
  // control 2 for interframe alone, break 17, mark 13, both delays 0, 512 channels, start byte 0.
  EXPECT_EQ(driver_.adv_tx[0], (AdvTxCall{kB, 2, 17, 13, 0, 0, 512, 0}));

  Click("Button5");
  EXPECT_EQ(opened->count(), 0);
}

TEST_F(ProbeWindowTest, ChannelCountKeystrokesAndTheEmptiedEdit) {
  Click("Button8");
  auto* edit = Get<QLineEdit>("TxChannelcountE");
  // Selecting the text first makes the first key replace "512" instead of adding to it.
  edit->selectAll();
  QTest::keyClicks(edit, "12");
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(edit, Qt::Key_Delete);
  // Three text changes, three calls: "1", "12" and the deletion. Ctrl+A changes no text, and
  // putting 512 back into the emptied edit does not add a fourth call.
  ASSERT_EQ(driver_.adv_tx.size(), 3u);
  EXPECT_EQ(driver_.adv_tx[0].channel_count, 1);
  EXPECT_EQ(driver_.adv_tx[1].channel_count, 12);
  EXPECT_EQ(driver_.adv_tx[2].channel_count, 512);
  EXPECT_EQ(edit->text(), "512");
}

TEST_F(ProbeWindowTest, StartByteIsCheckedWhenTheFocusMovesOn) {
  window_->show();
  QApplication::setActiveWindow(window_.get());
  // Focus changes reach the edits only in an active window, so the test stops if the window does
  // not become active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  Click("Button8");
  auto* edit = Get<QLineEdit>("TxStartbyteE");
  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, "7z");
  EXPECT_TRUE(driver_.adv_tx.empty());  // nothing while typing
  Get<QLineEdit>("TxChannelcountE")->setFocus();
  // "7z" is no number, so leaving the edit restores "0" and sends nothing.
  EXPECT_EQ(edit->text(), "0");
  EXPECT_TRUE(driver_.adv_tx.empty());

  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, "$7E");
  Get<QLineEdit>("TxChannelcountE")->setFocus();
  ASSERT_EQ(driver_.adv_tx.size(), 1u);
  // The $ prefix marks hex. A valid text is sent once on leaving the edit and stays as it was
  // typed.
  EXPECT_EQ(driver_.adv_tx[0].start_byte, 0x7E);
  EXPECT_EQ(edit->text(), "$7E");
}

TEST_F(ProbeWindowTest, ABarMovedOverAHalfTypedStartByteShowsTheError) {
  Click("Button8");
  // Typed without selecting, so the q lands behind the existing 0 and the text becomes "0q".
  QTest::keyClicks(Get<QLineEdit>("TxStartbyteE"), "q");
  Get<QScrollBar>("BreaktimeBar")->setValue(499);
  // The label follows the bar even though the start byte, which has to go out in the same call,
  // cannot be read and the call is dropped.
  EXPECT_EQ(Get<QLabel>("BreaktimeLabel")->text(), "499 (2666us)");
  EXPECT_TRUE(driver_.adv_tx.empty());
  ASSERT_EQ(window_->errors.size(), 1u);
  EXPECT_THAT(window_->errors[0], ::testing::HasSubstr("\"0q\" is not a whole number"));
}

TEST_F(ProbeWindowTest, ScanRunsItsTimerAndRefreshesAfterAnInputNotification) {
  Click("Button8");
  auto* list = Get<QListWidget>("ListBox");
  (*driver_.last_in)[31] = 0x80;
  // Writing the frame tells the window nothing; this procedure is the notification. The block
  // number it carries appears in the label at once, whether or not Scan is down.
  driver_.block_proc(3);
  EXPECT_EQ(Get<QLabel>("BlockL")->text(), "3");
  window_->ScanTimerTimeout();
  EXPECT_EQ(list->item(31)->text(), "01F: 00");  // Scan is up

  Click("ScanButton");
  EXPECT_TRUE(Get<QToolButton>("ScanButton")->isChecked());
  EXPECT_TRUE(window_->ScanTimerActive());
  EXPECT_EQ(list->item(31)->text(), "01F: 80");  // at once

  (*driver_.last_in)[0] = 0x01;
  // The byte has changed, but a timeout redraws only after a notification has arrived since the
  // last redraw.
  window_->ScanTimerTimeout();
  EXPECT_EQ(list->item(0)->text(), "000: 00");  // no notification yet
  driver_.block_proc(0);
  window_->ScanTimerTimeout();
  EXPECT_EQ(list->item(0)->text(), "000: 01");

  Click("ScanButton");
  EXPECT_FALSE(window_->ScanTimerActive());
}

TEST_F(ProbeWindowTest, ClosingWhileScanningEndsTheScanThenDestroyClosesLinksAndUnregisters) {
  window_->show();
  Click("Button8");
  Click("ScanButton");
  ASSERT_TRUE(window_->ScanTimerActive());
  // Closing hides the window without destroying it, so its widgets can still be examined below.
  EXPECT_TRUE(window_->close());
  EXPECT_FALSE(window_->ScanTimerActive());
  EXPECT_FALSE(Get<QToolButton>("ScanButton")->isChecked());

  // Forgets the calls made so far, leaving in the log just those from the destruction.
  driver_.log.clear();
  window_.reset();
  // The links go first and the opened list is read again, while the notifications are still
  // registered; these are removed last.
  EXPECT_THAT(driver_.log, ElementsAre("CloseAllLinks", "GetAllOpenedInterfaces",
                                       "UnregisterInterfaceChangeNotification",
                                       "UnregisterInputChangeNotification"));
}

}  // namespace
}  // namespace veltrane::ifprobe
