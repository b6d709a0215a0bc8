// SPDX-License-Identifier: MIT
// The driver library as the programs call it: the C interface of tarvex.h
// wrapped once, behind an interface that tests replace with a fake.
//
// Threads: everything here is called on one thread (the runtime's, or
// ifprobe's window thread), and the notification procedures run there, from
// Dispatch(). The caller watches NotificationFd() in its event loop and calls
// Dispatch() when it is readable.
//
// Every call that the library answers with a result code returns it as a
// LibraryResult, so a failure (a device that could not be opened) reaches
// whoever can tell the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dmx/frames.h"
#include "ports/interface_serial.h"

namespace veltrane::ports {

// The library's result codes: 0 done, negative a failure (tarvex.h; the
// values are the library's own and never change).
// [[nodiscard]]: a refusal must reach whoever can tell the user.
enum class [[nodiscard]] LibraryResult : std::int32_t{
    kDone = 0,
    kUnknownDevice = -1,  // no connected device has that serial
    kBadArgument = -2,    // a mode out of range, a missing frame
    kAlreadyLinked = -3,  // the device has a link already (another port's)
    kNotLinked = -4,      // the device has no link
    kDeviceFailed = -5,   // the device refused the request
};

inline bool Succeeded(LibraryResult result) {
  return static_cast<std::int32_t>(result) >= 0;
}
// Why a call failed, in a few words for a parenthesis ("not connected");
// codes the library may add later are given by number.
std::string FailureText(LibraryResult result);

// A message of the library for the operator's log, with its priority and
// what it says of a device (tarvex_set_message_proc).
struct LibraryMessage {
  enum class Level { kError, kWarning, kInfo };
  enum class Event {
    kNone,
    kHung,          // the device takes no data: its output is held
    kTakesData,     // it does again
    kNoPermission,  // `path` may not be opened (the library tries again)
    kFound,         // a device on `path` is connected
  };
  Level level = Level::kWarning;
  Event event = Event::kNone;
  std::string serial;  // empty when none is known
  std::string path;    // empty when it has none
  std::string text;
};

class DriverLibrary {
 public:
  virtual ~DriverLibrary() = default;

  virtual LibraryResult GetAllConnectedInterfaces(InterfaceList& list) = 0;
  virtual LibraryResult GetAllOpenedInterfaces(InterfaceList& list) = 0;
  // Until the link ends the library sends `out` and fills `in`; both must stay
  // alive and in place until then. Refused for a device that has a link.
  virtual LibraryResult OpenLink(const InterfaceSerial& serial, dmx::DmxFrame& out,
                                 dmx::DmxFrame& in) = 0;
  virtual LibraryResult CloseLink(const InterfaceSerial& serial) = 0;
  virtual LibraryResult CloseAllLinks() = 0;
  virtual LibraryResult SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) = 0;

  // One procedure of each kind at a time; registering replaces the previous.
  virtual LibraryResult RegisterInterfaceChangeNotification(std::function<void()> proc) = 0;
  virtual LibraryResult RegisterInputChangeNotification(std::function<void()> proc) = 0;
  virtual LibraryResult RegisterInputChangeBlockNotification(
      std::function<void(std::uint8_t block)> proc) = 0;
  virtual LibraryResult UnregisterInterfaceChangeNotification() = 0;
  // Stops the input notification and the block notification.
  virtual LibraryResult UnregisterInputChangeNotification() = 0;

  virtual LibraryResult SetInterfaceAdvTxConfig(const InterfaceSerial& serial, std::uint8_t control,
                                                std::uint16_t break_time, std::uint16_t mark_time,
                                                std::uint16_t interbyte_time,
                                                std::uint16_t interframe_time,
                                                std::int32_t channel_count,
                                                std::int32_t start_byte) = 0;
  virtual LibraryResult StoreInterfaceAdvTxConfig(const InterfaceSerial& serial) = 0;
  // Major version in the high byte, minor in the low; 0 for an unknown device.
  virtual std::uint16_t GetDeviceVersion(const InterfaceSerial& serial) = 0;

  // Event-loop integration: a descriptor that is readable while notifications
  // are pending (-1 when there is none), and the call that runs them.
  virtual int NotificationFd() = 0;
  virtual void Dispatch() = 0;

  // The library's messages, run from Dispatch() (null: back to stderr). A
  // library without messages ignores it.
  virtual void SetMessageHandler(const std::function<void(const LibraryMessage&)>& /*handler*/) {}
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

  LibraryResult GetAllConnectedInterfaces(InterfaceList& list) override;
  LibraryResult GetAllOpenedInterfaces(InterfaceList& list) override;
  LibraryResult OpenLink(const InterfaceSerial& serial, dmx::DmxFrame& out,
                         dmx::DmxFrame& in) override;
  LibraryResult CloseLink(const InterfaceSerial& serial) override;
  LibraryResult CloseAllLinks() override;
  LibraryResult SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) override;
  LibraryResult RegisterInterfaceChangeNotification(std::function<void()> proc) override;
  LibraryResult RegisterInputChangeNotification(std::function<void()> proc) override;
  LibraryResult RegisterInputChangeBlockNotification(
      std::function<void(std::uint8_t block)> proc) override;
  LibraryResult UnregisterInterfaceChangeNotification() override;
  LibraryResult UnregisterInputChangeNotification() override;
  LibraryResult SetInterfaceAdvTxConfig(const InterfaceSerial& serial, std::uint8_t control,
                                        std::uint16_t break_time, std::uint16_t mark_time,
                                        std::uint16_t interbyte_time, std::uint16_t interframe_time,
                                        std::int32_t channel_count,
                                        std::int32_t start_byte) override;
  LibraryResult StoreInterfaceAdvTxConfig(const InterfaceSerial& serial) override;
  std::uint16_t GetDeviceVersion(const InterfaceSerial& serial) override;
  int NotificationFd() override;
  void Dispatch() override;
  void SetMessageHandler(const std::function<void(const LibraryMessage&)>& handler) override;
};

}  // namespace veltrane::ports
