#include "ports/driver_library.h"

#include <utility>

#include "tarvex/include/tarvex.h"

namespace veltrane::ports {
namespace {

// The handlers behind the library's context-free procedures, with the object
// that registered each (window thread only, so no lock).
struct Handlers {
  std::function<void()> interface_change;
  std::function<void()> input_change;
  std::function<void(std::uint8_t)> input_block;
  const TarvexLibrary* interface_owner = nullptr;
  const TarvexLibrary* input_owner = nullptr;
  const TarvexLibrary* block_owner = nullptr;
};

Handlers& TheHandlers() {
  static Handlers handlers;
  return handlers;
}

// Each handler is copied before the call: it may replace itself.
void InterfaceChangeProc() {
  if (auto h = TheHandlers().interface_change) h();
}

void InputChangeProc() {
  if (auto h = TheHandlers().input_change) h();
}

void InputBlockProc(std::uint32_t block) {
  // The block number is one byte in a 32-bit slot.
  if (auto h = TheHandlers().input_block) h(static_cast<std::uint8_t>(block & 0xff));
}

}  // namespace

TarvexLibrary::~TarvexLibrary() {
  Handlers& h = TheHandlers();
  if (h.interface_owner == this) UnregisterInterfaceChangeNotification();
  if (h.input_owner == this || h.block_owner == this) UnregisterInputChangeNotification();
}

void TarvexLibrary::GetAllConnectedInterfaces(InterfaceList& list) {
  ::GetAllConnectedInterfaces(list.front().data());
}

void TarvexLibrary::GetAllOpenedInterfaces(InterfaceList& list) {
  ::GetAllOpenedInterfaces(list.front().data());
}

void TarvexLibrary::OpenLink(const InterfaceSerial& serial, dmx::DmxFrame& out, dmx::DmxFrame& in) {
  ::OpenLink(serial.data(), out.data(), in.data());
}

void TarvexLibrary::CloseLink(const InterfaceSerial& serial) {
  ::CloseLink(serial.data());
}

void TarvexLibrary::CloseAllLinks() {
  ::CloseAllLinks();
}

void TarvexLibrary::SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) {
  ::SetInterfaceMode(serial.data(), mode);
}

void TarvexLibrary::RegisterInterfaceChangeNotification(std::function<void()> proc) {
  Handlers& h = TheHandlers();
  h.interface_change = std::move(proc);
  h.interface_owner = this;
  ::RegisterInterfaceChangeNotification(&InterfaceChangeProc);
}

void TarvexLibrary::RegisterInputChangeNotification(std::function<void()> proc) {
  Handlers& h = TheHandlers();
  h.input_change = std::move(proc);
  h.input_owner = this;
  ::RegisterInputChangeNotification(&InputChangeProc);
}

void TarvexLibrary::RegisterInputChangeBlockNotification(
    std::function<void(std::uint8_t block)> proc) {
  Handlers& h = TheHandlers();
  h.input_block = std::move(proc);
  h.block_owner = this;
  ::RegisterInputChangeBlockNotification(&InputBlockProc);
}

void TarvexLibrary::UnregisterInterfaceChangeNotification() {
  ::UnregisterInterfaceChangeNotification();
  Handlers& h = TheHandlers();
  h.interface_change = nullptr;
  h.interface_owner = nullptr;
}

void TarvexLibrary::UnregisterInputChangeNotification() {
  ::UnregisterInputChangeNotification();
  Handlers& h = TheHandlers();
  h.input_change = nullptr;
  h.input_block = nullptr;
  h.input_owner = h.block_owner = nullptr;
}

void TarvexLibrary::SetInterfaceAdvTxConfig(const InterfaceSerial& serial, std::uint8_t control,
                                            std::uint16_t break_time, std::uint16_t mark_time,
                                            std::uint16_t interbyte_time,
                                            std::uint16_t interframe_time,
                                            std::int32_t channel_count, std::int32_t start_byte) {
  ::SetInterfaceAdvTxConfig(serial.data(), control, break_time, mark_time, interbyte_time,
                            interframe_time, channel_count, start_byte);
}

void TarvexLibrary::StoreInterfaceAdvTxConfig(const InterfaceSerial& serial) {
  ::StoreInterfaceAdvTxConfig(serial.data());
}

std::uint16_t TarvexLibrary::GetDeviceVersion(const InterfaceSerial& serial) {
  return ::GetDeviceVersion(serial.data());
}

int TarvexLibrary::NotificationFd() {
  return ::tarvex_notification_fd();
}

void TarvexLibrary::Dispatch() {
  ::tarvex_dispatch();
}

}  // namespace veltrane::ports
