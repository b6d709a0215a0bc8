// SPDX-License-Identifier: MIT
// A runtime over fakes, driven on the test's own thread without its loop: a
// driver library that records its calls, a fixed adapter list, a sender that
// keeps every datagram and a clock that moves only when the test steps it.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artnet/adapters.h"
#include "artnet/datagram_io.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "tests/ports/fake_driver_library.h"

namespace veltrane::runtime::testing {

// With the build's OemCode 0x0410 this MAC gives the primary network
// 2.173.104.22/8, broadcast 2.255.255.255.
inline constexpr char kMac[] = "00:0A:95:9D:68:16";
inline constexpr char kPrimaryIp[] = "2.173.104.22";
inline constexpr char kBroadcast[] = "2.255.255.255";
inline constexpr char kDevice1[] = "VTX0000000000001";
inline constexpr char kDevice2[] = "VTX0000000000002";

struct Datagram {
  std::string destination;
  std::vector<std::uint8_t> bytes;
};

class KeepingSender final : public artnet::DatagramSender {
 public:
  void Queue(std::string_view destination, std::span<const std::uint8_t> bytes) override {
    sent.push_back({std::string(destination), {bytes.begin(), bytes.end()}});
  }
  void Flush() override {}
  std::vector<Datagram> sent;
};

class CountingSink final : public SnapshotSink {
 public:
  void SnapshotReady() override { ++wakes; }
  void ViewerFrameChanged() override { ++viewer_wakes; }
  int wakes = 0;
  int viewer_wakes = 0;
};

class RuntimeTest : public ::testing::Test {
 protected:
  explicit RuntimeTest(std::string adapters = std::string(kMac) + "\n",
                       Settings* settings = nullptr)
      : adapters_(std::move(adapters)),
        runtime_(library_, adapters_, clock_, Options(&sender_, settings)) {}

  static RuntimeOptions Options(artnet::DatagramSender* sender, Settings* settings) {
    RuntimeOptions options;
    options.sender = sender;
    options.settings = settings;
    return options;
  }

  // The node's start-up, as the loop does it first.
  void Create() { runtime_.Start(); }

  // Binds `port` to the device at `position` of the connected devices
  // (counting from 1), then sets `mode`, as a user's two choices do.
  void Bind(int port, int position, int mode) {
    runtime_.RefreshDevices();
    const std::string serial =
        ports::SerialToText(runtime_.ports().ConnectedList()[static_cast<std::size_t>(position - 1)]);
    runtime_.Configure(config::BindDevice{port, serial, 0});
    runtime_.Configure(config::SetMode{port, mode});
  }

  ports::testing::FakeDriverLibrary library_;
  artnet::FixedAdapterLister adapters_;
  KeepingSender sender_;
  ManualClock clock_;
  Runtime runtime_;
};

}  // namespace veltrane::runtime::testing
