// SPDX-License-Identifier: MIT
// A registry with the widget backend over emulated widgets on
// pseudo-terminals, as the program's event loop drives it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/src/registry.h"
#include "tarvex/src/serial.h"
#include "tarvex/usbpro/usbpro_backend.h"
#include "tests/tarvex/usbpro/emulator_process.h"

namespace tarvex::usbpro {

inline std::atomic<int> interface_calls{0};
inline std::atomic<int> input_calls{0};
inline void OnInterface() {
  ++interface_calls;
}
inline void OnInput() {
  ++input_calls;
}

inline Serial S(const char* text) {
  return *ParseSerial(text);
}

// Points `link` at `target`, replacing what it pointed to.
inline void Relink(const std::string& link, const std::string& target) {
  const std::string tmp = link + ".new";
  std::filesystem::remove(tmp);
  std::filesystem::create_symlink(target, tmp);
  std::filesystem::rename(tmp, link);
}

class UsbProBackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    interface_calls = 0;
    input_calls = 0;
    registry_.RegisterInterfaceChange(OnInterface);
    registry_.RegisterInputChange(OnInput);
  }
  void TearDown() override {
    registry_.CloseAllLinks();
    if (backend_) backend_->Stop();
    emulators_.clear();
  }

  // Emulated widgets live in the fixture, so that the backend, which keeps
  // rescanning its named paths, stops before they go: a terminal freed here
  // soon serves another test's widget, which a name left pointing at it
  // would then open.
  usbpro_testing::EmulatorProcess& Emulator(const std::vector<std::string>& args) {
    emulators_.push_back(std::make_unique<usbpro_testing::EmulatorProcess>(args));
    return *emulators_.back();
  }

  // A widget answers at once; the long default only matters on a loaded
  // machine (sanitizers, parallel tests), where a short one lost widgets.
  UsbProOptions Options(std::vector<NamedPort> named,
                        std::chrono::milliseconds probe_timeout = std::chrono::milliseconds(2000)) {
    UsbProOptions o;
    o.named = std::move(named);
    o.udev = false;
    o.probe_timeout = probe_timeout;
    o.rescan_interval = std::chrono::milliseconds(50);
    o.report_problems = false;
    return o;
  }

  void Start(UsbProOptions options) {
    backend_ = std::make_unique<UsbProBackend>(std::move(options));
    backend_->Start(registry_);
    registry_.DropPending();  // present at start: not a change
  }

  // The program's event loop: dispatch when the descriptor says so.
  void Pump() {
    pollfd p{registry_.notification_fd(), POLLIN, 0};
    if (::poll(&p, 1, 1) == 1) registry_.Dispatch();
  }

  std::vector<std::string> Connected() {
    std::vector<std::string> out;
    for (const auto& d : registry_.Devices()) out.push_back(SerialText(d.serial));
    return out;
  }

  Registry registry_;
  std::unique_ptr<UsbProBackend> backend_;
  usbpro_testing::TempDir dir_;
  std::vector<std::unique_ptr<usbpro_testing::EmulatorProcess>> emulators_;
};

}  // namespace tarvex::usbpro
