// SPDX-License-Identifier: MIT
// A driver library for tests: devices are serial texts the test plugs and
// unplugs, and every call the code under test makes is recorded as a line of
// text ("OpenLink VTX0000000000001", "SetInterfaceMode VTX0000000000001 6").
// Links are tracked like the real library does (a second OpenLink of a linked
// device is refused) so that "opened" lists are right, and calls answer the
// library's result codes; `refuse_open` names devices whose OpenLink fails as
// a device that does not answer would.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ports/driver_library.h"

namespace veltrane::ports::testing {

// Keeps the state of a driver library in plain vectors that a test can fill and inspect directly.
// The connected list is the base: calls that name a device look it up there, and the opened list
// is worked out from it and the links. Registered procedures are stored as members; Plug and
// Unplug call the interface one, while a test has to call the input and block ones itself. Calls
// are recorded before their arguments are checked, so refused ones show up too.
class FakeDriverLibrary : public DriverLibrary {
 public:
  // The frame pointers are not owned: they refer to the frames passed to OpenLink, which must
  // outlive the link. A test writes input through in and reads output through out.
  struct Link {
    std::string serial;
    dmx::DmxFrame* out;
    dmx::DmxFrame* in;
  };

  // Devices as the library lists them, in order.
  std::vector<std::string> connected;
  std::vector<Link> links;
  std::vector<std::string> calls;
  std::function<void()> interface_proc;
  std::function<void()> input_proc;
  std::function<void(std::uint8_t)> block_proc;
  // One version for the whole library: any connected device answers with it.
  std::uint16_t version = 0x0104;
  std::vector<std::string> refuse_open;

  // Test helpers: plug or unplug a device and, as the library would, call the
  // interface-change procedure. Unplugging ends the device's link.
  void Plug(const std::string& serial) {
    connected.push_back(serial);
    // Runs after the list has changed, so a handler that asks for the devices sees the new one.
    // The check is needed because calling an empty std::function throws.
    if (interface_proc) interface_proc();
  }
  void Unplug(const std::string& serial) {
    std::erase(connected, serial);
    // The link goes before the procedure runs, so a handler never finds an opened device that is
    // no longer connected.
    std::erase_if(links, [&](const Link& l) { return l.serial == serial; });
    if (interface_proc) interface_proc();
  }
  // Returns null for a device without a link. The pointer leads into the vector, so opening,
  // closing or unplugging may invalidate it.
  const Link* FindLink(const std::string& serial) const {
    for (const auto& l : links) {
      if (l.serial == serial) return &l;
    }
    return nullptr;
  }
  // The recorded calls since the last TakeCalls, then forgets them.
  std::vector<std::string> TakeCalls() { return std::exchange(calls, {}); }

  LibraryResult GetAllConnectedInterfaces(InterfaceList& list) override {
    calls.push_back("GetAllConnectedInterfaces");
    Fill(list, connected);
    return LibraryResult::kDone;
  }
  LibraryResult GetAllOpenedInterfaces(InterfaceList& list) override {
    calls.push_back("GetAllOpenedInterfaces");
    std::vector<std::string> opened;
    // Walks the connected devices and not the links, so the order is that of connection: with A
    // and B connected, opening B and then A still lists A, B.
    for (const auto& c : connected) {
      if (FindLink(c) != nullptr) opened.push_back(c);
    }
    Fill(list, opened);
    return LibraryResult::kDone;
  }
  LibraryResult OpenLink(const InterfaceSerial& serial, dmx::DmxFrame& out,
                         dmx::DmxFrame& in) override {
    const std::string s = SerialToText(serial);
    calls.push_back("OpenLink " + s);
    // The order of the checks decides the answer: a linked device that is also in refuse_open
    // reports kAlreadyLinked, because the refusal is looked at last.
    if (!Connected(s)) return LibraryResult::kUnknownDevice;
    if (FindLink(s) != nullptr) return LibraryResult::kAlreadyLinked;
    if (std::find(refuse_open.begin(), refuse_open.end(), s) != refuse_open.end()) {
      return LibraryResult::kDeviceFailed;
    }
    links.push_back({s, &out, &in});
    return LibraryResult::kDone;
  }
  LibraryResult CloseLink(const InterfaceSerial& serial) override {
    const std::string s = SerialToText(serial);
    calls.push_back("CloseLink " + s);
    if (!Connected(s)) return LibraryResult::kUnknownDevice;
    if (FindLink(s) == nullptr) return LibraryResult::kNotLinked;
    std::erase_if(links, [&](const Link& l) { return l.serial == s; });
    return LibraryResult::kDone;
  }
  LibraryResult CloseAllLinks() override {
    calls.push_back("CloseAllLinks");
    // Closing links calls no procedure, so the code under test has to read the opened list again
    // by itself.
    links.clear();
    return LibraryResult::kDone;
  }
  LibraryResult SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) override {
    const std::string s = SerialToText(serial);
    calls.push_back("SetInterfaceMode " + s + " " + std::to_string(mode));
    // The range is checked before the device, so mode 8 gives kBadArgument even for an unknown
    // serial. Modes 0 to 7 go on to the device checks.
    if (mode < 0 || mode > 7) return LibraryResult::kBadArgument;
    if (!Connected(s)) return LibraryResult::kUnknownDevice;
    return FindLink(s) != nullptr ? LibraryResult::kDone : LibraryResult::kNotLinked;
  }
  LibraryResult RegisterInterfaceChangeNotification(std::function<void()> proc) override {
    calls.push_back("RegisterInterfaceChangeNotification");
    // One procedure is held at a time; registering again replaces the earlier one.
    interface_proc = std::move(proc);
    return LibraryResult::kDone;
  }
  LibraryResult RegisterInputChangeNotification(std::function<void()> proc) override {
    calls.push_back("RegisterInputChangeNotification");
    input_proc = std::move(proc);
    return LibraryResult::kDone;
  }
  LibraryResult RegisterInputChangeBlockNotification(
      std::function<void(std::uint8_t)> proc) override {
    calls.push_back("RegisterInputChangeBlockNotification");
    block_proc = std::move(proc);
    return LibraryResult::kDone;
  }
  LibraryResult UnregisterInterfaceChangeNotification() override {
    calls.push_back("UnregisterInterfaceChangeNotification");
    interface_proc = nullptr;
    return LibraryResult::kDone;
  }
  LibraryResult UnregisterInputChangeNotification() override {
    calls.push_back("UnregisterInputChangeNotification");
    // One call removes both input procedures, the plain one and the one with a block number, as
    // there is no separate call for the latter.
    input_proc = nullptr;
    block_proc = nullptr;
    return LibraryResult::kDone;
  }
  LibraryResult SetInterfaceAdvTxConfig(const InterfaceSerial& serial, std::uint8_t control,
                                        std::uint16_t break_time, std::uint16_t mark_time,
                                        std::uint16_t interbyte_time,
                                        std::uint16_t interframe_time, std::int32_t channel_count,
                                        std::int32_t start_byte) override {
    // Numbers are recorded in decimal, whatever form the user typed: a start byte of 0xCC appears
    // as 204. The 8-bit control value is promoted to int by to_string and so prints as a number,
    // not as a character.
    calls.push_back("SetInterfaceAdvTxConfig " + SerialToText(serial) + " " +
                    std::to_string(control) + " " + std::to_string(break_time) + " " +
                    std::to_string(mark_time) + " " + std::to_string(interbyte_time) + " " +
                    std::to_string(interframe_time) + " " + std::to_string(channel_count) + " " +
                    std::to_string(start_byte));
    // A connected device is enough; unlike SetInterfaceMode, this call does not ask for a link.
    return Connected(SerialToText(serial)) ? LibraryResult::kDone : LibraryResult::kUnknownDevice;
  }
  LibraryResult StoreInterfaceAdvTxConfig(const InterfaceSerial& serial) override {
    calls.push_back("StoreInterfaceAdvTxConfig " + SerialToText(serial));
    return Connected(SerialToText(serial)) ? LibraryResult::kDone : LibraryResult::kUnknownDevice;
  }
  std::uint16_t GetDeviceVersion(const InterfaceSerial& serial) override {
    const std::string s = SerialToText(serial);
    calls.push_back("GetDeviceVersion " + s);
    // Zero is the answer for a device that is not connected.
    return std::find(connected.begin(), connected.end(), s) != connected.end() ? version : 0;
  }
  // There is no descriptor to wait on and nothing to dispatch, as the procedures are called
  // directly.
  int NotificationFd() override { return -1; }
  void Dispatch() override {}

 private:
  bool Connected(const std::string& serial) const {
    return std::find(connected.begin(), connected.end(), serial) != connected.end();
  }
  static void Fill(InterfaceList& list, const std::vector<std::string>& serials) {
    // Clears the whole list first, so slots after the last serial hold the empty value and nothing
    // from an earlier call. Serials beyond the list's size are dropped.
    list = EmptyInterfaceList();
    for (std::size_t i = 0; i < serials.size() && i < list.size(); ++i) {
      list[i] = TextToSerial(serials[i]);
    }
  }
};

}  // namespace veltrane::ports::testing
