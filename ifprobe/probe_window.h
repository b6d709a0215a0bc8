// SPDX-License-Identifier: MIT
// The test tool's Qt window: a view over ProbeForm. Every control sits at its
// fixed place; a user event writes the control's new value into the form state
// and calls the handler of the same name; what the handlers change comes back
// through ProbeView, applied with the widgets' signals blocked so that nothing
// set from the program runs a handler.
//
// Threads: the window thread only. The driver library's notifications arrive
// through its descriptor (a QSocketNotifier) and its dispatch call.
#pragma once

#include <QLineEdit>
#include <QWidget>
#include <array>

#include "ifprobe/probe_form.h"
#include "qtshared/controls.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class QScrollBar;
class QSocketNotifier;
class QTimer;
class QToolButton;

namespace veltrane::ifprobe {

class ProbeWindow : public QWidget, public ProbeView {
  Q_OBJECT
 public:
  static constexpr int kScanIntervalMs = 10;

  explicit ProbeWindow(ports::DriverLibrary& driver, QWidget* parent = nullptr);
  ~ProbeWindow() override;

  ProbeForm& form() { return form_; }

  // One pass of the scan refresh; the scan timer calls it every 10 ms while
  // Scan is down. Public so that tests can step it.
  void ScanTimerTimeout();
  bool ScanTimerActive() const;

  // ProbeView.
  void ShowConnectedList() override;
  void ShowOpenedList() override;
  void ShowChannelLabel(int channel) override;
  void ShowAllLabel() override;
  void ShowInputLines() override;
  void ShowBlock() override;
  void ShowScanButton() override;
  void ShowTimingLabel(TimingBar bar) override;
  void ShowChannelCountText() override;
  void ShowStartByteText() override;
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void BuildAdvancedFunctions();
  void ConnectControls();
  void SetTabOrder();
  static void ShowList(QListWidget* box, const ListBoxState& state);

  ports::DriverLibrary& driver_;
  ProbeForm form_;

  QPushButton* button1_;  // Get connected Devices
  QPushButton* button2_;  // Get opened Devices
  QToolButton* scan_button_;
  QListWidget* connected_devices_lst_box_;
  QListWidget* opened_devices_lst_box_;
  QListWidget* list_box_;  // the 512 input lines
  QPushButton* button8_;   // Open Link
  QPushButton* button4_;   // Close Link
  QPushButton* button5_;   // Close all Links
  QPushButton* button3_;   // Version
  qtshared::DropDownBox* mode_box_;
  std::array<QLabel*, kChannelBarCount> channel_labels_;    // Label1..Label8
  std::array<QScrollBar*, kChannelBarCount> channel_bars_;  // ScrollBar1..ScrollBar8
  QLabel* label_a_;
  QScrollBar* scroll_bar_a_;
  QLabel* label17_;
  QLabel* block_l_;
  QGroupBox* group_box1_;
  std::array<QLabel*, kTimingBarCount> timing_captions_;  // Label9..Label12
  std::array<QScrollBar*, kTimingBarCount> timing_bars_;  // BreaktimeBar..InterframetimeBar
  std::array<QLabel*, kTimingBarCount> timing_labels_;    // BreaktimeLabel..InterframetimeLabel
  QPushButton* store_b_;
  QLabel* label13_;
  QLineEdit* tx_channelcount_e_;
  QLabel* label14_;
  qtshared::EditBox* tx_startbyte_e_;
  QCheckBox* interbytetime_en_;
  QCheckBox* interframetime_en_;

  QTimer* scan_timer_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace veltrane::ifprobe
