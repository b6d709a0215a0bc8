// SPDX-License-Identifier: MIT
// The DMX core's merge points as both protocols feed them, on short frames
// and a stepped clock: the first source, a second that starts the merge, a
// third refused, the loss times of each protocol, the sync holds of each
// protocol (an ArtSync leaves a port fed by sACN alone; E1.31's
// synchronization holds a port until its packet, or 2.5 s), the owners of
// the levels and the four failsafe outputs.
#include "dmx/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::dmx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

SourceKey Cid(std::uint8_t last) {
  std::array<std::uint8_t, 16> cid = {0x6B, 0x1D, 0x9A, 0x02, 0x44, 0x10, 0x4C, 0xE1,
                                      0x8F, 0x30, 0x11, 0x22, 0x33, 0x44, 0x55, last};
  return SourceKey::FromCid(cid);
}

struct Recorder final : CoreObserver {
  void SourceAdded(int port, const Source& s) override { Note(port, "added", s); }
  void SourceGone(int port, const Source& s, GoneReason why) override {
    Note(port, "gone " + std::string(GoneReasonName(why)), s);
  }
  void SourceLimitReached(int port, const Source& s) override { Note(port, "refused", s); }
  void MergeStarted(int port) override { log.push_back(std::to_string(port) + " merge started"); }
  void MergeEnded(int port) override { log.push_back(std::to_string(port) + " merge ended"); }
  void Note(int port, const std::string& what, const Source& s) {
    log.push_back(std::to_string(port) + " " + what + " " + std::to_string(s.address & 0xFF) +
                  (s.Name().empty() ? "" : " \"" + std::string(s.Name()) + "\""));
  }
  std::vector<std::string> log;
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frames.PortOutActive = {true, true, true, true};
    core.SetObserver(Protocol::kArtNet, &artnet);
    core.SetObserver(Protocol::kSacn, &sacn);
    core.SetTime(now);
  }
  // An Art-Net frame from 10.0.0.n.
  MergeResult Art(int port, std::uint8_t n, const Bytes& levels) {
    Feed feed;
    feed.address = 0x0A000000U | n;
    feed.key = SourceKey::FromIpv4(feed.address);
    return core.Receive(port, feed, levels);
  }
  // An sACN frame of source n (its CID's last byte, its address's last octet).
  MergeResult Sacn(int port, std::uint8_t n, const Bytes& levels, std::uint8_t priority = 100,
                   std::uint16_t sync = 0) {
    const std::string name = "Desk " + std::string(1, static_cast<char>('A' + n - 1));
    const auto* text = reinterpret_cast<const std::uint8_t*>(name.data());
    Feed feed;
    feed.key = Cid(n);
    feed.protocol = Protocol::kSacn;
    feed.priority = priority;
    feed.address = 0x02000000U | n;
    feed.name = std::span(text, name.size());
    feed.sync_address = sync;
    return core.Receive(port, feed, levels);
  }
  void Step(milliseconds by) {
    now += by;
    core.Expire(now);
  }
  Bytes Out(int port = 1, std::size_t n = 4) const {
    const auto& f = frames.PortOutFrame[static_cast<std::size_t>(port - 1)];
    return Bytes(f.ch.begin(), f.ch.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<std::string> Names(int port) const {
    std::vector<std::string> names;
    for (int slot = 0; slot < kMaxSources; ++slot) {
      const Source& s = core.SlotSource(port, slot);
      if (!s.key.IsNone()) names.emplace_back(s.Name());
    }
    return names;
  }

  PortFrames frames;
  Core core{frames};
  Recorder artnet;
  Recorder sacn;
  TimePoint now{seconds(1000)};
};

// Art-Net: the first source straight through, a second starts the merge, a
// third is refused once; a merging source is dropped on the eleventh tick,
// the lone one never.
TEST_F(CoreTest, ArtNetKeepsTwoSourcesAndItsTickTimeOuts) {
  EXPECT_EQ(Art(1, 1, {10, 20}), MergeResult::kTaken);
  EXPECT_EQ(Out(), (Bytes{10, 20, 0, 0}));
  EXPECT_EQ(Art(1, 2, {5, 30, 7}), MergeResult::kTaken);
  EXPECT_EQ(Out(), (Bytes{10, 30, 7, 0}));
  EXPECT_EQ(Art(1, 3, {99}), MergeResult::kSourceLimit);
  EXPECT_EQ(Art(1, 3, {99}), MergeResult::kSourceLimit);
  EXPECT_EQ(Out(), (Bytes{10, 30, 7, 0}));
  EXPECT_EQ(artnet.log,
            (std::vector<std::string>{"1 added 1", "1 added 2", "1 merge started", "1 refused 3"}));
  EXPECT_EQ(core.Contributors(1), 0b11U);
  std::array<std::uint8_t, kDmxChannels> owner{};
  core.Owners(1, owner);
  EXPECT_EQ(owner[0], 0);  // 10 over 5
  EXPECT_EQ(owner[1], 1);  // 30 over 20
  EXPECT_EQ(owner[2], 1);
  EXPECT_EQ(owner[3], Merger::kNoOwner);

  artnet.log.clear();
  for (int t = 0; t < 10; ++t) core.ArtNetTick();
  ASSERT_EQ(Art(1, 2, {5, 30, 7}), MergeResult::kTaken);  // B refreshed at tick 10
  core.ArtNetTick();                                      // A silent for 11 ticks
  EXPECT_EQ(artnet.log, (std::vector<std::string>{"1 merge ended", "1 gone timed out 1"}));
  EXPECT_EQ(Out(), (Bytes{5, 30, 7, 0}));
  for (int t = 0; t < 30; ++t) core.ArtNetTick();
  EXPECT_EQ(core.source_count(1), 1);  // the lone source stays
  EXPECT_EQ(Out(), (Bytes{5, 30, 7, 0}));
}

// sACN: eight sources, the ninth refused; the highest priority wins; a
// source goes on termination or after 2.5 s, several at once in one merge;
// the output stays when all are gone.
TEST_F(CoreTest, SacnPrioritiesLimitAndLossTime) {
  for (std::uint8_t n = 1; n <= 8; ++n) {
    ASSERT_EQ(Sacn(2, n, {n, static_cast<std::uint8_t>(10 * n)}), MergeResult::kTaken);
  }
  EXPECT_EQ(Sacn(2, 9, {255}), MergeResult::kSourceLimit);
  EXPECT_EQ(Out(2), (Bytes{8, 80, 0, 0}));
  EXPECT_EQ(std::popcount(core.Contributors(2)), 1);  // HTP: source 8 has the highest of both

  ASSERT_EQ(Sacn(2, 3, {1, 1, 1}, 150), MergeResult::kTaken);
  EXPECT_EQ(Out(2), (Bytes{1, 1, 1, 0}));
  EXPECT_EQ(core.Contributors(2), 1U << 2);

  sacn.log.clear();
  ASSERT_EQ(core.Terminate(2, Cid(3)), MergeResult::kTaken);
  EXPECT_EQ(Out(2), (Bytes{8, 80, 0, 0}));
  Step(milliseconds(1000));
  ASSERT_EQ(Sacn(2, 5, {200}), MergeResult::kTaken);
  Step(milliseconds(1499));
  EXPECT_EQ(core.source_count(2), 7);
  Step(milliseconds(1));  // six silent for 2.5 s go together
  EXPECT_EQ(core.source_count(2), 1);
  EXPECT_EQ(Out(2), (Bytes{200, 0, 0, 0}));
  Step(milliseconds(1000));
  EXPECT_EQ(core.source_count(2), 0);
  EXPECT_EQ(Out(2), (Bytes{200, 0, 0, 0}));  // held as it was
  EXPECT_EQ(sacn.log.front(), "2 gone terminated 3 \"Desk C\"");
  EXPECT_EQ(sacn.log.back(), "2 gone timed out 5 \"Desk E\"");
  EXPECT_EQ(sacn.log.size(), 9U);  // eight gone, and the merge's end when one was left
  EXPECT_EQ(std::count(sacn.log.begin(), sacn.log.end(), "2 merge ended"), 1);
  EXPECT_TRUE(artnet.log.empty());
}

// A port takes one protocol at a time: the other's sources give way, told,
// and the view lists each source's protocol, name and priority.
TEST_F(CoreTest, AnotherProtocolsDataTakesThePort) {
  ASSERT_EQ(Art(3, 1, {10}), MergeResult::kTaken);
  ASSERT_EQ(Art(3, 2, {20}), MergeResult::kTaken);
  ASSERT_TRUE(core.NameSources(Protocol::kArtNet, 0x0A000002U,
                               std::span(reinterpret_cast<const std::uint8_t*>("Desk C"), 6)));
  EXPECT_EQ(Names(3), (std::vector<std::string>{"", "Desk C"}));
  ASSERT_EQ(Sacn(3, 1, {5}, 120), MergeResult::kTaken);
  EXPECT_EQ(Out(3, 1), (Bytes{5}));
  EXPECT_EQ(Names(3), (std::vector<std::string>{"Desk A"}));
  const Source& s = core.SlotSource(3, 0);
  EXPECT_EQ(s.protocol, Protocol::kSacn);
  EXPECT_EQ(s.priority, 120);
  EXPECT_EQ(s.first_seen, now);
  EXPECT_EQ(artnet.log, (std::vector<std::string>{"3 added 1", "3 added 2", "3 merge started",
                                                  "3 gone port stopped listening 1",
                                                  "3 gone port stopped listening 2 \"Desk C\""}));
}

// An ArtSync holds the ports fed by Art-Net only: a port fed by sACN keeps
// the levels its sources set, through every hold and release.
TEST_F(CoreTest, ArtSyncLeavesAnSacnPortAlone) {
  ASSERT_EQ(Sacn(4, 1, {10, 20, 30, 40}), MergeResult::kTaken);
  ASSERT_EQ(Art(1, 1, {1}), MergeResult::kTaken);
  core.HoldArtNet();
  EXPECT_FALSE(core.held(4));
  ASSERT_EQ(Art(1, 1, {2}), MergeResult::kTaken);
  ASSERT_EQ(Sacn(4, 1, {90, 80, 70, 60}), MergeResult::kTaken);
  EXPECT_EQ(Out(1, 1), (Bytes{1}));  // held
  EXPECT_EQ(Out(4), (Bytes{90, 80, 70, 60}));
  core.ReleaseArtNet();
  EXPECT_EQ(Out(1, 1), (Bytes{2}));
  EXPECT_EQ(Out(4), (Bytes{90, 80, 70, 60}));
  core.StopArtNet();
  EXPECT_EQ(Out(4), (Bytes{90, 80, 70, 60}));

  // A port held before any source fed it lets go as sACN comes.
  core.HoldArtNet();
  EXPECT_TRUE(core.held(2));
  ASSERT_EQ(Sacn(2, 2, {7}), MergeResult::kTaken);
  EXPECT_FALSE(core.held(2));
  EXPECT_EQ(Out(2, 1), (Bytes{7}));
  core.ReleaseArtNet();
  EXPECT_EQ(Out(2, 1), (Bytes{7}));
}

// E1.31 synchronization: data naming a synchronization address reaches the
// output only with that address's packet; with none for 2.5 s (from the
// first data naming it) it goes out at once, until one is heard again.
TEST_F(CoreTest, UniverseSynchronizationHoldsUntilItsPacket) {
  ASSERT_EQ(Sacn(1, 1, {10}, 100, 7000), MergeResult::kTaken);
  EXPECT_EQ(Out(1, 1), (Bytes{0}));
  EXPECT_EQ(core.sync_address(1), 7000);
  core.Synchronize(7001);  // another address
  EXPECT_EQ(Out(1, 1), (Bytes{0}));
  core.Synchronize(7000);
  EXPECT_EQ(Out(1, 1), (Bytes{10}));
  ASSERT_EQ(Sacn(1, 1, {20}, 100, 7000), MergeResult::kTaken);
  EXPECT_EQ(Out(1, 1), (Bytes{10}));
  Step(milliseconds(2499));
  EXPECT_EQ(Out(1, 1), (Bytes{10}));
  Step(milliseconds(1));  // 2.5 s since the last synchronization
  EXPECT_EQ(Out(1, 1), (Bytes{20}));
  ASSERT_EQ(Sacn(1, 1, {30}, 100, 7000), MergeResult::kTaken);
  EXPECT_EQ(Out(1, 1), (Bytes{30}));  // at once now
  core.Synchronize(7000);             // heard again: the next data waits
  ASSERT_EQ(Sacn(1, 1, {40}, 100, 7000), MergeResult::kTaken);
  EXPECT_EQ(Out(1, 1), (Bytes{30}));
  ASSERT_EQ(Sacn(1, 1, {50}), MergeResult::kTaken);  // naming none: out at once
  EXPECT_EQ(Out(1, 1), (Bytes{50}));
  EXPECT_FALSE(core.held(1));
}

// The failsafe engages on a port that had data after the set time without a
// frame of either protocol, and leaves when data comes again; each mode's
// output on a stepped clock.
TEST_F(CoreTest, FailsafeOutputs) {
  DmxFrame scene;
  scene[0] = 11;
  scene[1] = 22;
  struct Case {
    const char* name;
    FailsafeMode mode;
    Bytes engaged;
  };
  const Case cases[] = {
      {"hold", FailsafeMode::kHold, {70, 80, 0}},
      {"zero", FailsafeMode::kZero, {0, 0, 0}},
      {"full", FailsafeMode::kFull, {255, 255, 255}},
      {"scene", FailsafeMode::kScene, {11, 22, 0}},
  };
  int port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core.SetFailsafe(port, c.mode, seconds(3));
    core.SetFailsafeScene(port, scene);
    Step(seconds(30));  // no data yet: nothing engages
    EXPECT_FALSE(core.failsafe_engaged(port));
    core.SetTime(now);
    ASSERT_EQ(port % 2 == 0 ? Sacn(port, 1, {70, 80}) : Art(port, 1, {70, 80}),
              MergeResult::kTaken);
    Step(milliseconds(2999));
    EXPECT_FALSE(core.failsafe_engaged(port));
    Step(milliseconds(1));
    EXPECT_TRUE(core.failsafe_engaged(port));
    EXPECT_EQ(Out(port, 3), c.engaged);
    ASSERT_EQ(Art(port, 1, {5}), MergeResult::kTaken);
    EXPECT_FALSE(core.failsafe_engaged(port));
    EXPECT_EQ(Out(port, 3), (Bytes{5, 0, 0}));
    ++port;
  }
  core.SetFailsafe(1, FailsafeMode::kZero, seconds(0));
  EXPECT_EQ(core.failsafe_time(1), kFailsafeTimeMin);
  core.SetFailsafe(1, FailsafeMode::kZero, seconds(600));
  EXPECT_EQ(core.failsafe_time(1), kFailsafeTimeMax);
  EXPECT_EQ(core.failsafe_time(2), seconds(3));
  EXPECT_EQ(Core(frames).failsafe_time(1), kFailsafeTimeDefault);
  EXPECT_EQ(Core(frames).failsafe_mode(1), FailsafeMode::kHold);
}

// The next deadline covers the loss times, the synchronization lapse and
// the failsafe; nothing waits on a core without data.
TEST_F(CoreTest, NextDeadline) {
  EXPECT_EQ(core.NextDeadline(), TimePoint::max());
  ASSERT_EQ(Art(1, 1, {1}), MergeResult::kTaken);
  EXPECT_EQ(core.NextDeadline(), now + kFailsafeTimeDefault);
  ASSERT_EQ(Sacn(2, 1, {1}, 100, 9), MergeResult::kTaken);
  EXPECT_EQ(core.NextDeadline(), now + kSacnLossTimeout);
}

}  // namespace
}  // namespace veltrane::dmx
