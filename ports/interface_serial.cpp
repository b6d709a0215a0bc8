// SPDX-License-Identifier: MIT
#include "ports/interface_serial.h"

#include <algorithm>
#include <cstring>

namespace veltrane::ports {

// Converts serials between text and their fixed 16-byte form, and searches device lists whose
// unused tail starts at the first slot reading as kNoSerialText.
std::string SerialToText(const InterfaceSerial& serial) {
  return std::string(serial.begin(), serial.end());
}

InterfaceSerial TextToSerial(std::string_view text) {
  InterfaceSerial serial;
  serial.fill('0');
  const std::size_t n = std::min(text.size(), kSerialLength);
  // Capping n at 16 keeps the destination inside the array; with 12 characters the copy starts at
  // byte 4.
  std::copy_n(text.begin(), n, serial.end() - static_cast<std::ptrdiff_t>(n));
  return serial;
}

bool SerialConnected(const InterfaceList& connected, const InterfaceSerial& serial) {
  for (const InterfaceSerial& slot : connected) {
    const std::size_t len = strnlen(reinterpret_cast<const char*>(slot.data()), kSerialLength);
    // Tested before the match, so a search for the "no device" serial itself gives false.
    if (std::string_view(reinterpret_cast<const char*>(slot.data()), len) == kNoSerialText) {
      return false;
    }
    if (slot == serial) return true;
  }
  return false;
}

InterfaceList EmptyInterfaceList() {
  // Made once: a device list is filled from it on every look at the devices.
  static const InterfaceList kEmpty = [] {
    InterfaceList list;
    for (auto& slot : list) slot = TextToSerial(kNoSerialText);
    return list;
  }();
  return kEmpty;
}

}  // namespace veltrane::ports
