// SPDX-License-Identifier: MIT
// A driver library stand-in for the form tests: a list of connected devices,
// the links opened on them, and a log of every call the form makes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ports/driver_library.h"

namespace veltrane::ifprobe::testing {

using dmx::DmxFrame;
using ports::InterfaceList;
using ports::InterfaceSerial;
using ports::SerialToText;
using ports::TextToSerial;

// Lets a test run the form without hardware and look at both of its sides. The form calls
// FakeProbeDriver, which records the call and keeps its list of opened links in step, so the next
// listing agrees with the opens and closes before it. The test plays the device by filling the
// slots and versions, by writing through the input frame pointer and by calling the callbacks the
// form registered. Timing calls are kept as comparable AdvTxCall values, and RecordingView
// collects what the form asks the window to show. Everything happens on the caller's thread,
// inside the call.
struct AdvTxCall {
  std::string serial;
  int control, break_time, mark_time, interbyte_time, interframe_time, channel_count, start_byte;
  friend bool operator==(const AdvTxCall&, const AdvTxCall&) = default;
};

// Every call that returns a LibraryResult answers kDone, so a test sees the form's behaviour with
// a library that accepts everything.
class FakeProbeDriver : public ports::DriverLibrary {
 public:
  // Slots as the library fills them; "0000000000000000" marks an empty one.
  std::vector<std::string> connected_slots;
  // Serials in the order they were opened, each at most once; OpenLink and the two close calls
  // keep it so.
  std::vector<std::string> opened;
  std::map<std::string, std::uint16_t> versions;
  std::vector<std::string> log;  // call names in order
  std::vector<AdvTxCall> adv_tx;
  std::vector<std::pair<std::string, int>> modes;
  std::vector<std::string> stores;
  // Empty until the form registers and again after it unregisters; calling it while empty throws
  // std::bad_function_call.
  std::function<void()> interface_proc;
  std::function<void(std::uint8_t)> block_proc;
  // Borrowed addresses of the frames passed to the latest OpenLink, null before the first. They
  // stay valid only as long as the caller's frames do.
  dmx::DmxFrame* last_out = nullptr;
  dmx::DmxFrame* last_in = nullptr;

  ports::LibraryResult GetAllConnectedInterfaces(InterfaceList& list) override {
    log.push_back("GetAllConnectedInterfaces");
    Fill(list, connected_slots);
    return ports::LibraryResult::kDone;
  }
  ports::LibraryResult GetAllOpenedInterfaces(InterfaceList& list) override {
    log.push_back("GetAllOpenedInterfaces");
    Fill(list, opened);
    return ports::LibraryResult::kDone;
  }
  ports::LibraryResult OpenLink(const InterfaceSerial& serial, dmx::DmxFrame& out, dmx::DmxFrame& in) override {
    log.push_back("OpenLink " + SerialToText(serial));
    last_out = &out;
    last_in = &in;
    const std::string text = SerialToText(serial);
    // Opening a serial twice is logged twice but listed once, so the form never sees a doubled
    // line.
    if (std::find(opened.begin(), opened.end(), text) == opened.end()) opened.push_back(text);
    return ports::LibraryResult::kDone;
  }
  ports::LibraryResult CloseLink(const InterfaceSerial& serial) override {
    log.push_back("CloseLink " + SerialToText(serial));
    // A serial that is not open removes nothing, and the call still succeeds.
    std::erase(opened, SerialToText(serial));
    return ports::LibraryResult::kDone;
  }
  ports::LibraryResult CloseAllLinks() override {
    log.push_back("CloseAllLinks");
    opened.clear();
    return ports::LibraryResult::kDone;
  }
  ports::LibraryResult SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) override {
    // The log gets the name alone; serial and mode go to `modes`, so tests on call order need not
    // know the values.
    log.push_back("SetInterfaceMode");
    modes.emplace_back(SerialToText(serial), mode);
    return ports::LibraryResult::kDone;
  }
  ports::LibraryResult RegisterInterfaceChangeNotification(std::function<void()> proc) override {
    log.push_back("RegisterInterfaceChangeNotification");
    interface_proc = std::move(proc);
    return ports::LibraryResult::kDone;
  }
  // The callback is dropped, so a test can announce input only through block_proc.
  ports::LibraryResult RegisterInputChangeNotification(std::function<void()>) override {
    log.push_back("RegisterInputChangeNotification");
    return ports::LibraryResult::kDone;
  }
  ports::LibraryResult RegisterInputChangeBlockNotification(std::function<void(std::uint8_t)> proc) override {
    log.push_back("RegisterInputChangeBlockNotification");
    block_proc = std::move(proc);
    return ports::LibraryResult::kDone;
  }
  ports::LibraryResult UnregisterInterfaceChangeNotification() override {
    log.push_back("UnregisterInterfaceChangeNotification");
    interface_proc = nullptr;
    return ports::LibraryResult::kDone;
  }
  ports::LibraryResult UnregisterInputChangeNotification() override {
    log.push_back("UnregisterInputChangeNotification");
    // This is the one input callback the fake keeps, so ending input notification means clearing
    // it.
    block_proc = nullptr;
    return ports::LibraryResult::kDone;
  }
  ports::LibraryResult SetInterfaceAdvTxConfig(const InterfaceSerial& serial, std::uint8_t control,
                               std::uint16_t break_time, std::uint16_t mark_time,
                               std::uint16_t interbyte_time, std::uint16_t interframe_time,
                               std::int32_t channel_count, std::int32_t start_byte) override {
    log.push_back("SetInterfaceAdvTxConfig");
    // The fields of AdvTxCall are int, so the 8-bit and 16-bit arguments widen without loss and
    // the braces accept them.
    adv_tx.push_back({SerialToText(serial), control, break_time, mark_time, interbyte_time,
                      interframe_time, channel_count, start_byte});
    return ports::LibraryResult::kDone;
  }
  ports::LibraryResult StoreInterfaceAdvTxConfig(const InterfaceSerial& serial) override {
    log.push_back("StoreInterfaceAdvTxConfig");
    stores.push_back(SerialToText(serial));
    return ports::LibraryResult::kDone;
  }
  std::uint16_t GetDeviceVersion(const InterfaceSerial& serial) override {
    log.push_back("GetDeviceVersion");
    auto it = versions.find(SerialToText(serial));
    // A serial without an entry in `versions` reports version 0.
    return it == versions.end() ? 0 : it->second;
  }
  // There is no descriptor to wait on; tests call the callbacks directly.
  int NotificationFd() override { return -1; }
  // Counted but not logged, so exact comparisons of `log` are not disturbed by it.
  void Dispatch() override { ++dispatches; }
  int dispatches = 0;  // the library takes new output frames only when dispatched

 private:
  static void Fill(InterfaceList& list, const std::vector<std::string>& serials) {
    // Every slot is written, so nothing from an earlier answer survives in the list. Serials
    // beyond its size are left out.
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i] = TextToSerial(i < serials.size() ? serials[i] : "");
    }
  }
};

// Records what the form asked the window to show.
class RecordingView : public ProbeView {
 public:
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  // The texts themselves live in the form's state, so for these three requests it is enough to
  // count the calls.
  int input_refreshes = 0;
  int channel_count_shown = 0;
  int start_byte_shown = 0;

  void ShowInputLines() override { ++input_refreshes; }
  void ShowChannelCountText() override { ++channel_count_shown; }
  void ShowStartByteText() override { ++start_byte_shown; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowError(const std::string& text) override { errors.push_back(text); }
};

}  // namespace veltrane::ifprobe::testing
