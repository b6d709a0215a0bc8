// The driver library as the programs call it: the C interface of tarvex.h
// wrapped once, behind an interface that tests replace with a fake.
//
// Threads: everything here is called on the program's (window) thread, and
// the notification procedures run there, from Dispatch(). The program watches
// NotificationFd() in its event loop and calls Dispatch() when it is readable.
//
// Results of the library are not returned: the programs do not examine them,
// except the firmware version.
#pragma once

#include <cstdint>
#include <functional>

#include "ports/interface_serial.h"
#include "dmx/frames.h"

namespace veltrane::ports {

class DriverLibrary {
 public:
  virtual ~DriverLibrary() = default;

  virtual void GetAllConnectedInterfaces(InterfaceList& list) = 0;
  virtual void GetAllOpenedInterfaces(InterfaceList& list) = 0;
  // Until the link ends the library sends `out` and fills `in`; both must stay
  // alive and in place until then.
  virtual void OpenLink(const InterfaceSerial& serial, dmx::DmxFrame& out, dmx::DmxFrame& in) = 0;
  virtual void CloseLink(const InterfaceSerial& serial) = 0;
  virtual void CloseAllLinks() = 0;
  virtual void SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) = 0;

  // One procedure of each kind at a time; registering replaces the previous.
  virtual void RegisterInterfaceChangeNotification(std::function<void()> proc) = 0;
  virtual void RegisterInputChangeNotification(std::function<void()> proc) = 0;
  virtual void RegisterInputChangeBlockNotification(
      std::function<void(std::uint8_t block)> proc) = 0;
  virtual void UnregisterInterfaceChangeNotification() = 0;
  // Stops the input notification and the block notification.
  virtual void UnregisterInputChangeNotification() = 0;

  virtual void SetInterfaceAdvTxConfig(const InterfaceSerial& serial, std::uint8_t control,
                                       std::uint16_t break_time, std::uint16_t mark_time,
                                       std::uint16_t interbyte_time, std::uint16_t interframe_time,
                                       std::int32_t channel_count, std::int32_t start_byte) = 0;
  virtual void StoreInterfaceAdvTxConfig(const InterfaceSerial& serial) = 0;
  // Major version in the high byte, minor in the low; 0 for an unknown device.
  virtual std::uint16_t GetDeviceVersion(const InterfaceSerial& serial) = 0;

  // Event-loop integration: a descriptor that is readable while notifications
  // are pending (-1 when there is none), and the call that runs them.
  virtual int NotificationFd() = 0;
  virtual void Dispatch() = 0;
};

// The real library, libtarvex.so. Its procedures are plain C functions
// without context, so the handlers are kept process-wide: the latest
// registration of each kind wins, and an object's destructor undoes the
// registrations it still holds.
class TarvexLibrary final : public DriverLibrary {
 public:
  TarvexLibrary() = default;
  ~TarvexLibrary() override;
  TarvexLibrary(const TarvexLibrary&) = delete;
  TarvexLibrary& operator=(const TarvexLibrary&) = delete;

  void GetAllConnectedInterfaces(InterfaceList& list) override;
  void GetAllOpenedInterfaces(InterfaceList& list) override;
  void OpenLink(const InterfaceSerial& serial, dmx::DmxFrame& out, dmx::DmxFrame& in) override;
  void CloseLink(const InterfaceSerial& serial) override;
  void CloseAllLinks() override;
  void SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) override;
  void RegisterInterfaceChangeNotification(std::function<void()> proc) override;
  void RegisterInputChangeNotification(std::function<void()> proc) override;
  void RegisterInputChangeBlockNotification(std::function<void(std::uint8_t block)> proc) override;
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
};

}  // namespace veltrane::ports
