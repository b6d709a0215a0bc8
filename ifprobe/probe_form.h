// SPDX-License-Identifier: MIT
// The interface test tool's window as plain data and handlers, without a
// toolkit. The Qt window (probe_window.h) is a view: a user event writes the
// control's new value into ProbeFormState and calls the handler of the same
// name; the handlers change the state, call the driver library and tell the
// view what to show again through ProbeView.
//
// Threads: everything here runs on the window thread, the driver library's
// notifications included (they arrive through its dispatch call).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ifprobe/probe_texts.h"
#include "ports/driver_library.h"
#include "dmx/frames.h"

namespace veltrane::ifprobe {

inline constexpr int kChannelBarCount = 8;  // ScrollBar1..ScrollBar8: channels 1..8
inline constexpr int kInputLineCount = 512;

// A list box: its lines and the selected line (-1 = none).
struct ListBoxState {
  std::vector<std::string> items;
  int selected = -1;

  // The selected line, or nullptr when nothing is selected.
  const std::string* Selected() const {
    if (selected < 0 || selected >= static_cast<int>(items.size())) return nullptr;
    return &items[static_cast<std::size_t>(selected)];
  }
};

// Every control's value. Positions are the widgets' raw positions.
struct ProbeFormState {
  ListBoxState connected;  // ConnectedDevicesLstBox
  ListBoxState opened;     // OpenedDevicesLstBox
  int mode_index = -1;     // ModeBox; nothing selected at start

  std::array<int, kChannelBarCount> channel_positions;       // ScrollBar1..8
  std::array<std::string, kChannelBarCount> channel_labels;  // Label1..8
  int all_position = kChannelBarMax;                         // ScrollBarA
  std::string all_label = "00";                              // LabelA

  std::vector<std::string> input_lines;  // ListBox: 512 lines once the form is created
  std::string block_text = "0";          // BlockL
  bool scan_down = false;                // ScanButton

  // Group "Advanced Functions".
  std::array<int, kTimingBarCount> timing_positions;       // BreaktimeBar..InterframetimeBar
  std::array<std::string, kTimingBarCount> timing_labels;  // BreaktimeLabel..
  bool interbyte_enabled = false;                          // InterbytetimeEn
  bool interframe_enabled = false;                         // InterframetimeEn
  std::string channel_count_text = "512";                  // TxChannelcountE
  std::string start_byte_text = "0";                       // TxStartbyteE

  ProbeFormState();
};

// What the window shows again after a handler changed the state. Selecting or
// setting a control from here must not run its handler (the view blocks the
// widget's signals while it updates).
class ProbeView {
 public:
  virtual ~ProbeView() = default;
  virtual void ShowConnectedList() {}
  virtual void ShowOpenedList() {}
  virtual void ShowChannelLabel(int /*channel 1..8*/) {}
  virtual void ShowAllLabel() {}
  virtual void ShowInputLines() {}
  virtual void ShowBlock() {}
  virtual void ShowScanButton() {}
  virtual void ShowTimingLabel(TimingBar) {}
  virtual void ShowChannelCountText() {}
  virtual void ShowStartByteText() {}
  // A plain message with the program's name as caption and an OK button.
  virtual void ShowMessage(const std::string& /*text*/) {}
  // The standard error message for a number the timing could not be read from.
  virtual void ShowError(const std::string& /*text*/) {}
};

// TMainForm of the test tool: its handlers over ProbeFormState.
class ProbeForm {
 public:
  ProbeForm(ports::DriverLibrary& driver, ProbeView& view);
  // The frames' addresses are held by the driver library while links are open.
  ProbeForm(const ProbeForm&) = delete;
  ProbeForm& operator=(const ProbeForm&) = delete;

  ProbeFormState& state() { return state_; }
  const ProbeFormState& state() const { return state_; }
  const dmx::DmxFrame& ProbeOutFrame() const { return probe_out_frame_; }
  const dmx::DmxFrame& ProbeInFrame() const { return probe_in_frame_; }
  bool InputChanged() const { return input_changed_; }

  // Life of the window.
  void FormCreate();
  bool FormCloseQuery();  // always allows closing
  void FormDestroy();

  void Button1Click();  // list connected devices
  void Button2Click();  // list opened devices
  void Button8Click();  // open link
  void Button4Click();  // close link
  void Button5Click();  // close all links
  void Button3Click();  // show version
  void ModeBoxChange();
  void ScrollBarChange(int channel);  // ScrollBar1Change..ScrollBar8Change, channel 1..8
  void ScrollBarAChange();
  // After the button toggled (state().scan_down holds its new state). When it
  // went down, the first pass runs at once; the window then calls ScanPass()
  // every 10 ms while scan_down stays true.
  void ScanButtonClick();
  void ScanPass();

  // Notifications of the driver library.
  void OnInterfaceChange();
  void OnInputBlockChange(std::uint8_t block);

  // Group "Advanced Functions".
  void BreaktimeBarChange() { TimingBarChange(TimingBar::kBreak); }
  void MarktimeBarChange() { TimingBarChange(TimingBar::kMark); }
  void InterbytetimeBarChange() { TimingBarChange(TimingBar::kInterbyte); }
  void InterframetimeBarChange() { TimingBarChange(TimingBar::kInterframe); }
  void TimingBarChange(TimingBar bar);
  void InterbytetimeEnClick() { ApplyAdvTxConfig(); }
  void InterframetimeEnClick() { ApplyAdvTxConfig(); }
  void TxStartbyteEExit();
  void TxChannelcountEChange();
  void StoreBClick();
  void ApplyAdvTxConfig();

 private:
  void ListDevices(ListBoxState& box, bool opened);
  void RefreshInputLines();

  ports::DriverLibrary& driver_;
  ProbeView& view_;
  ProbeFormState state_;
  dmx::DmxFrame probe_out_frame_{};  // ProbeOutFrame: every link the tool opens sends it
  dmx::DmxFrame probe_in_frame_{};   // ProbeInFrame: every link writes its input here
  bool input_changed_ = false;         // InputChanged
};

}  // namespace veltrane::ifprobe
