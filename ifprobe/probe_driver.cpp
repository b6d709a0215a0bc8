#include "ifprobe/probe_driver.h"

#include <algorithm>

namespace veltrane::ifprobe {

std::string SerialToText(const InterfaceSerial& serial) {
  return std::string(serial.begin(), serial.end());
}

InterfaceSerial TextToSerial(std::string_view text) {
  InterfaceSerial serial;
  serial.fill('0');
  const std::size_t n = std::min(text.size(), kSerialLength);
  std::copy_n(text.begin(), n, serial.end() - static_cast<std::ptrdiff_t>(n));
  return serial;
}

}  // namespace veltrane::ifprobe
