// SPDX-License-Identifier: MIT
#include "ports/driver_library.h"

#include <utility>

#include "tarvex/include/tarvex.h"

namespace veltrane::ports {
namespace {

// The handlers behind the library's context-free procedures, with the object
// that registered each (one thread only, the caller's, so no lock).
struct Handlers {
  std::function<void()> interface_change;
  std::function<void()> input_change;
  std::function<void(std::uint8_t)> input_block;
  std::function<void(const LibraryMessage&)> message;
  const TarvexLibrary* message_owner = nullptr;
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

void MessageProc(std::int32_t level, std::int32_t event, const char* serial, const char* path,
                 const char* text) {
  auto h = TheHandlers().message;
  if (!h) return;
  LibraryMessage m;
  m.level = level <= TARVEX_LEVEL_ERROR     ? LibraryMessage::Level::kError
            : level <= TARVEX_LEVEL_WARNING ? LibraryMessage::Level::kWarning
                                            : LibraryMessage::Level::kInfo;
  switch (event) {
    case TARVEX_EVENT_HUNG:
      m.event = LibraryMessage::Event::kHung;
      break;
    case TARVEX_EVENT_TAKES_DATA:
      m.event = LibraryMessage::Event::kTakesData;
      break;
    case TARVEX_EVENT_NO_PERMISSION:
      m.event = LibraryMessage::Event::kNoPermission;
      break;
    case TARVEX_EVENT_FOUND:
      m.event = LibraryMessage::Event::kFound;
      break;
    default:
      break;
  }
  m.serial = serial != nullptr ? serial : "";
  m.path = path != nullptr ? path : "";
  m.text = text != nullptr ? text : "";
  h(m);
}

LibraryResult Result(std::int32_t code) {
  return static_cast<LibraryResult>(code);
}

}  // namespace

std::string FailureText(LibraryResult result) {
  switch (result) {
    case LibraryResult::kDone:
      return "done";
    case LibraryResult::kUnknownDevice:
      return "not connected";
    case LibraryResult::kBadArgument:
      return "a value the driver library does not take";
    case LibraryResult::kAlreadyLinked:
      return "already open, for another port or program";
    case LibraryResult::kNotLinked:
      return "not open";
    case LibraryResult::kDeviceFailed:
      return "the device refused the request";
  }
  return "driver library code " + std::to_string(static_cast<std::int32_t>(result));
}

TarvexLibrary::~TarvexLibrary() {
  Handlers& h = TheHandlers();
  if (h.interface_owner == this) (void)UnregisterInterfaceChangeNotification();
  if (h.input_owner == this || h.block_owner == this) {
    (void)UnregisterInputChangeNotification();  // nothing to tell on the way out
  }
  if (h.message_owner == this) SetMessageHandler(nullptr);
}

LibraryResult TarvexLibrary::GetAllConnectedInterfaces(InterfaceList& list) {
  return Result(::GetAllConnectedInterfaces(list.front().data()));
}

LibraryResult TarvexLibrary::GetAllOpenedInterfaces(InterfaceList& list) {
  return Result(::GetAllOpenedInterfaces(list.front().data()));
}

LibraryResult TarvexLibrary::OpenLink(const InterfaceSerial& serial, dmx::DmxFrame& out,
                                      dmx::DmxFrame& in) {
  return Result(::OpenLink(serial.data(), out.data(), in.data()));
}

LibraryResult TarvexLibrary::CloseLink(const InterfaceSerial& serial) {
  return Result(::CloseLink(serial.data()));
}

LibraryResult TarvexLibrary::CloseAllLinks() {
  return Result(::CloseAllLinks());
}

LibraryResult TarvexLibrary::SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) {
  return Result(::SetInterfaceMode(serial.data(), mode));
}

LibraryResult TarvexLibrary::RegisterInterfaceChangeNotification(std::function<void()> proc) {
  Handlers& h = TheHandlers();
  h.interface_change = std::move(proc);
  h.interface_owner = this;
  return Result(::RegisterInterfaceChangeNotification(&InterfaceChangeProc));
}

LibraryResult TarvexLibrary::RegisterInputChangeNotification(std::function<void()> proc) {
  Handlers& h = TheHandlers();
  h.input_change = std::move(proc);
  h.input_owner = this;
  return Result(::RegisterInputChangeNotification(&InputChangeProc));
}

LibraryResult TarvexLibrary::RegisterInputChangeBlockNotification(
    std::function<void(std::uint8_t block)> proc) {
  Handlers& h = TheHandlers();
  h.input_block = std::move(proc);
  h.block_owner = this;
  return Result(::RegisterInputChangeBlockNotification(&InputBlockProc));
}

LibraryResult TarvexLibrary::UnregisterInterfaceChangeNotification() {
  const LibraryResult result = Result(::UnregisterInterfaceChangeNotification());
  Handlers& h = TheHandlers();
  h.interface_change = nullptr;
  h.interface_owner = nullptr;
  return result;
}

LibraryResult TarvexLibrary::UnregisterInputChangeNotification() {
  const LibraryResult result = Result(::UnregisterInputChangeNotification());
  Handlers& h = TheHandlers();
  h.input_change = nullptr;
  h.input_block = nullptr;
  h.input_owner = h.block_owner = nullptr;
  return result;
}

LibraryResult TarvexLibrary::SetInterfaceAdvTxConfig(
    const InterfaceSerial& serial, std::uint8_t control, std::uint16_t break_time,
    std::uint16_t mark_time, std::uint16_t interbyte_time, std::uint16_t interframe_time,
    std::int32_t channel_count, std::int32_t start_byte) {
  return Result(::SetInterfaceAdvTxConfig(serial.data(), control, break_time, mark_time,
                                          interbyte_time, interframe_time, channel_count,
                                          start_byte));
}

LibraryResult TarvexLibrary::StoreInterfaceAdvTxConfig(const InterfaceSerial& serial) {
  return Result(::StoreInterfaceAdvTxConfig(serial.data()));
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

void TarvexLibrary::SetMessageHandler(const std::function<void(const LibraryMessage&)>& handler) {
  Handlers& h = TheHandlers();
  const bool set = static_cast<bool>(handler);
  h.message = handler;
  h.message_owner = set ? this : nullptr;
  ::tarvex_set_message_proc(set ? &MessageProc : nullptr);
}

}  // namespace veltrane::ports
