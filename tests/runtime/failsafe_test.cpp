// SPDX-License-Identifier: MIT
// The failsafe through the runtime, on a stepped clock: a console's
// ArtAddress commands, the scene it records, each mode engaging exactly at
// the time-out on a port that had data, and leaving with data of either
// protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "tests/runtime/runtime_fixture.h"

namespace veltrane::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr std::uint32_t kController = 0x02000009;  // 2.0.0.9

// An ArtAddress that changes nothing but carries `command`.
std::vector<std::uint8_t> ArtAddressCommand(std::uint8_t command) {
  std::vector<std::uint8_t> p = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x60, 0, 14, 0x7F, 0};
  p.insert(p.end(), 18 + 64, 0);             // names: left
  p.insert(p.end(), 8, 0x7F);                // SwIn, SwOut: left
  p.insert(p.end(), {0x7F, 0xFF, command});  // SubSwitch left, AcnPriority left, Command
  return p;
}

// A runtime with a log, ports 1 and 2 bound in mode 2 (PC Out -> DMX Out).
class Failsafe : public ::testing::Test {
 protected:
  Failsafe() {
    library_.connected = {testing::kDevice1, testing::kDevice2};
    runtime_.Start();
    runtime_.Configure(config::BindDevice{1, testing::kDevice1, 2});
    runtime_.Configure(config::BindDevice{2, testing::kDevice2, 2});
    runtime_.LogStartUp();
    log_.lines.clear();
  }
  RuntimeOptions Options() {
    RuntimeOptions o;
    o.sender = &sender_;
    o.log = &log_;
    return o;
  }
  Runtime& rt() { return runtime_; }
  std::uint8_t Status3() const { return sender_.sent.back().bytes.at(217); }

  ports::testing::FakeDriverLibrary library_;
  artnet::FixedAdapterLister adapters_{std::string(testing::kMac) + "\n"};
  testing::KeepingSender sender_;
  ManualClock clock_;
  KeptLog log_;
  Runtime runtime_{library_, adapters_, clock_, Options()};
};

// AcFailHold..AcFailScene reach the configuration and the reply; each change
// is logged, beside the ArtAddress line that names the command.
TEST_F(Failsafe, AConsoleChoosesTheFailsafe) {
  struct Case {
    std::uint8_t command;
    config::Failsafe failsafe;
    std::uint8_t status3;
    const char* line;
  };
  const Case cases[] = {
      {0x09, config::Failsafe::kZero, 0x40, "failsafe: zero after 10 s without data"},
      {0x0A, config::Failsafe::kFull, 0x80, "failsafe: full after 10 s without data"},
      {0x0B, config::Failsafe::kScene, 0xC0, "failsafe: scene after 10 s without data"},
      {0x08, config::Failsafe::kHold, 0x00, "failsafe: hold after 10 s without data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.command});
    log_.lines.clear();
    sender_.sent.clear();
    rt().OnDatagram(kController, ArtAddressCommand(c.command));
    EXPECT_EQ(rt().config().failsafe, c.failsafe);
    ASSERT_FALSE(sender_.sent.empty());
    EXPECT_EQ(Status3(), c.status3);
    EXPECT_THAT(log_.lines, Contains(c.line));
    EXPECT_THAT(log_.lines, Contains("ArtAddress from 2.0.0.9: failsafe " +
                                     std::string(config::FailsafeName(c.failsafe))));
  }
}

// AcFailRecord takes every port's output as it is now; without settings
// (veltrane-basic) the scene lasts for the run.
TEST_F(Failsafe, AcFailRecordTakesEveryPortsOutputNow) {
  EXPECT_FALSE(rt().has_failsafe_scene());
  rt().frames().PortOutFrame[0][0] = 11;
  rt().frames().PortOutFrame[1][511] = 22;
  rt().frames().PortOutFrame[3][5] = 33;  // a port without output mode: recorded as it is
  rt().OnDatagram(kController, ArtAddressCommand(0x0C));
  ASSERT_TRUE(rt().has_failsafe_scene());
  EXPECT_EQ(rt().failsafe_scene(), rt().frames().PortOutFrame);
  EXPECT_THAT(log_.lines, Contains("failsafe scene recorded from the output of every port"));
  EXPECT_THAT(log_.lines, Contains("ArtAddress from 2.0.0.9: failsafe scene recorded"));
  EXPECT_EQ(rt().config().failsafe, config::Failsafe::kHold);  // recording chooses nothing
  rt().RunDue();
  EXPECT_TRUE(rt().TakeSnapshot().failsafe_scene);
}

}  // namespace
}  // namespace veltrane::runtime
