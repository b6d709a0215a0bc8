// The driver library as the test tool calls it: the calls of the driver
// contract that ifprobe makes, behind an interface so that tests can record
// them. Results the tool does not examine are not returned.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ports/port_frames.h"

namespace veltrane::ifprobe {

inline constexpr std::size_t kSerialLength = 16;
inline constexpr std::size_t kListSlots = 32;
using InterfaceSerial = std::array<std::uint8_t, kSerialLength>;
using InterfaceList = std::array<InterfaceSerial, kListSlots>;

std::string SerialToText(const InterfaceSerial& serial);
InterfaceSerial TextToSerial(std::string_view text);

class ProbeDriver {
 public:
  virtual ~ProbeDriver() = default;
  virtual void GetAllConnectedInterfaces(InterfaceList& list) = 0;
  virtual void GetAllOpenedInterfaces(InterfaceList& list) = 0;
  virtual void OpenLink(const InterfaceSerial& serial, ports::DmxFrame& out,
                        ports::DmxFrame& in) = 0;
  virtual void CloseLink(const InterfaceSerial& serial) = 0;
  virtual void CloseAllLinks() = 0;
  virtual void SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) = 0;
  virtual void RegisterInterfaceChangeNotification(std::function<void()> proc) = 0;
  virtual void RegisterInputChangeBlockNotification(
      std::function<void(std::uint8_t block)> proc) = 0;
  virtual void UnregisterInterfaceChangeNotification() = 0;
  virtual void UnregisterInputChangeNotification() = 0;
  virtual void SetInterfaceAdvTxConfig(const InterfaceSerial& serial, std::uint8_t control,
                                       std::uint16_t break_time, std::uint16_t mark_time,
                                       std::uint16_t interbyte_time, std::uint16_t interframe_time,
                                       std::int32_t channel_count, std::int32_t start_byte) = 0;
  virtual void StoreInterfaceAdvTxConfig(const InterfaceSerial& serial) = 0;
  virtual std::uint16_t GetDeviceVersion(const InterfaceSerial& serial) = 0;

  // Event-loop integration: a descriptor that becomes readable while
  // notifications are pending (-1 when there is none), and the call that runs
  // them on the calling thread.
  virtual int NotificationFd() { return -1; }
  virtual void Dispatch() {}
};

}  // namespace veltrane::ifprobe
