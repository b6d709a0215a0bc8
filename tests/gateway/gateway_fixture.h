// A Gateway over fakes: a driver library that records its calls, a fixed
// adapter list and a sender that keeps every datagram, plus a view that logs
// what it was asked to show.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artnet/adapters.h"
#include "artnet/datagram_io.h"
#include "gateway/gateway.h"
#include "tests/ports/fake_driver_library.h"

namespace veltrane::gateway::testing {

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

class LoggingView final : public GatewayView {
 public:
  void ShowStatus() override { log.push_back("status"); }
  void ShowLamp() override { log.push_back("lamp"); }
  void ShowNetworkForm() override { log.push_back("network"); }
  void ShowPortBoxes(int port) override { log.push_back("port" + std::to_string(port)); }
  void ShowViewer(const DrawnColumns&) override { log.push_back("viewer"); }
  std::vector<std::string> log;
};

class GatewayTest : public ::testing::Test {
 protected:
  explicit GatewayTest(std::string adapters = std::string(kMac) + "\n")
      : adapters_(std::move(adapters)) {}

  // The window's creation: FormCreate with InitGateway.
  void Create() {
    gateway_.SetView(&view_);
    gateway_.FormCreate();
  }

  // Binds `port` to the device at `position` of its rebuilt list, in `mode`,
  // the way the user does it.
  void Bind(int port, int position, int mode) {
    gateway_.IfBoxDropDown(port);
    gateway_.ports().IfBox(port).selected = position;
    gateway_.IfBoxChange(port);
    gateway_.ports().IfCBox(port).selected = mode;
    gateway_.IfCBoxChange(port);
  }

  ports::testing::FakeDriverLibrary library_;
  artnet::FixedAdapterLister adapters_;
  KeepingSender sender_;
  LoggingView view_;
  Gateway gateway_{library_, adapters_, sender_};
};

}  // namespace veltrane::gateway::testing
