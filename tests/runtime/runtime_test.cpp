// SPDX-License-Identifier: MIT
// The runtime without Qt: commands in, snapshots out, a stepped clock.
#include "runtime/runtime.h"
#include "sacn/datagram_io.h"
#include "sacn/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/runtime/runtime_fixture.h"
#include "tests/support/test_files.h"

namespace veltrane::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::kBroadcast;
using testing::kDevice1;
using testing::kDevice2;

class StartUp : public testing::RuntimeTest {};

TEST_F(StartUp, RegistersNotificationsThenSendsOnePollReplyToTheBroadcast) {
  Create();
  // The connected devices are taken too: the log tells which come and go.
  EXPECT_THAT(library_.TakeCalls(), ElementsAre("RegisterInterfaceChangeNotification",
                                                "RegisterInputChangeNotification",
                                                "GetAllConnectedInterfaces"));
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].destination, kBroadcast);
  ASSERT_EQ(sender_.sent[0].bytes.size(), 239u);
  EXPECT_EQ(sender_.sent[0].bytes[8], 0x00);  // OpCode ArtPollReply, low byte first
  EXPECT_EQ(sender_.sent[0].bytes[9], 0x21);
}

// The start-up's configuration: the first adapter on its primary network,
// everything else at its default, every port unbound (the window's texts of
// it: gateway/window_form).
TEST_F(StartUp, TheConfigurationStartsAtTheFirstAdapterAndTheDefaults) {
  Create();
  config::NodeConfig expected;
  expected.adapter.mac = testing::kMac;
  expected.adapter.name = runtime_.config().adapter.name;  // as the machine has it
  EXPECT_EQ(runtime_.config(), expected);
  EXPECT_EQ(runtime_.node().state().NodeIP, testing::kPrimaryIp);
  EXPECT_FALSE(runtime_.lamp().has_value());  // until the first tick
  for (int p = 1; p <= 4; ++p) {
    EXPECT_EQ(runtime_.ports().PortSerial(p), "0000000000000000");
    EXPECT_EQ(runtime_.ports().PortMode(p), 0);
  }
}

class StartUpWithoutAdapter : public testing::RuntimeTest {
 protected:
  StartUpWithoutAdapter() : RuntimeTest("") {}
};

// (The window's lists and advice label of it: gateway/window_form.)
TEST_F(StartUpWithoutAdapter, SendsNothingAndHasNoAdapter) {
  Create();
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_FALSE(runtime_.HasAdapter());
  EXPECT_TRUE(runtime_.adapters().empty());
  EXPECT_EQ(runtime_.config().adapter.mac, "");
  EXPECT_EQ(runtime_.node().state().NodeIP, "");
}

class Lifecycle : public testing::RuntimeTest {};

TEST_F(Lifecycle, StopClosesLinksThenUnregistersInputThenInterface) {
  library_.connected = {kDevice1};
  Create();
  Bind(1, 1, 6);
  library_.TakeCalls();
  runtime_.Stop();
  EXPECT_THAT(library_.TakeCalls(),
              ElementsAre("CloseAllLinks", "UnregisterInputChangeNotification",
                          "UnregisterInterfaceChangeNotification"));
  runtime_.Stop();  // once only
  EXPECT_TRUE(library_.TakeCalls().empty());
}

class Wiring : public testing::RuntimeTest {};

TEST_F(Wiring, AUniverseBoxChangeReachesTheNodeAndTheDisplay) {
  Create();
  runtime_.Configure(config::SetInputUniverse{2, 10});
  EXPECT_EQ(runtime_.node().state().UniIn[1], 10);
  clock_.Advance(Runtime::kSnapshotInterval);
  runtime_.RunDue();
  EXPECT_EQ(runtime_.TakeSnapshot().node.UniIn[1], 10);
}

TEST_F(Wiring, LibraryNotificationsReachThePortsAndTheNode) {
  library_.connected = {kDevice1, kDevice2};
  Create();
  Bind(2, 2, 6);  // port 2 on device 2, PC Out -> DMX Out & DMX In -> PC In
  ASSERT_EQ(runtime_.ports().PortSerial(2), kDevice2);
  sender_.sent.clear();

  // The library wrote new input and reports it.
  runtime_.frames().PortInFrame[1][0] = 77;
  library_.input_proc();
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].destination, kBroadcast);
  ASSERT_EQ(sender_.sent[0].bytes.size(), 530u);
  EXPECT_EQ(sender_.sent[0].bytes[13], 1);  // Physical: port 2
  EXPECT_EQ(sender_.sent[0].bytes[18], 77);

  // Device 2 is removed: port 2 is released, and the next snapshot shows it.
  runtime_.RunDue();
  library_.Unplug(kDevice2);
  EXPECT_FALSE(runtime_.ports().Bound(2));
  clock_.Advance(Runtime::kSnapshotInterval);
  runtime_.RunDue();
  const Snapshot s = runtime_.TakeSnapshot();
  EXPECT_EQ(s.ports[1].device, "");
  EXPECT_EQ(s.ports[1].mode, 0);
}

// Time comes from the clock: the tick is due a whole second after the start
// and then every second, and a loop held up for longer ticks once.
TEST_F(Wiring, TheTickFollowsTheClock) {
  Create();
  clock_.Advance(999ms);
  runtime_.RunDue();
  EXPECT_FALSE(runtime_.lamp().has_value());
  clock_.Advance(1ms);
  runtime_.RunDue();
  EXPECT_EQ(runtime_.lamp(), artnet::LampColour::kLime);
  const std::uint8_t phase = runtime_.node().TimerPhase();
  clock_.Advance(5s);
  runtime_.RunDue();
  runtime_.RunDue();
  EXPECT_EQ(runtime_.node().TimerPhase(), static_cast<std::uint8_t>((phase + 1) % 4));
  clock_.Advance(999ms);
  runtime_.RunDue();
  EXPECT_EQ(runtime_.node().TimerPhase(), static_cast<std::uint8_t>((phase + 1) % 4));
  clock_.Advance(1ms);
  runtime_.RunDue();
  EXPECT_EQ(runtime_.node().TimerPhase(), static_cast<std::uint8_t>((phase + 2) % 4));
}

// A library with a descriptor, counting its passes.
struct DispatchCounting : ports::testing::FakeDriverLibrary {
  DispatchCounting() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~DispatchCounting() override { ::close(fd); }
  int NotificationFd() override { return fd; }
  void Dispatch() override { ++dispatches; }
  int fd;
  int dispatches = 0;
};

class HandOver : public ::testing::Test {
 protected:
  DispatchCounting library_;
  artnet::FixedAdapterLister adapters_{std::string(testing::kMac) + "\n"};
  testing::KeepingSender sender_;
  ManualClock clock_;
  Runtime runtime_{library_, adapters_, clock_, [this] {
                     RuntimeOptions o;
                     o.sender = &sender_;
                     return o;
                   }()};
};

// Output is handed over at once after every drain, however close together
// (a wait would only delay it: the library takes it at its next DMX frame),
// and nothing is left for the clock to hand over later.
TEST_F(HandOver, AtOnceAfterEveryDrain) {
  runtime_.Start();
  runtime_.HandOverOutput();
  EXPECT_EQ(library_.dispatches, 1);
  runtime_.HandOverOutput();
  clock_.Advance(1ms);
  runtime_.HandOverOutput();
  EXPECT_EQ(library_.dispatches, 3);
  clock_.Advance(10ms);
  runtime_.RunDue();
  EXPECT_EQ(library_.dispatches, 3);
}

// Sync mode ends four seconds after the last ArtSync, on the stepped clock:
// what was held is handed over then; both ends are logged.
TEST_F(HandOver, SyncModeEndsFourSecondsAfterTheLastArtSync) {
  KeptLog log;
  RuntimeOptions o;
  o.sender = &sender_;
  o.log = &log;
  library_.connected = {testing::kDevice1};
  Runtime runtime(library_, adapters_, clock_, o);
  runtime.Start();
  runtime.Configure(config::BindDevice{1, testing::kDevice1, 0});
  runtime.Configure(config::SetMode{1, 2});  // PC Out -> DMX Out
  ASSERT_TRUE(runtime.frames().PortOutActive[0]);
  constexpr std::uint32_t kController = 0x02000009;
  const std::vector<std::uint8_t> sync = {'A', 'r', 't', '-', 'N', 'e', 't', 0,
                                          0x00, 0x52, 0, 14, 0, 0};
  auto dmx = [](std::uint8_t level) {
    return std::vector<std::uint8_t>{'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50,
                                     0,   14,  0,   0,   0,   0,   0,   1, level};
  };
  runtime.OnDatagram(kController, dmx(10));
  runtime.OnDatagram(kController, sync);
  runtime.RunDue();
  EXPECT_EQ(log.lines.back(),
            "sync mode: ArtDmx output is held and sent on each ArtSync from 2.0.0.9");
  runtime.OnDatagram(kController, dmx(20));
  clock_.Advance(3s);
  runtime.RunDue();
  EXPECT_TRUE(runtime.node().SyncMode());
  runtime.OnDatagram(kController, sync);  // a sync puts the end off again
  runtime.OnDatagram(kController, dmx(30));
  runtime.RunDue();
  EXPECT_EQ(runtime.frames().PortOutFrame[0][0], 20);
  clock_.Advance(3999ms);
  runtime.RunDue();
  EXPECT_TRUE(runtime.node().SyncMode());
  EXPECT_EQ(runtime.frames().PortOutFrame[0][0], 20);
  const int dispatches = library_.dispatches;
  clock_.Advance(1ms);
  runtime.RunDue();
  EXPECT_FALSE(runtime.node().SyncMode());
  EXPECT_EQ(runtime.frames().PortOutFrame[0][0], 30);
  EXPECT_EQ(library_.dispatches, dispatches + 1);
  EXPECT_EQ(log.lines.back(), "sync mode ended: no ArtSync for 4 s; ArtDmx output is sent at once");
}

// A port on sACN listens to its Port-Address's universe (0 takes 1, the Net
// counts): a source at 150 wins over one at 100, and when it terminates the
// 100 is output; the sources come and go in the log; back on Art-Net the
// port listens to none.
TEST_F(HandOver, APortOnSacnTakesTheHighestPriority) {
  KeptLog log;
  RuntimeOptions o;
  o.sender = &sender_;
  o.log = &log;
  library_.connected = {testing::kDevice1};
  Runtime runtime(library_, adapters_, clock_, o);
  runtime.Start();
  runtime.LogStartUp();
  runtime.Configure(config::BindDevice{2, testing::kDevice1, 0});
  runtime.Configure(config::SetMode{2, 2});  // PC Out -> DMX Out
  log.lines.clear();
  runtime.Configure(config::SetProtocol{2, config::Protocol::kSacn});
  EXPECT_EQ(runtime.SacnUniverse(2), 1);
  EXPECT_EQ(runtime.SacnUniverse(1), 0);
  EXPECT_THAT(log.lines, ElementsAre("port 2: sACN, output and input, sACN universe 1"));
  auto packet = [](std::uint8_t cid, std::uint8_t priority, std::uint8_t level,
                   std::uint8_t options, std::uint8_t sequence = 0) {
    sacn::DataPacketFields f;
    f.sequence = sequence;
    f.cid.fill(cid);
    f.source_name = cid == 1 ? "desk" : "backup";
    f.priority = priority;
    f.options = options;
    f.universe = 1;
    const std::uint8_t slots[] = {level, level};
    sacn::DataPacketBytes bytes{};
    const std::size_t n = sacn::BuildDataPacket(f, slots, bytes);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  };
  runtime.OnSacnDatagram(0x02000009, packet(1, 100, 10, 0));
  runtime.OnSacnDatagram(0x02000008, packet(2, 150, 50, 0));
  runtime.RunDue();
  EXPECT_EQ(runtime.frames().PortOutFrame[1][0], 50);
  // An ArtDmx for the port's universe is not taken while it is on sACN.
  runtime.OnDatagram(0x02000009, std::vector<std::uint8_t>{'A', 'r', 't', '-', 'N', 'e', 't', 0,
                                                          0x00, 0x50, 0, 14, 0, 0, 0, 0, 0, 1, 99});
  EXPECT_EQ(runtime.frames().PortOutFrame[1][0], 50);
  runtime.OnSacnDatagram(0x02000008, packet(2, 150, 50, 0x40, 1));  // Stream_Terminated
  EXPECT_EQ(runtime.frames().PortOutFrame[1][0], 10);
  EXPECT_THAT(log.lines[1], ::testing::StartsWith("port 2: sACN source 01010101-"));
  EXPECT_THAT(log.lines[1], ::testing::EndsWith(
                                "\"desk\" at 2.0.0.9, priority 100, universe 1 appeared"));
  EXPECT_THAT(log.lines.back(), ::testing::EndsWith(
                                    "\"backup\" at 2.0.0.8, priority 150, universe 1 gone "
                                    "(terminated)"));
  runtime.Configure(config::SetNet{1});  // Port-Address 0x100
  EXPECT_EQ(runtime.SacnUniverse(2), 256);
  EXPECT_EQ(log.lines.back(), "port 2: sACN universe 256");
  runtime.Configure(config::SetProtocol{2, config::Protocol::kArtNet});
  EXPECT_EQ(runtime.SacnUniverse(2), 0);
}

// Keeps what the node sends as sACN.
struct KeptSacn final : sacn::DatagramSender {
  void Queue(std::uint32_t destination, std::span<const std::uint8_t> bytes) override {
    sent.push_back({destination, {bytes.begin(), bytes.end()}});
  }
  void Flush() override {}
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> sent;
};

// A port on sACN sends its input as sACN: on change, on its refresh turn,
// with the node's CID, long name and priority; discovery lists its
// universe; a switch back to Art-Net ends the stream with three
// terminations.
TEST_F(HandOver, APortOnSacnSendsItsInputAsSacn) {
  KeptSacn out;
  RuntimeOptions o;
  o.sender = &sender_;
  o.sacn_sender = &out;
  library_.connected = {testing::kDevice1};
  Runtime runtime(library_, adapters_, clock_, o);
  runtime.Start();
  ASSERT_TRUE(runtime.SetCidText("01234567-89ab-4cde-8f01-23456789abcd"));
  runtime.Configure(config::BindDevice{1, testing::kDevice1, 0});
  runtime.Configure(config::SetMode{1, 6});  // ... & DMX In -> PC In
  runtime.Configure(std::vector<config::Command>{
      config::SetNames{std::nullopt, "Stage rack"}, config::SetAcnPriority{150},
      config::SetInputUniverse{1, 2}, config::SetProtocol{1, config::Protocol::kSacn}});
  sender_.sent.clear();
  runtime.frames().PortInFrame[0][0] = 77;
  library_.input_proc();
  EXPECT_TRUE(sender_.sent.empty());  // no ArtDmx of a port on sACN
  ASSERT_EQ(out.sent.size(), 1u);
  const auto& [group, d] = out.sent[0];
  EXPECT_EQ(group, 0xEFFF0002u);  // 239.255.0.2: universe 2
  ASSERT_EQ(d.size(), 638u);
  EXPECT_EQ(d[sacn::kCid], 0x01);
  EXPECT_EQ(d[sacn::kCid + 15], 0xCD);
  EXPECT_EQ(std::string(d.begin() + sacn::kSourceName, d.begin() + sacn::kSourceName + 10),
            "Stage rack");
  EXPECT_EQ(d[sacn::kPriority], 150);
  EXPECT_EQ(d[sacn::kUniverse + 1], 2);
  EXPECT_EQ(d[sacn::kSlots], 77);
  library_.input_proc();  // nothing new: nothing sent
  EXPECT_EQ(out.sent.size(), 1u);
  runtime.RunDue();  // discovery, due with the stream's start
  ASSERT_EQ(out.sent.size(), 2u);
  EXPECT_EQ(out.sent[1].first, sacn::MulticastAddress(sacn::kDiscoveryUniverse));
  std::size_t data = 0;
  for (int s = 0; s < 4; ++s) {  // held levels every tick: within a receiver's 2.5 s
    clock_.Advance(1s);
    runtime.RunDue();
  }
  for (const auto& [to, bytes] : out.sent) data += to == 0xEFFF0002u ? 1 : 0;
  EXPECT_EQ(data, 5u);
  out.sent.clear();
  runtime.Configure(config::SetProtocol{1, config::Protocol::kArtNet});
  ASSERT_EQ(out.sent.size(), 3u);
  for (const auto& [to, bytes] : out.sent) {
    EXPECT_EQ(to, 0xEFFF0002u);
    EXPECT_NE(bytes[sacn::kOptions] & sacn::kOptionStreamTerminated, 0);
  }
}

// The hand-over probe: waits in whole-microsecond buckets, a share's upper
// bound as its figure, the longest exact; arrivals without a time left out
// and a clock set back meanwhile counted as no wait.
TEST(HandOverProbe, SummarizesTheWaitsOfTheDatagramsHandedOver) {
  HandOverProbe probe;
  const timespec now{1000, 0};
  std::vector<timespec> arrivals(97, timespec{999, 999'994'800});  // 5.2 µs
  arrivals.push_back({1000, 500});                                 // after now: 0
  arrivals.push_back({999, 999'959'500});                          // 40.5 µs
  arrivals.push_back({998, 0});                                    // 2 s: past the buckets
  arrivals.push_back({0, 0});                                      // no time
  probe.Record(arrivals, now);

  const HandOverProbe::Summary s = probe.Summarize();
  EXPECT_EQ(s.count, 100u);
  EXPECT_EQ(s.p50_us, 6u);
  EXPECT_EQ(s.p99_us, 41u);
  EXPECT_EQ(s.p999_us, 100'000u);
  EXPECT_DOUBLE_EQ(s.max_us, 2'000'000.0);

  veltrane::testing::TempDir dir;
  ASSERT_TRUE(probe.WriteTo(dir.File("probe")));
  EXPECT_EQ(veltrane::testing::ReadAll(dir.File("probe")),
            "count 100\np50_us 6\np99_us 41\np999_us 100000\nmax_us 2000000.0\n");
  EXPECT_FALSE(probe.WriteTo(dir.File("no-such-folder/probe")));
}

// The health line: the adapter the user chose must hold the address the
// node announces, or no console hears it.
TEST(Health, SaysWhetherTheChosenAdapterHoldsTheNodesAddress) {
  struct Case {
    std::optional<artnet::AdapterAddresses> adapter;
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {artnet::AdapterAddresses{"art0", {"10.0.0.1", testing::kPrimaryIp}},
       "Listening on UDP 6454 at 2.173.104.22 (art0)", true},
      {artnet::AdapterAddresses{"art0", {"10.0.0.1"}}, "Listening; art0 lacks 2.173.104.22", false},
      {std::nullopt, "Listening, but adapter 00:0A:95:9D:68:16 is gone", false},
  };
  for (const Case& c : cases) {
    ports::testing::FakeDriverLibrary library;
    artnet::FixedAdapterLister adapters(std::string(testing::kMac) + "\n");
    testing::KeepingSender sender;
    ManualClock clock;
    KeptLog log;
    RuntimeOptions options;
    options.sender = &sender;
    options.log = &log;
    options.find_adapter = [&c](std::string_view mac) {
      EXPECT_EQ(mac, testing::kMac);
      return c.adapter;
    };
    Runtime runtime(library, adapters, clock, options);
    runtime.Start();
    EXPECT_EQ(runtime.health().line, c.line);
    EXPECT_EQ(runtime.health().ok, c.ok);
    // Told with the start-up lines, after the settings (which may choose
    // another adapter), in full, as a warning when the operator should act.
    EXPECT_THAT(log.lines, ::testing::Not(::testing::Contains(runtime.health().detail)));
    runtime.LogStartUp();
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), runtime.health().detail);
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), runtime.health().detail), 1);
    EXPECT_EQ(log.priorities.back(), c.ok ? LogPriority::kInfo : LogPriority::kWarning);
    // The advice the line refers to is printed just above it.
    if (c.adapter && !c.ok) {
      EXPECT_EQ(log.lines[log.lines.size() - 2],
                "advice: adapter art0 (00:0A:95:9D:68:16) must have the IP address 2.173.104.22 "
                "and the subnet mask 255.0.0.0");
    }
  }
}

// A library descriptor the loop cannot watch: the runtime tells the log and
// the user, and keeps the first such failure for the service to stop on.
TEST(LoopFailure, ALibraryDescriptorThatCannotBeWatchedIsLoggedAndShown) {
  struct ClosedDescriptor : ports::testing::FakeDriverLibrary {
    int NotificationFd() override { return fd; }
    int fd = -1;
  } library;
  artnet::FixedAdapterLister adapters(std::string(testing::kMac) + "\n");
  testing::KeepingSender sender;
  ManualClock clock;
  KeptLog log;
  RuntimeOptions options;
  options.sender = &sender;
  options.log = &log;
  options.find_adapter = [](std::string_view) { return std::nullopt; };
  Runtime runtime(library, adapters, clock, options);
  EXPECT_TRUE(runtime.loop_error().empty());
  library.fd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(library.fd, 0);
  ::close(library.fd);  // nothing opens a descriptor before Start() watches it
  runtime.Start();
  const std::string told =
      "The event loop could not watch the driver library's notifications (epoll_ctl: Bad file "
      "descriptor): nothing from it is handled until the program is restarted.";
  EXPECT_EQ(runtime.loop_error(), told);
  EXPECT_THAT(log.lines, ::testing::Contains(told));
  runtime.RunDue();
  EXPECT_THAT(runtime.TakeSnapshot().messages, ElementsAre(told));
  runtime.Stop();  // nothing to unwatch: nothing more told
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), told), 1);
}

// An ArtAddress naming the node and moving port 1's output universe.
std::vector<std::uint8_t> ArtAddress(const char* short_name, std::uint8_t universe) {
  std::vector<std::uint8_t> p = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x60, 0, 14, 0, 0};
  std::vector<std::uint8_t> name(18, 0);
  std::copy(short_name, short_name + std::strlen(short_name), name.begin());
  p.insert(p.end(), name.begin(), name.end());                       // 14 ShortName
  p.insert(p.end(), 64, 0);                                          // 32 LongName: unchanged
  p.insert(p.end(), {0x7F, 0x7F, 0x7F, 0x7F});                       // 96 SwIn: unchanged
  p.insert(p.end(), {static_cast<std::uint8_t>(0x80 | universe), 0x7F, 0x7F, 0x7F});  // SwOut
  p.insert(p.end(), {0x7F, 0, 0});  // SubSwitch unchanged, SwVideo, Command none
  return p;
}

// Remote programming reaches the operator's log: who, and what changed; a
// flood is counted, not written line by line.
TEST(ProgrammingLog, WhoAndWhatChangedAndAFloodCounted) {
  ports::testing::FakeDriverLibrary library;
  artnet::FixedAdapterLister adapters(std::string(testing::kMac) + "\n");
  testing::KeepingSender sender;
  ManualClock clock;
  KeptLog log;
  RuntimeOptions options;
  options.sender = &sender;
  options.log = &log;
  Runtime runtime(library, adapters, clock, options);
  runtime.Start();
  constexpr std::uint32_t kController = 0x02000009;  // 2.0.0.9
  log.lines.clear();
  const auto stage = ArtAddress("Stage", 5);
  runtime.OnDatagram(kController, stage);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "ArtAddress from 2.0.0.9: short name \"Stage\", port 1 output universe 5, addressing "
            "now from the network");
  EXPECT_EQ(runtime.node().state().UniOut[0], 5);
  runtime.OnDatagram(kController, stage);
  EXPECT_EQ(log.lines.back(), "ArtAddress from 2.0.0.9: nothing changed");
  // A sender off the node's network is dropped by the node: nothing to log.
  runtime.OnDatagram(0x0A000001, ArtAddress("Other", 7));
  EXPECT_EQ(log.lines.size(), 2u);

  for (int i = 0; i < 30; ++i) runtime.OnDatagram(kController, ArtAddress("Flood", i % 16));
  EXPECT_EQ(log.lines.size(), static_cast<std::size_t>(Runtime::kProgrammingLinesPerSecond));
  EXPECT_EQ(runtime.node().state().UniOut[0], 29 % 16);  // the node took every one
  clock.Advance(1s);
  runtime.OnDatagram(kController, ArtAddress("Last", 1));
  ASSERT_GE(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[log.lines.size() - 2], "22 more ArtAddress/ArtInput not logged in the second before");
  EXPECT_EQ(log.lines.back(),
            "ArtAddress from 2.0.0.9: short name \"Last\", port 1 output universe 1");
}

// A change of the Net is logged, whoever made it: the local choice once the
// start-up lines are out, a console's in its ArtAddress line.
TEST(ProgrammingLog, TheNetChangeIsLogged) {
  ports::testing::FakeDriverLibrary library;
  artnet::FixedAdapterLister adapters(std::string(testing::kMac) + "\n");
  testing::KeepingSender sender;
  ManualClock clock;
  KeptLog log;
  RuntimeOptions options;
  options.sender = &sender;
  options.log = &log;
  Runtime runtime(library, adapters, clock, options);
  runtime.Start();
  runtime.LogStartUp();
  log.lines.clear();
  ASSERT_TRUE(runtime.Configure(config::SetNet{3}));
  ASSERT_TRUE(runtime.Configure(config::SetNet{3}));  // no change, no line
  EXPECT_THAT(log.lines, ::testing::ElementsAre("Net 3 (was 0)"));
  auto net = ArtAddress("", 0);
  net[100] = 0x7F;        // SwOut of port 1: left
  net[12] = 0x80 | 0x21;  // NetSwitch: Net 33
  runtime.OnDatagram(0x02000009, net);
  EXPECT_EQ(log.lines.back(),
            "ArtAddress from 2.0.0.9: Net 33, addressing now from the network");
  EXPECT_EQ(runtime.node().state().Net, 33);
}

// A console's AcAcnSel and AcnPriority reach the configuration; both are
// logged.
TEST(ProgrammingLog, AConsoleSwitchesAPortsProtocol) {
  ports::testing::FakeDriverLibrary library;
  artnet::FixedAdapterLister adapters(std::string(testing::kMac) + "\n");
  testing::KeepingSender sender;
  ManualClock clock;
  KeptLog log;
  RuntimeOptions options;
  options.sender = &sender;
  options.log = &log;
  Runtime runtime(library, adapters, clock, options);
  runtime.Start();
  runtime.LogStartUp();
  log.lines.clear();
  auto select = ArtAddress("", 0);
  select[100] = 0x7F;   // SwOut of port 1: left
  select[105] = 150;    // AcnPriority
  select[106] = 0x72;   // AcAcnSel2: port 3 on sACN
  runtime.OnDatagram(0x02000009, select);
  EXPECT_EQ(runtime.config().port(3).protocol, config::Protocol::kSacn);
  EXPECT_EQ(runtime.config().acn_priority, 150);
  EXPECT_THAT(log.lines, ElementsAre("port 3: sACN, output and input, sACN universe 1",
                                     "ArtAddress from 2.0.0.9: sACN priority 150"));
  EXPECT_EQ(sender.sent.back().bytes[182 + 2], 0x01);  // GoodOutput of port 3
  select[105] = 255;
  select[106] = 0x62;  // AcArtNetSel2
  runtime.OnDatagram(0x02000009, select);
  EXPECT_EQ(runtime.config().port(3).protocol, config::Protocol::kArtNet);
  EXPECT_EQ(runtime.config().acn_priority, 150);
  EXPECT_EQ(log.lines[2], "port 3: Art-Net, output and input");
}

// A device the library will not open leaves its port unbound and told: a
// message for the window, a line for the log; the port waits for the device,
// and a service binds it when it comes again and opens.
TEST(DeviceKeeper, ADeviceThatCannotBeOpenedIsNotBoundToldAndWaitedFor) {
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "window");
    ports::testing::FakeDriverLibrary library;
    library.connected = {testing::kDevice1};
    library.refuse_open = {testing::kDevice1};
    artnet::FixedAdapterLister adapters(std::string(testing::kMac) + "\n");
    testing::KeepingSender sender;
    ManualClock clock;
    KeptLog log;
    RuntimeOptions options;
    options.sender = &sender;
    options.log = &log;
    options.rebind_devices = service;
    Runtime runtime(library, adapters, clock, options);
    runtime.Start();
    runtime.LogStartUp();
    log.lines.clear();
    runtime.RefreshDevices();
    runtime.Configure(config::BindDevice{1, testing::kDevice1, 0});

    EXPECT_FALSE(runtime.ports().Bound(1));
    EXPECT_THAT(log.lines, ElementsAre("port 1: device VTX0000000000001 could not be opened (the "
                                       "device refused the request); the port is not bound and "
                                       "waits for it"));
    runtime.RunDue();
    EXPECT_THAT(runtime.TakeSnapshot().messages,
                ElementsAre("Port 1: device VTX0000000000001 could not be opened (the device "
                            "refused the request). The port is not bound."));
    ASSERT_TRUE(runtime.WantedDevice(1).has_value());
    EXPECT_EQ(runtime.WantedDevice(1)->serial, testing::kDevice1);

    // Unplugged and back, answering now.
    library.refuse_open.clear();
    library.Unplug(testing::kDevice1);
    library.Plug(testing::kDevice1);
    EXPECT_EQ(runtime.ports().Bound(1), service);
    if (service) {
      EXPECT_EQ(log.lines.back(),
                "port 1: bound again to device VTX0000000000001 in mode 0: Standby");
      EXPECT_EQ(runtime.ports().PortSerial(1), testing::kDevice1);
    }
    runtime.Stop();
  }
}

// Drops by reason and datagrams that could not be sent: in the snapshot as
// counted, and in the log a line a minute at most, only while they grow.
TEST(Counters, InTheSnapshotAndALineAMinuteWhileTheyGrow) {
  struct FailingSender final : artnet::DatagramSender {
    void Queue(std::string_view, std::span<const std::uint8_t>) override {}
    void Flush() override {}
    std::uint64_t send_failures() const override { return failed; }
    std::uint64_t failed = 0;
  } sender;
  ports::testing::FakeDriverLibrary library;
  artnet::FixedAdapterLister adapters(std::string(testing::kMac) + "\n");
  ManualClock clock;
  KeptLog log;
  RuntimeOptions options;
  options.sender = &sender;
  options.log = &log;
  options.find_adapter = [](std::string_view) { return std::nullopt; };
  Runtime runtime(library, adapters, clock, options);
  runtime.Start();
  log.lines.clear();

  constexpr std::uint32_t kController = 0x02000009;  // 2.0.0.9, the node's network
  constexpr std::uint32_t kStranger = 0x0A000001;    // 10.0.0.1
  const std::vector<std::uint8_t> poll = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0, 14, 0, 0};
  std::vector<std::uint8_t> reply = poll;
  reply[9] = 0x21;  // an ArtPollReply: ordinary traffic, not for the log
  std::vector<std::uint8_t> not_art_net = poll;
  not_art_net[0] = 'B';
  const std::vector<std::uint8_t> short_one = {'A', 'r', 't'};
  const auto feed = [&](std::uint32_t from, const std::vector<std::uint8_t>& bytes, int times) {
    for (int i = 0; i < times; ++i) runtime.OnDatagram(from, bytes);
  };
  const auto minute = [&] {
    for (int s = 0; s < 60; ++s) {
      clock.Advance(1s);
      runtime.RunDue();
    }
  };
  const auto counter_lines = [&] {
    std::vector<std::string> lines;
    for (const auto& l : log.lines) {
      if (l.find("in the last minute") != std::string::npos) lines.push_back(l);
    }
    return lines;
  };

  feed(kController, short_one, 9);
  feed(kStranger, poll, 3);
  feed(kController, reply, 5);
  sender.failed = 2;
  clock.Advance(59s);
  runtime.RunDue();
  EXPECT_TRUE(counter_lines().empty());  // not before the minute is over
  clock.Advance(1s);
  runtime.RunDue();
  EXPECT_THAT(counter_lines(),
              ElementsAre("12 datagrams dropped in the last minute: 3 from another network, 9 too "
                          "short; 2 could not be sent"));
  clock.Advance(Runtime::kSnapshotInterval);
  runtime.RunDue();
  const NodeCounters shown = runtime.TakeSnapshot().counters;
  EXPECT_EQ(shown.Dropped(artnet::DropReason::kTooShort), 9u);
  EXPECT_EQ(shown.Dropped(artnet::DropReason::kForeignNetwork), 3u);
  EXPECT_EQ(shown.Dropped(artnet::DropReason::kUnknownOpCode), 5u);
  EXPECT_EQ(shown.send_failures, 2u);

  // A quiet minute, and one of ordinary traffic alone: no line.
  minute();
  feed(kController, reply, 4);
  minute();
  EXPECT_EQ(counter_lines().size(), 1u);
  EXPECT_EQ(runtime.TakeSnapshot().counters.Dropped(artnet::DropReason::kUnknownOpCode), 9u);

  // They grow again: one line for the minute, whatever came in it.
  feed(kController, not_art_net, 1);
  clock.Advance(10s);
  runtime.RunDue();
  sender.failed = 3;
  minute();
  EXPECT_THAT(counter_lines(),
              ElementsAre(::testing::_, "1 datagram dropped in the last minute: 1 not Art-Net; 1 "
                                        "could not be sent"));
  sender.failed = 5;
  minute();
  EXPECT_EQ(counter_lines().back(), "2 datagrams could not be sent in the last minute");
}

class Snapshots : public testing::RuntimeTest {};

// However many changes come, a view is woken once and not again until it
// took the snapshot, and snapshots are at least the interval apart.
TEST_F(Snapshots, CoalescedToOnePerIntervalAndOneWakeUntilTaken) {
  testing::CountingSink sink;
  runtime_.SetSnapshotSink(&sink);
  Create();
  runtime_.RunDue();
  EXPECT_EQ(sink.wakes, 1);
  const std::uint64_t first = runtime_.snapshots_published();
  for (int i = 0; i < 100; ++i) {
    runtime_.Configure(config::SetSubnet{i % 16});
    runtime_.RunDue();
    clock_.Advance(100us);
  }
  EXPECT_EQ(runtime_.snapshots_published(), first);  // 10 ms: still within the interval
  clock_.Advance(Runtime::kSnapshotInterval);
  runtime_.RunDue();
  EXPECT_EQ(runtime_.snapshots_published(), first + 1);
  EXPECT_EQ(sink.wakes, 1);  // the first wake was not answered yet
  Snapshot s = runtime_.TakeSnapshot();
  EXPECT_EQ(s.config.subnet, 99 % 16);
  EXPECT_EQ(s.node.Subnet, 3);
  // Nothing changed: no snapshot, no wake.
  clock_.Advance(1s);
  runtime_.RunDue();  // the tick sets the lamp
  clock_.Advance(Runtime::kSnapshotInterval);
  runtime_.RunDue();
  const std::uint64_t after_tick = runtime_.snapshots_published();
  EXPECT_EQ(sink.wakes, 2);
  clock_.Advance(Runtime::kSnapshotInterval);
  runtime_.RunDue();
  EXPECT_EQ(runtime_.snapshots_published(), after_tick);
  EXPECT_EQ(sink.wakes, 2);
}

TEST_F(Snapshots, TheViewerFrameIsCopiedOnTheRuntimeSide) {
  Create();
  runtime_.frames().PortOutFrame[1][5] = 9;
  runtime_.frames().PortInFrame[1][5] = 7;
  runtime_.SetViewerSource(3);  // port 2's output
  dmx::DmxFrame frame{};
  ASSERT_TRUE(runtime_.CopyViewerFrame(3, frame));
  EXPECT_EQ(frame[5], 9);
  runtime_.frames().PortOutFrame[1][5] = 10;
  EXPECT_TRUE(runtime_.CopyViewerFrame(3, frame));
  EXPECT_EQ(frame[5], 9);  // until the next event has passed
  runtime_.RunDue();
  EXPECT_TRUE(runtime_.CopyViewerFrame(3, frame));
  EXPECT_EQ(frame[5], 10);
  EXPECT_FALSE(runtime_.CopyViewerFrame(9, frame));
  EXPECT_FALSE(runtime_.CopyViewerFrame(0, frame));
}

// A parked viewer is told once when its frame changes from what it shows;
// not when it already differs (it keeps refreshing), nor after a switch.
TEST_F(Snapshots, AWatchedViewerFrameWakesTheViewOnceWhenItChanges) {
  testing::CountingSink sink;
  runtime_.SetSnapshotSink(&sink);
  Create();
  runtime_.SetViewerSource(1);
  dmx::DmxFrame shown{};
  ASSERT_TRUE(runtime_.CopyViewerFrame(1, shown));
  EXPECT_FALSE(runtime_.WatchViewerFrame(2, shown));  // not the chosen source
  ASSERT_TRUE(runtime_.WatchViewerFrame(1, shown));
  runtime_.RunDue();
  EXPECT_EQ(sink.viewer_wakes, 0);  // nothing changed
  runtime_.frames().PortOutFrame[0][0] = 1;
  runtime_.RunDue();
  EXPECT_EQ(sink.viewer_wakes, 1);
  runtime_.frames().PortOutFrame[0][0] = 2;
  runtime_.RunDue();
  EXPECT_EQ(sink.viewer_wakes, 1);  // once per watch

  EXPECT_FALSE(runtime_.WatchViewerFrame(1, shown));  // differs already
  ASSERT_TRUE(runtime_.CopyViewerFrame(1, shown));
  ASSERT_TRUE(runtime_.WatchViewerFrame(1, shown));
  runtime_.SetViewerSource(2);
  runtime_.frames().PortOutFrame[0][0] = 3;
  runtime_.RunDue();
  EXPECT_EQ(sink.viewer_wakes, 1);  // the switch ended the watch
}

// On its own thread: commands run in the order they were posted, Call waits
// for its own, and nothing waits for a runtime that has ended.
TEST(RuntimeThread, CommandsRunInOrderAndCallWaits) {
  ports::testing::FakeDriverLibrary library;
  artnet::FixedAdapterLister adapters(std::string(testing::kMac) + "\n");
  testing::KeepingSender sender;
  SystemClock clock;
  RuntimeOptions options;
  options.sender = &sender;
  Runtime runtime(library, adapters, clock, options);
  runtime.MarkThreaded();
  std::thread thread([&] { runtime.Run(); });
  std::vector<int> seen;
  for (int i = 0; i < 200; ++i) {
    runtime.Post([i, &seen](Runtime& r) {
      r.Configure(config::SetOutputUniverse{1, i % 16});
      seen.push_back(i);
    });
  }
  std::uint8_t universe = 0;
  runtime.Call([&](Runtime& r) { universe = r.node().state().UniOut[0]; });
  EXPECT_EQ(universe, 199 % 16);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  const Snapshot s = runtime.TakeSnapshot();
  EXPECT_EQ(s.config.port(1).output_universe, 199 % 16);  // Call published what it did
  runtime.RequestStop();
  thread.join();
  EXPECT_THAT(library.calls, ::testing::Contains("UnregisterInterfaceChangeNotification"));
  bool ran = false;
  runtime.Call([&](Runtime&) { ran = true; });  // ended: returns without running
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace veltrane::runtime
