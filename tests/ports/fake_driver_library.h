// A driver library for tests: devices are serial texts the test plugs and
// unplugs, and every call the code under test makes is recorded as a line of
// text ("OpenLink VTX0000000000001", "SetInterfaceMode VTX0000000000001 6").
// Links are tracked like the real library does (a second OpenLink of a linked
// device is refused) so that "opened" lists are right.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ports/driver_library.h"

namespace veltrane::ports::testing {

class FakeDriverLibrary : public DriverLibrary {
 public:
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
  std::uint16_t version = 0x0104;

  // Test helpers: plug or unplug a device and, as the library would, call the
  // interface-change procedure. Unplugging ends the device's link.
  void Plug(const std::string& serial) {
    connected.push_back(serial);
    if (interface_proc) interface_proc();
  }
  void Unplug(const std::string& serial) {
    std::erase(connected, serial);
    std::erase_if(links, [&](const Link& l) { return l.serial == serial; });
    if (interface_proc) interface_proc();
  }
  const Link* FindLink(const std::string& serial) const {
    for (const auto& l : links) {
      if (l.serial == serial) return &l;
    }
    return nullptr;
  }
  // The recorded calls since the last TakeCalls, then forgets them.
  std::vector<std::string> TakeCalls() { return std::exchange(calls, {}); }

  void GetAllConnectedInterfaces(InterfaceList& list) override {
    calls.push_back("GetAllConnectedInterfaces");
    Fill(list, connected);
  }
  void GetAllOpenedInterfaces(InterfaceList& list) override {
    calls.push_back("GetAllOpenedInterfaces");
    std::vector<std::string> opened;
    for (const auto& c : connected) {
      if (FindLink(c) != nullptr) opened.push_back(c);
    }
    Fill(list, opened);
  }
  void OpenLink(const InterfaceSerial& serial, dmx::DmxFrame& out, dmx::DmxFrame& in) override {
    const std::string s = SerialToText(serial);
    calls.push_back("OpenLink " + s);
    const bool known = std::find(connected.begin(), connected.end(), s) != connected.end();
    if (known && FindLink(s) == nullptr) links.push_back({s, &out, &in});
  }
  void CloseLink(const InterfaceSerial& serial) override {
    const std::string s = SerialToText(serial);
    calls.push_back("CloseLink " + s);
    std::erase_if(links, [&](const Link& l) { return l.serial == s; });
  }
  void CloseAllLinks() override {
    calls.push_back("CloseAllLinks");
    links.clear();
  }
  void SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) override {
    calls.push_back("SetInterfaceMode " + SerialToText(serial) + " " + std::to_string(mode));
  }
  void RegisterInterfaceChangeNotification(std::function<void()> proc) override {
    calls.push_back("RegisterInterfaceChangeNotification");
    interface_proc = std::move(proc);
  }
  void RegisterInputChangeNotification(std::function<void()> proc) override {
    calls.push_back("RegisterInputChangeNotification");
    input_proc = std::move(proc);
  }
  void RegisterInputChangeBlockNotification(std::function<void(std::uint8_t)> proc) override {
    calls.push_back("RegisterInputChangeBlockNotification");
    block_proc = std::move(proc);
  }
  void UnregisterInterfaceChangeNotification() override {
    calls.push_back("UnregisterInterfaceChangeNotification");
    interface_proc = nullptr;
  }
  void UnregisterInputChangeNotification() override {
    calls.push_back("UnregisterInputChangeNotification");
    input_proc = nullptr;
    block_proc = nullptr;
  }
  void SetInterfaceAdvTxConfig(const InterfaceSerial& serial, std::uint8_t control,
                               std::uint16_t break_time, std::uint16_t mark_time,
                               std::uint16_t interbyte_time, std::uint16_t interframe_time,
                               std::int32_t channel_count, std::int32_t start_byte) override {
    calls.push_back("SetInterfaceAdvTxConfig " + SerialToText(serial) + " " +
                    std::to_string(control) + " " + std::to_string(break_time) + " " +
                    std::to_string(mark_time) + " " + std::to_string(interbyte_time) + " " +
                    std::to_string(interframe_time) + " " + std::to_string(channel_count) + " " +
                    std::to_string(start_byte));
  }
  void StoreInterfaceAdvTxConfig(const InterfaceSerial& serial) override {
    calls.push_back("StoreInterfaceAdvTxConfig " + SerialToText(serial));
  }
  std::uint16_t GetDeviceVersion(const InterfaceSerial& serial) override {
    const std::string s = SerialToText(serial);
    calls.push_back("GetDeviceVersion " + s);
    return std::find(connected.begin(), connected.end(), s) != connected.end() ? version : 0;
  }
  int NotificationFd() override { return -1; }
  void Dispatch() override {}

 private:
  static void Fill(InterfaceList& list, const std::vector<std::string>& serials) {
    list = EmptyInterfaceList();
    for (std::size_t i = 0; i < serials.size() && i < list.size(); ++i) {
      list[i] = TextToSerial(serials[i]);
    }
  }
};

}  // namespace veltrane::ports::testing
