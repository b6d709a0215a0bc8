// SPDX-License-Identifier: MIT
// The failsafe through the runtime, on a stepped clock: a console's
// ArtAddress commands, the scene it records, each mode engaging exactly at
// the time-out on a port that had data, and leaving with data of either
// protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "sacn/wire.h"
#include "tests/runtime/runtime_fixture.h"

namespace veltrane::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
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

// An ArtDmx for universe 0 of sub-net 0, Net 0, with these levels.
std::vector<std::uint8_t> ArtDmx(std::vector<std::uint8_t> levels) {
  std::vector<std::uint8_t> p = {'A',  'r',  't',  '-', 'N', 'e', 't', 0,  // ID
                                 0x00, 0x50, 0,    14,                     // OpCode, ProtVer
                                 0,    0,    0x00, 0x00};      // Sequence, Physical, SubUni, Net
  p.push_back(static_cast<std::uint8_t>(levels.size() >> 8));  // Length
  p.push_back(static_cast<std::uint8_t>(levels.size()));
  p.insert(p.end(), levels.begin(), levels.end());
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

// The levels port `port` outputs on channels 1..3.
std::array<std::uint8_t, 3> Levels(Runtime& runtime, int port) {
  const dmx::DmxFrame& f = runtime.frames().PortOutFrame.at(static_cast<std::size_t>(port - 1));
  return {f[0], f[1], f[2]};
}

// One E1.31 data packet of universe 1 from one source, three levels.
std::vector<std::uint8_t> SacnPacket(std::uint8_t sequence, std::array<std::uint8_t, 3> levels) {
  sacn::DataPacketFields f;
  f.cid.fill(0x5A);
  f.source_name = "desk";
  f.sequence = sequence;
  f.universe = 1;
  sacn::DataPacketBytes bytes{};
  const std::size_t n = sacn::BuildDataPacket(f, levels, bytes);
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Each mode, on port 1 after its stream stops: the levels stay until the
// failsafe time has passed, and at that very step they become the mode's;
// port 2, never fed, never engages. Data again leaves it, and the port
// follows its source at once. Each engage and leave is one line.
TEST_F(Failsafe, EachModeEngagesExactlyAtTheTimeOutAndLeavesOnData) {
  rt().Configure(config::SetOutputUniverse{2, 1});  // port 2 hears nothing
  rt().Configure(config::SetFailsafeTime{2});
  // The scene, recorded from a look of 7 8 9 on port 1.
  rt().OnDatagram(kController, ArtDmx({7, 8, 9}));
  rt().RunDue();
  rt().OnDatagram(kController, ArtAddressCommand(0x0C));
  struct Case {
    std::uint8_t command;
    const char* word;
    std::array<std::uint8_t, 3> engaged;
  };
  const Case cases[] = {
      {0x08, "hold", {10, 20, 30}},
      {0x09, "zero", {0, 0, 0}},
      {0x0A, "full", {255, 255, 255}},
      {0x0B, "scene", {7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    rt().OnDatagram(kController, ArtAddressCommand(c.command));
    rt().OnDatagram(kController, ArtDmx({10, 20, 30}));
    rt().RunDue();
    log_.lines.clear();
    clock_.Advance(1999ms);
    rt().RunDue();
    EXPECT_FALSE(rt().FailsafeEngaged(1));
    EXPECT_EQ(Levels(rt(), 1), (std::array<std::uint8_t, 3>{10, 20, 30}));
    clock_.Advance(1ms);
    rt().RunDue();
    EXPECT_TRUE(rt().FailsafeEngaged(1));
    EXPECT_FALSE(rt().FailsafeEngaged(2));
    EXPECT_EQ(Levels(rt(), 1), c.engaged);
    EXPECT_EQ(rt().frames().PortOutFrame[0][511], c.engaged[0] == 255 ? 255 : 0);
    EXPECT_THAT(log_.lines, ElementsAre("port 1: no data for 2 s: failsafe " + std::string(c.word) +
                                        " engaged"));
    clock_.Advance(Runtime::kSnapshotInterval);  // the next snapshot is due
    rt().RunDue();
    EXPECT_TRUE(rt().TakeSnapshot().failsafe_engaged[0]);
    // Data again: followed at once, the failsafe left.
    clock_.Advance(5s);
    rt().OnDatagram(kController, ArtDmx({40, 50, 60}));
    rt().RunDue();
    EXPECT_FALSE(rt().FailsafeEngaged(1));
    EXPECT_EQ(Levels(rt(), 1), (std::array<std::uint8_t, 3>{40, 50, 60}));
    EXPECT_EQ(log_.lines.back(), "port 1: data again: failsafe left");
  }
}

// A port on sACN: its source's silence engages the failsafe (whatever the
// source's own loss time), its data leaves it.
TEST_F(Failsafe, SacnDataLeavesTheFailsafeOfAPortOnSacn) {
  rt().Configure(config::SetProtocol{2, config::Protocol::kSacn});
  rt().Configure(config::SetOutputUniverse{1, 1});  // port 1 hears no ArtDmx of universe 0
  rt().Configure(config::SetFailsafe{config::Failsafe::kZero});
  rt().Configure(config::SetFailsafeTime{4});
  rt().OnSacnDatagram(kController, SacnPacket(1, {10, 20, 30}));
  rt().RunDue();
  EXPECT_EQ(Levels(rt(), 2), (std::array<std::uint8_t, 3>{10, 20, 30}));
  clock_.Advance(3s);  // the source is gone after 2.5 s; the port holds
  rt().RunDue();
  EXPECT_FALSE(rt().FailsafeEngaged(2));
  EXPECT_EQ(Levels(rt(), 2), (std::array<std::uint8_t, 3>{10, 20, 30}));
  clock_.Advance(1s);
  rt().RunDue();
  EXPECT_TRUE(rt().FailsafeEngaged(2));
  EXPECT_EQ(Levels(rt(), 2), (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_FALSE(rt().FailsafeEngaged(1));  // never fed
  rt().OnSacnDatagram(kController, SacnPacket(2, {40, 50, 60}));
  rt().RunDue();
  EXPECT_FALSE(rt().FailsafeEngaged(2));
  EXPECT_EQ(Levels(rt(), 2), (std::array<std::uint8_t, 3>{40, 50, 60}));
  EXPECT_EQ(log_.lines.back(), "port 2: data again: failsafe left");
}

}  // namespace
}  // namespace veltrane::runtime
