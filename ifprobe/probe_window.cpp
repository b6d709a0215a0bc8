// SPDX-License-Identifier: MIT
#include "ifprobe/probe_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <string_view>

#include "ports/interface_modes.h"
#include "qtshared/window.h"

namespace veltrane::ifprobe {

namespace {

using qtshared::MakeButton;
using qtshared::MakeLabel;

// The window's geometry is given in pixels for an 8-point font at 96 dots per
// inch, that is 11 pixels; holding the size in pixels keeps text and controls
// in proportion whatever the screen's resolution. Arial-metric families come
// first because the window's widths were laid out for such a font.
QFont WindowFont() {
  QFont font = qtshared::SansSerifFont(
      {"MS Sans Serif", "Liberation Sans", "Arimo", "Arial", "Nimbus Sans", "Helvetica"});
  font.setPixelSize(11);
  return font;
}

QFont InputListFont() {
  QFont font;
  font.setFamilies({"Fixedsys", "DejaVu Sans Mono", "Liberation Mono", "Noto Mono"});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPixelSize(12);
  return font;
}

// Rows of the input list are 15 pixels high.
class FixedRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(15);
    return size;
  }
};

QString ToQt(const std::string& text) {
  return QString::fromStdString(text);
}

// A right-aligned label keeps its right edge and grows to the left when its
// text is wider than its place.
void SetRightAligned(QLabel* label, const QString& text, int right, int top, int min_width,
                     int height) {
  label->setText(text);
  const int width = std::max(min_width, label->sizeHint().width());
  label->setGeometry(right - width, top, width, height);
}

QLabel* RightLabel(QWidget* parent, const char* name, const QString& text, int left, int top,
                   int width, int height) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignRight | Qt::AlignTop);
  SetRightAligned(label, text, left + width, top, width, height);
  return label;
}

QScrollBar* Bar(QWidget* parent, const char* name, Qt::Orientation orientation, int max,
                int position, QRect place) {
  auto* bar = new QScrollBar(orientation, parent);
  bar->setObjectName(name);
  bar->setRange(0, max);
  bar->setValue(position);
  bar->setGeometry(place);
  // Scroll bars are stops of the tab order, moved with the arrow keys.
  bar->setFocusPolicy(Qt::StrongFocus);
  return bar;
}

// A check box widens to the right when the style's box and spacing leave too
// little room for its caption; the group box has a few pixels to spare.
QCheckBox* CheckBox(QWidget* parent, const char* name, const char* caption, int left, int top,
                    int width, int height) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(name);
  QStyleOptionButton option;
  option.initFrom(box);
  option.text = box->text();
  const int text_left =
      box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box).left();
  const int needed = text_left + box->fontMetrics().horizontalAdvance(box->text()) + 1;
  const int room = parent->width() - 2 - left;
  box->setGeometry(left, top, std::clamp(needed, width, std::max(width, room)), height);
  return box;
}

constexpr int kTimingLabelRight = 353;
constexpr int kBlockLabelRight = 353;

}  // namespace

ProbeWindow::ProbeWindow(ports::DriverLibrary& driver, QWidget* parent)
    : QWidget(parent, qtshared::FixedWindowFlags()), driver_(driver), form_(driver, *this) {
  setObjectName("MainForm");
  setWindowTitle("TDMXInterface Komponent Test");
  setFont(WindowFont());
  setFixedSize(382, 659);
  move(214, 45);

  BuildControls();
  BuildAdvancedFunctions();
  SetTabOrder();

  scan_timer_ = new QTimer(this);
  scan_timer_->setInterval(kScanIntervalMs);
  connect(scan_timer_, &QTimer::timeout, this, &ProbeWindow::ScanTimerTimeout);

  // FormCreate registers the notifications; they arrive through the library's
  // descriptor, dispatched here between window events.
  form_.FormCreate();
  notifier_ =
      qtshared::WhenReadable(this, driver_.NotificationFd(), [this] { driver_.Dispatch(); });
  ConnectControls();
}

ProbeWindow::~ProbeWindow() {
  scan_timer_->stop();
  // FormDestroy closes every link and unregisters: no notification may come
  // after it, so the notifier goes first.
  if (notifier_ != nullptr) notifier_->setEnabled(false);
  form_.FormDestroy();
}

void ProbeWindow::BuildControls() {
  button1_ = MakeButton(this, "Button1", QRect(8, 8, 129, 25), "Get connected Devices");
  button2_ = MakeButton(this, "Button2", QRect(144, 8, 129, 25), "Get opened Devices");

  // A speed button: stays down when clicked, pops up on the next click; it
  // takes no keyboard focus.
  scan_button_ = new QToolButton(this);
  scan_button_->setObjectName("ScanButton");
  scan_button_->setText("Scan");
  scan_button_->setCheckable(true);
  scan_button_->setFocusPolicy(Qt::NoFocus);
  scan_button_->setGeometry(280, 8, 89, 25);

  connected_devices_lst_box_ = new QListWidget(this);
  connected_devices_lst_box_->setObjectName("ConnectedDevicesLstBox");
  connected_devices_lst_box_->setGeometry(8, 40, 129, 145);
  opened_devices_lst_box_ = new QListWidget(this);
  opened_devices_lst_box_->setObjectName("OpenedDevicesLstBox");
  opened_devices_lst_box_->setGeometry(144, 40, 129, 145);

  list_box_ = new QListWidget(this);
  list_box_->setObjectName("ListBox");
  list_box_->setGeometry(280, 40, 89, 425);
  list_box_->setFont(InputListFont());
  list_box_->setUniformItemSizes(true);
  list_box_->setItemDelegate(new FixedRowDelegate(list_box_));
  list_box_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  button8_ = MakeButton(this, "Button8", QRect(8, 192, 57, 25), "Open Link");
  button4_ = MakeButton(this, "Button4", QRect(72, 192, 57, 25), "Close Link");
  button5_ = MakeButton(this, "Button5", QRect(136, 192, 81, 25), "Close all Links");
  button3_ = MakeButton(this, "Button3", QRect(224, 192, 49, 25), "Version");

  mode_box_ = new qtshared::DropDownBox(this);
  mode_box_->setObjectName("ModeBox");
  for (std::string_view text : ports::kInterfaceModeTexts) {
    mode_box_->addItem(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  }
  mode_box_->setCurrentIndex(-1);
  mode_box_->setGeometry(8, 224, 265, 21);

  for (int n = 1; n <= kChannelBarCount; ++n) {
    const auto i = static_cast<std::size_t>(n - 1);
    const QByteArray label_name = "Label" + QByteArray::number(n);
    const QByteArray bar_name = "ScrollBar" + QByteArray::number(n);
    channel_labels_[i] =
        RightLabel(this, label_name.constData(), "00", 19 + 24 * (n - 1), 248, 18, 13);
    channel_bars_[i] = Bar(this, bar_name.constData(), Qt::Vertical, kChannelBarMax, kChannelBarMax,
                           QRect(23 + 24 * (n - 1), 264, 16, 217));
  }
  label_a_ = RightLabel(this, "LabelA", "00", 227, 248, 18, 13);
  scroll_bar_a_ =
      Bar(this, "ScrollBarA", Qt::Vertical, kChannelBarMax, kChannelBarMax, {232, 264, 16, 217});

  label17_ = MakeLabel(this, "Label17", 288, 472, "Block:");
  block_l_ = new QLabel(this);
  block_l_->setObjectName("BlockL");
  block_l_->setTextFormat(Qt::PlainText);
  block_l_->setAlignment(Qt::AlignRight | Qt::AlignTop);
  SetRightAligned(block_l_, "0", kBlockLabelRight, 472, 6, 13);
}

void ProbeWindow::BuildAdvancedFunctions() {
  group_box1_ = new QGroupBox("Advanced Functions", this);
  group_box1_->setObjectName("GroupBox1");
  group_box1_->setGeometry(8, 488, 361, 161);
  QWidget* g = group_box1_;

  static constexpr const char* kCaptionNames[] = {"Label9", "Label10", "Label11", "Label12"};
  static constexpr const char* kCaptions[] = {
      "Breaktime:", "Marktime:", "Interbytetime:", "Interframetime:"};
  static constexpr const char* kBarNames[] = {"BreaktimeBar", "MarktimeBar", "InterbytetimeBar",
                                              "InterframetimeBar"};
  static constexpr const char* kLabelNames[] = {"BreaktimeLabel", "MarktimeLabel",
                                                "InterbytetimeLabel", "InterframetimeLabel"};
  for (int bar = 0; bar < kTimingBarCount; ++bar) {
    const auto i = static_cast<std::size_t>(bar);
    const int top = 24 + 24 * bar;
    timing_captions_[i] = MakeLabel(g, kCaptionNames[bar], 8, top, kCaptions[bar]);
    timing_bars_[i] = Bar(g, kBarNames[bar], Qt::Horizontal, kTimingBarMax, kTimingBarInitial[bar],
                          QRect(88, top, 169, 16));
    timing_bars_[i]->setSingleStep(1);
    timing_bars_[i]->setPageStep(100);
    timing_labels_[i] = new QLabel(g);
    timing_labels_[i]->setObjectName(kLabelNames[bar]);
    timing_labels_[i]->setTextFormat(Qt::PlainText);
    timing_labels_[i]->setAlignment(Qt::AlignRight | Qt::AlignTop);
    // This class's own, by name: no subclass exists yet while it is built.
    ProbeWindow::ShowTimingLabel(static_cast<TimingBar>(bar));
  }

  store_b_ = MakeButton(g, "StoreB", QRect(8, 124, 41, 25), "Store");
  label13_ = MakeLabel(g, "Label13", 56, 129, "Channelcount:");
  tx_channelcount_e_ = new QLineEdit("512", g);
  tx_channelcount_e_->setObjectName("TxChannelcountE");
  tx_channelcount_e_->setGeometry(133, 126, 25, 21);
  label14_ = MakeLabel(g, "Label14", 168, 129, "Startbyte:");
  tx_startbyte_e_ = new qtshared::EditBox("0", g);
  tx_startbyte_e_->setObjectName("TxStartbyteE");
  tx_startbyte_e_->setGeometry(219, 126, 33, 21);

  interbytetime_en_ = CheckBox(g, "InterbytetimeEn", "Interbyte Delay", 256, 120, 97, 17);
  interframetime_en_ = CheckBox(g, "InterframetimeEn", "Interframe Delay", 256, 136, 97, 17);
}

void ProbeWindow::ConnectControls() {
  ProbeForm* f = &form_;
  connect(button1_, &QPushButton::clicked, this, [f] { f->Button1Click(); });
  connect(button2_, &QPushButton::clicked, this, [f] { f->Button2Click(); });
  connect(button8_, &QPushButton::clicked, this, [f] { f->Button8Click(); });
  connect(button4_, &QPushButton::clicked, this, [f] { f->Button4Click(); });
  connect(button5_, &QPushButton::clicked, this, [f] { f->Button5Click(); });
  connect(button3_, &QPushButton::clicked, this, [f] { f->Button3Click(); });

  connect(scan_button_, &QToolButton::clicked, this, [this](bool down) {
    form_.state().scan_down = down;
    form_.ScanButtonClick();
    ShowScanButton();
  });

  connect(connected_devices_lst_box_, &QListWidget::currentRowChanged, this,
          [f](int row) { f->state().connected.selected = row; });
  connect(opened_devices_lst_box_, &QListWidget::currentRowChanged, this,
          [f](int row) { f->state().opened.selected = row; });

  // activated: the user's choice, also when it repeats the shown mode.
  connect(mode_box_, &QComboBox::activated, this, [f](int index) {
    f->state().mode_index = index;
    f->ModeBoxChange();
  });

  for (int n = 1; n <= kChannelBarCount; ++n) {
    connect(channel_bars_[static_cast<std::size_t>(n - 1)], &QScrollBar::valueChanged, this,
            [f, n](int position) {
              f->state().channel_positions[static_cast<std::size_t>(n - 1)] = position;
              f->ScrollBarChange(n);
            });
  }
  connect(scroll_bar_a_, &QScrollBar::valueChanged, this, [f](int position) {
    f->state().all_position = position;
    f->ScrollBarAChange();
  });

  for (int bar = 0; bar < kTimingBarCount; ++bar) {
    connect(timing_bars_[static_cast<std::size_t>(bar)], &QScrollBar::valueChanged, this,
            [f, bar](int position) {
              f->state().timing_positions[static_cast<std::size_t>(bar)] = position;
              f->TimingBarChange(static_cast<TimingBar>(bar));
            });
  }
  connect(interbytetime_en_, &QCheckBox::clicked, this, [f](bool checked) {
    f->state().interbyte_enabled = checked;
    f->InterbytetimeEnClick();
  });
  connect(interframetime_en_, &QCheckBox::clicked, this, [f](bool checked) {
    f->state().interframe_enabled = checked;
    f->InterframetimeEnClick();
  });
  connect(store_b_, &QPushButton::clicked, this, [f] { f->StoreBClick(); });
  // textEdited: every change the user makes, each keystroke included; texts
  // set by the form come back through ShowChannelCountText.
  connect(tx_channelcount_e_, &QLineEdit::textEdited, this, [f](const QString& text) {
    f->state().channel_count_text = text.toStdString();
    f->TxChannelcountEChange();
  });
  connect(tx_startbyte_e_, &QLineEdit::textEdited, this,
          [f](const QString& text) { f->state().start_byte_text = text.toStdString(); });
  connect(tx_startbyte_e_, &qtshared::EditBox::focusLeft, this, [f] { f->TxStartbyteEExit(); });
}

void ProbeWindow::SetTabOrder() {
  std::vector<QWidget*> order = {button1_,
                                 button2_,
                                 button8_,
                                 button4_,
                                 button5_,
                                 mode_box_,
                                 connected_devices_lst_box_,
                                 opened_devices_lst_box_};
  order.insert(order.end(), channel_bars_.begin(), channel_bars_.end());
  order.push_back(list_box_);
  order.push_back(scroll_bar_a_);
  // GroupBox1's own order.
  order.insert(order.end(), timing_bars_.begin(), timing_bars_.end());
  order.insert(order.end(), {interbytetime_en_, interframetime_en_, store_b_, tx_startbyte_e_,
                             tx_channelcount_e_, button3_});
  for (std::size_t i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);
}

void ProbeWindow::ScanTimerTimeout() {
  form_.ScanPass();
}

bool ProbeWindow::ScanTimerActive() const {
  return scan_timer_->isActive();
}

void ProbeWindow::closeEvent(QCloseEvent* event) {
  if (form_.FormCloseQuery()) {
    event->accept();
  } else {
    event->ignore();
  }
}

void ProbeWindow::ShowList(QListWidget* box, const ListBoxState& state) {
  const QSignalBlocker blocker(box);
  box->clear();
  for (const std::string& item : state.items) box->addItem(ToQt(item));
  box->setCurrentRow(state.selected);
}

void ProbeWindow::ShowConnectedList() {
  ShowList(connected_devices_lst_box_, form_.state().connected);
}

void ProbeWindow::ShowOpenedList() {
  ShowList(opened_devices_lst_box_, form_.state().opened);
}

void ProbeWindow::ShowChannelLabel(int channel) {
  const auto i = static_cast<std::size_t>(channel - 1);
  channel_labels_[i]->setText(ToQt(form_.state().channel_labels[i]));
}

void ProbeWindow::ShowAllLabel() {
  label_a_->setText(ToQt(form_.state().all_label));
}

void ProbeWindow::ShowInputLines() {
  const auto& lines = form_.state().input_lines;
  const QSignalBlocker blocker(list_box_);
  if (list_box_->count() != static_cast<int>(lines.size())) {
    list_box_->clear();
    for (const std::string& line : lines) list_box_->addItem(ToQt(line));
    return;
  }
  // Only lines whose text changed are touched, so an unchanged channel costs
  // no repaint.
  for (int i = 0; i < list_box_->count(); ++i) {
    QListWidgetItem* item = list_box_->item(i);
    const QString text = ToQt(lines[static_cast<std::size_t>(i)]);
    if (item->text() != text) item->setText(text);
  }
}

void ProbeWindow::ShowBlock() {
  SetRightAligned(block_l_, ToQt(form_.state().block_text), kBlockLabelRight, 472, 6, 13);
}

void ProbeWindow::ShowScanButton() {
  const bool down = form_.state().scan_down;
  {
    const QSignalBlocker blocker(scan_button_);
    scan_button_->setChecked(down);
  }
  if (down && !scan_timer_->isActive()) scan_timer_->start();
  if (!down) scan_timer_->stop();
}

void ProbeWindow::ShowTimingLabel(TimingBar bar) {
  const auto i = static_cast<std::size_t>(bar);
  SetRightAligned(timing_labels_[i], ToQt(form_.state().timing_labels[i]), kTimingLabelRight,
                  24 + 24 * static_cast<int>(bar), 0, 13);
}

void ProbeWindow::ShowChannelCountText() {
  const QSignalBlocker blocker(tx_channelcount_e_);
  tx_channelcount_e_->setText(ToQt(form_.state().channel_count_text));
}

void ProbeWindow::ShowStartByteText() {
  const QSignalBlocker blocker(tx_startbyte_e_);
  tx_startbyte_e_->setText(ToQt(form_.state().start_byte_text));
}

void ProbeWindow::ShowMessage(const std::string& text) {
  QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), ToQt(text), QMessageBox::Ok,
                  this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void ProbeWindow::ShowError(const std::string& text) {
  QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), ToQt(text),
                  QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace veltrane::ifprobe
