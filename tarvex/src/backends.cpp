// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <utility>

#include "tarvex/src/backend.h"
#include "tarvex/src/messages.h"
#include "tarvex/src/virtual_device.h"
#include "tarvex/usbpro/usbpro_backend.h"

namespace tarvex {

// Puts the virtual backend ahead of the USB one, so virtual devices are listed first, and routes
// the USB backend's messages to Tell.
std::vector<std::unique_ptr<Backend>> MakeBackends(VirtualBackend** virtual_backend) {
  std::vector<std::unique_ptr<Backend>> backends;
  const char* device_list = std::getenv("TARVEX_VIRTUAL_DEVICES");
  auto virt = std::make_unique<VirtualBackend>(device_list != nullptr ? device_list : "");
  *virtual_backend = virt.get();
  // The move hands over ownership without relocating the object, so the pointer stored above stays
  // valid while the returned vector holds the backend.
  backends.push_back(std::move(virt));
  // Hardware backends follow here.
  usbpro::UsbProOptions options = usbpro::UsbProOptionsFromEnvironment();
  options.tell = [](const usbpro::UsbProOptions::Told& told) {
    Tell({told.level, told.event, told.serial, told.path, told.text});
  };
  backends.push_back(std::make_unique<usbpro::UsbProBackend>(std::move(options)));
  return backends;
}

}  // namespace tarvex
