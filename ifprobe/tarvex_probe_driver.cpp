#include "ifprobe/tarvex_probe_driver.h"

#include <utility>

#include "tarvex/include/tarvex.h"

namespace veltrane::ifprobe {

namespace {

static_assert(sizeof(InterfaceList) == TARVEX_LIST_BYTES);
static_assert(sizeof(InterfaceSerial) == TARVEX_SERIAL_LEN);
static_assert(sizeof(ports::DmxFrame) == TARVEX_FRAME_LEN);

std::function<void()>& InterfaceProc() {
  static std::function<void()> proc;
  return proc;
}

std::function<void(std::uint8_t)>& BlockProc() {
  static std::function<void(std::uint8_t)> proc;
  return proc;
}

void CallInterfaceProc() {
  if (auto& proc = InterfaceProc()) proc();
}

// The block number is one byte carried in a 32-bit slot.
void CallBlockProc(std::uint32_t block) {
  if (auto& proc = BlockProc()) proc(static_cast<std::uint8_t>(block & 0xFFu));
}

const unsigned char* Bytes(const InterfaceSerial& serial) {
  return serial.data();
}

}  // namespace

TarvexProbeDriver::~TarvexProbeDriver() {
  if (interface_registered_) UnregisterInterfaceChangeNotification();
  if (input_registered_) UnregisterInputChangeNotification();
}

void TarvexProbeDriver::GetAllConnectedInterfaces(InterfaceList& list) {
  ::GetAllConnectedInterfaces(list.front().data());
}

void TarvexProbeDriver::GetAllOpenedInterfaces(InterfaceList& list) {
  ::GetAllOpenedInterfaces(list.front().data());
}

void TarvexProbeDriver::OpenLink(const InterfaceSerial& serial, ports::DmxFrame& out,
                                 ports::DmxFrame& in) {
  ::OpenLink(Bytes(serial), out.data(), in.data());
}

void TarvexProbeDriver::CloseLink(const InterfaceSerial& serial) {
  ::CloseLink(Bytes(serial));
}

void TarvexProbeDriver::CloseAllLinks() {
  ::CloseAllLinks();
}

void TarvexProbeDriver::SetInterfaceMode(const InterfaceSerial& serial, std::int32_t mode) {
  ::SetInterfaceMode(Bytes(serial), mode);
}

void TarvexProbeDriver::RegisterInterfaceChangeNotification(std::function<void()> proc) {
  InterfaceProc() = std::move(proc);
  ::RegisterInterfaceChangeNotification(&CallInterfaceProc);
  interface_registered_ = true;
}

void TarvexProbeDriver::RegisterInputChangeBlockNotification(
    std::function<void(std::uint8_t)> proc) {
  BlockProc() = std::move(proc);
  ::RegisterInputChangeBlockNotification(&CallBlockProc);
  input_registered_ = true;
}

void TarvexProbeDriver::UnregisterInterfaceChangeNotification() {
  ::UnregisterInterfaceChangeNotification();
  InterfaceProc() = nullptr;
  interface_registered_ = false;
}

void TarvexProbeDriver::UnregisterInputChangeNotification() {
  ::UnregisterInputChangeNotification();
  BlockProc() = nullptr;
  input_registered_ = false;
}

void TarvexProbeDriver::SetInterfaceAdvTxConfig(const InterfaceSerial& serial, std::uint8_t control,
                                                std::uint16_t break_time, std::uint16_t mark_time,
                                                std::uint16_t interbyte_time,
                                                std::uint16_t interframe_time,
                                                std::int32_t channel_count,
                                                std::int32_t start_byte) {
  ::SetInterfaceAdvTxConfig(Bytes(serial), control, break_time, mark_time, interbyte_time,
                            interframe_time, channel_count, start_byte);
}

void TarvexProbeDriver::StoreInterfaceAdvTxConfig(const InterfaceSerial& serial) {
  ::StoreInterfaceAdvTxConfig(Bytes(serial));
}

std::uint16_t TarvexProbeDriver::GetDeviceVersion(const InterfaceSerial& serial) {
  return ::GetDeviceVersion(Bytes(serial));
}

int TarvexProbeDriver::NotificationFd() {
  return ::tarvex_notification_fd();
}

void TarvexProbeDriver::Dispatch() {
  ::tarvex_dispatch();
}

}  // namespace veltrane::ifprobe
