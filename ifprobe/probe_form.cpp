// SPDX-License-Identifier: MIT
#include "ifprobe/probe_form.h"

#include <algorithm>
#include <optional>

#include "ports/interface_modes.h"

namespace veltrane::ifprobe {

namespace {

constexpr const char* kChannelCountFallback = "512";
constexpr const char* kStartByteFallback = "0";

std::uint16_t BarValue(int position) {
  return static_cast<std::uint16_t>(std::clamp(position, 0, kTimingBarMax));
}

}  // namespace

ProbeFormState::ProbeFormState() {
  channel_positions.fill(kChannelBarMax);
  channel_labels.fill("00");
  for (int bar = 0; bar < kTimingBarCount; ++bar) {
    timing_positions[static_cast<std::size_t>(bar)] = kTimingBarInitial[bar];
    timing_labels[static_cast<std::size_t>(bar)] = kTimingLabelInitial[bar];
  }
}

ProbeForm::ProbeForm(ports::DriverLibrary& driver, ProbeView& view)
    : driver_(driver), view_(view) {}

// The probe shows what a device does through its lists and frames; a call's
// result code is not part of what it shows.
void ProbeForm::FormCreate() {
  (void)driver_.RegisterInterfaceChangeNotification([this] { OnInterfaceChange(); });
  (void)driver_.RegisterInputChangeBlockNotification(
      [this](std::uint8_t block) { OnInputBlockChange(block); });
  Button1Click();
  Button2Click();
  state_.input_lines.assign(kInputLineCount, {});
  for (int i = 0; i < kInputLineCount; ++i) {
    state_.input_lines[static_cast<std::size_t>(i)] = InputLineText(i, 0);
  }
  view_.ShowInputLines();
  input_changed_ = false;
}

bool ProbeForm::FormCloseQuery() {
  // Releasing Scan ends the refresh; the window may always close.
  if (state_.scan_down) {
    state_.scan_down = false;
    view_.ShowScanButton();
  }
  return true;
}

void ProbeForm::FormDestroy() {
  Button5Click();
  (void)driver_.UnregisterInterfaceChangeNotification();
  (void)driver_.UnregisterInputChangeNotification();
}

void ProbeForm::ListDevices(ListBoxState& box, bool opened) {
  box.items.clear();
  box.selected = -1;
  ports::InterfaceList list = ports::EmptyInterfaceList();
  if (opened) {
    (void)driver_.GetAllOpenedInterfaces(list);
  } else {
    (void)driver_.GetAllConnectedInterfaces(list);
  }
  // Every slot is examined: an empty slot is skipped, not taken as the end.
  for (const ports::InterfaceSerial& slot : list) {
    std::string text = ports::SerialToText(slot);
    if (text != ports::kNoSerialText) box.items.push_back(std::move(text));
  }
  if (!box.items.empty()) box.selected = 0;
}

void ProbeForm::Button1Click() {
  ListDevices(state_.connected, false);
  view_.ShowConnectedList();
}

void ProbeForm::Button2Click() {
  ListDevices(state_.opened, true);
  view_.ShowOpenedList();
}

void ProbeForm::Button8Click() {
  if (const std::string* serial = state_.connected.Selected()) {
    (void)driver_.OpenLink(ports::TextToSerial(*serial), probe_out_frame_, probe_in_frame_);
    Button2Click();
  }
}

void ProbeForm::Button4Click() {
  if (const std::string* serial = state_.opened.Selected()) {
    (void)driver_.CloseLink(ports::TextToSerial(*serial));
    Button2Click();
  }
}

void ProbeForm::Button5Click() {
  (void)driver_.CloseAllLinks();
  Button2Click();
}

void ProbeForm::Button3Click() {
  if (const std::string* serial = state_.connected.Selected()) {
    view_.ShowMessage(VersionText(driver_.GetDeviceVersion(ports::TextToSerial(*serial))));
  }
}

void ProbeForm::ModeBoxChange() {
  const int mode = state_.mode_index;
  if (mode < 0 || mode >= ports::kModeCount) return;
  if (const std::string* serial = state_.opened.Selected()) {
    (void)driver_.SetInterfaceMode(ports::TextToSerial(*serial), mode);
  }
}

void ProbeForm::ScrollBarChange(int channel) {
  if (channel < 1 || channel > kChannelBarCount) return;
  const auto index = static_cast<std::size_t>(channel - 1);
  const std::uint8_t value =
      ChannelValueAt(std::clamp(state_.channel_positions[index], 0, kChannelBarMax));
  probe_out_frame_[index] = value;
  state_.channel_labels[index] = HexByte(value);
  view_.ShowChannelLabel(channel);
  // The library takes new output when it is dispatched; once its devices are
  // quiet it asks for that only now and then, so hand the level over now.
  driver_.Dispatch();
}

void ProbeForm::ScrollBarAChange() {
  const std::uint8_t value = ChannelValueAt(std::clamp(state_.all_position, 0, kChannelBarMax));
  probe_out_frame_.ch.fill(value);
  state_.all_label = HexByte(probe_out_frame_[0]);
  view_.ShowAllLabel();
  driver_.Dispatch();
}

void ProbeForm::ScanButtonClick() {
  if (state_.scan_down) ScanPass();
}

void ProbeForm::ScanPass() {
  if (!state_.scan_down || !input_changed_) return;
  input_changed_ = false;
  RefreshInputLines();
}

void ProbeForm::RefreshInputLines() {
  state_.input_lines.resize(kInputLineCount);
  for (int i = 0; i < kInputLineCount; ++i) {
    state_.input_lines[static_cast<std::size_t>(i)] =
        InputLineText(i, probe_in_frame_[static_cast<std::size_t>(i)]);
  }
  view_.ShowInputLines();
}

void ProbeForm::OnInterfaceChange() {
  Button1Click();
  Button2Click();
}

void ProbeForm::OnInputBlockChange(std::uint8_t block) {
  input_changed_ = true;
  state_.block_text = std::to_string(block);
  view_.ShowBlock();
}

void ProbeForm::TimingBarChange(TimingBar bar) {
  const auto index = static_cast<std::size_t>(bar);
  state_.timing_labels[index] = TimingLabelText(bar, BarValue(state_.timing_positions[index]));
  view_.ShowTimingLabel(bar);
  ApplyAdvTxConfig();
}

void ProbeForm::TxStartbyteEExit() {
  if (ParseWholeNumber(state_.start_byte_text)) {
    ApplyAdvTxConfig();
    return;
  }
  state_.start_byte_text = kStartByteFallback;
  view_.ShowStartByteText();
}

void ProbeForm::TxChannelcountEChange() {
  if (ParseWholeNumber(state_.channel_count_text)) {
    ApplyAdvTxConfig();
    return;
  }
  // Putting "512" back is itself a change of the text, so it is handled as
  // one: the timing goes out with 512 channels.
  state_.channel_count_text = kChannelCountFallback;
  view_.ShowChannelCountText();
  TxChannelcountEChange();
}

void ProbeForm::StoreBClick() {
  if (const std::string* serial = state_.opened.Selected()) {
    (void)driver_.StoreInterfaceAdvTxConfig(ports::TextToSerial(*serial));
  }
}

void ProbeForm::ApplyAdvTxConfig() {
  // With no opened device, or none selected, there is nobody to send to.
  const std::string* serial = state_.opened.Selected();
  if (serial == nullptr) return;
  const std::uint8_t control = ControlByte(state_.interbyte_enabled, state_.interframe_enabled);
  const std::optional<std::int32_t> start_byte = ParseWholeNumber(state_.start_byte_text);
  if (!start_byte) {
    view_.ShowError("Startbyte: \"" + state_.start_byte_text +
                    "\" is not a whole number. The timing was not sent.");
    return;
  }
  const std::optional<std::int32_t> channel_count = ParseWholeNumber(state_.channel_count_text);
  if (!channel_count) {
    view_.ShowError("Channelcount: \"" + state_.channel_count_text +
                    "\" is not a whole number. The timing was not sent.");
    return;
  }
  const auto& pos = state_.timing_positions;
  (void)driver_.SetInterfaceAdvTxConfig(ports::TextToSerial(*serial), control, BarValue(pos[0]),
                                  BarValue(pos[1]), BarValue(pos[2]), BarValue(pos[3]),
                                  *channel_count, *start_byte);
}

}  // namespace veltrane::ifprobe
