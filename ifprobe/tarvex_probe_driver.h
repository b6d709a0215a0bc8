// ProbeDriver over the driver library libtarvex.
#pragma once

#include "ifprobe/probe_driver.h"

namespace veltrane::ifprobe {

// The library calls plain procedures without a context, so the procedures
// registered through this class are held process-wide: one per notification,
// as the library keeps one. Window thread only.
class TarvexProbeDriver : public ProbeDriver {
 public:
  TarvexProbeDriver() = default;
  // Undoes the registrations made through it that are still in place.
  ~TarvexProbeDriver() override;

  void GetAllConnectedInterfaces(InterfaceList& list) override;
  void GetAllOpenedInterfaces(InterfaceList& list) override;
  void OpenLink(const InterfaceSerial& serial, ports::DmxFrame& out, ports::DmxFrame& in) override;
  void CloseLink(const InterfaceSerial& serial) override;
  void CloseAllLinks() override;
  void SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) override;
  void RegisterInterfaceChangeNotification(std::function<void()> proc) override;
  void RegisterInputChangeBlockNotification(std::function<void(std::uint8_t)> proc) override;
  void UnregisterInterfaceChangeNotification() override;
  void UnregisterInputChangeNotification() override;
  void SetInterfaceAdvTxConfig(const InterfaceSerial& serial, std::uint8_t control,
                               std::uint16_t break_time, std::uint16_t mark_time,
                               std::uint16_t interbyte_time, std::uint16_t interframe_time,
                               std::int32_t channel_count, std::int32_t start_byte) override;
  void StoreInterfaceAdvTxConfig(const InterfaceSerial& serial) override;
  std::uint16_t GetDeviceVersion(const InterfaceSerial& serial) override;
  int NotificationFd() override;
  void Dispatch() override;

 private:
  bool interface_registered_ = false;
  bool input_registered_ = false;
};

}  // namespace veltrane::ifprobe
