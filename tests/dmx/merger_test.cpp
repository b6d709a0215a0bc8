// SPDX-License-Identifier: MIT
// The DMX core's merger on short frames and a stepped clock: priorities,
// equal-priority HTP and LTP, the source limit, time-outs, per-channel
// priorities, wide keys and what the observer hears. The Art-Net node's use
// of it (two sources, its port step) is tests/artnet/merge_engine_test.cpp's.
#include "dmx/merger.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::dmx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keys of 16 bytes that differ only in their last byte, as CIDs may.
SourceKey Cid(std::uint8_t last) {
  std::array<std::uint8_t, 16> cid = {0x6B, 0x1D, 0x9A, 0x02, 0x44, 0x10, 0x4C, 0xE1,
                                      0x8F, 0x30, 0x11, 0x22, 0x33, 0x44, 0x55, last};
  return SourceKey::FromCid(cid);
}
const SourceKey kA = Cid(0xA1);
const SourceKey kB = Cid(0xA2);
const SourceKey kC = Cid(0xA3);

std::string Name(const SourceKey& k) {
  if (k == kA) return "A";
  if (k == kB) return "B";
  if (k == kC) return "C";
  return "?";
}

struct RecordingObserver final : MergeObserver {
  void SourceAdded(int port, const SourceKey& s) override { Note(port, "added " + Name(s)); }
  void SourceRemoved(int port, const SourceKey& s) override { Note(port, "removed " + Name(s)); }
  void SourceLimitReached(int port, const SourceKey& s) override { Note(port, "limit " + Name(s)); }
  void MergeStarted(int port) override { Note(port, "merge started"); }
  void MergeEnded(int port) override { Note(port, "merge ended"); }
  void Note(int port, const std::string& what) {
    EXPECT_EQ(port, 3);
    log.push_back(what);
  }
  std::vector<std::string> log;
};

class MergerTest : public ::testing::Test {
 protected:
  MergeResult Send(const SourceKey& from, const Bytes& levels, std::uint8_t priority = 100) {
    return merger->Receive(from, priority, levels, now);
  }
  Bytes Out(std::size_t n = 4) const {
    return Bytes(output.ch.begin(), output.ch.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void Make(const MergerSettings& s) { merger.emplace(3, s, output, output_active, observer); }

  DmxFrame output;
  bool output_active = true;
  RecordingObserver observer;
  MergeTime now = 0;
  std::optional<Merger> merger{std::in_place, 3,       MergerSettings{.source_limit = 4}, output,
                               output_active, observer};
};

struct Feed {
  SourceKey from;
  std::uint8_t priority;
  Bytes levels;
};

// One row: the mode, the frames in the order they arrive, the output after.
struct MergeCase {
  const char* name;
  MergeMode mode;
  std::vector<Feed> feeds;
  Bytes out;
};

TEST_F(MergerTest, PriorityThenModeDecideEachChannel) {
  const MergeCase cases[] = {
      {"higher priority wins, though lower",
       MergeMode::kHtp,
       {{kA, 100, {10, 200}}, {kB, 150, {50, 100}}},
       {50, 100, 0, 0}},
      {"a lower priority's longer frame carries on",
       MergeMode::kHtp,
       {{kA, 150, {10, 200, 30}}, {kB, 100, {50, 100, 7, 9}}},
       {10, 200, 30, 9}},
      {"priority 0 alone still drives", MergeMode::kHtp, {{kA, 0, {5, 6}}}, {5, 6, 0, 0}},
      {"equal priority, HTP: highest per channel",
       MergeMode::kHtp,
       {{kA, 100, {10, 200, 0}}, {kB, 100, {50, 100, 7}}, {kC, 99, {255, 255, 255, 255}}},
       {50, 200, 7, 255}},  // channel 4: only the lower one carries it
      {"equal priority, LTP: newest per channel it carries",
       MergeMode::kLtp,
       {{kA, 100, {1, 1, 1, 1}}, {kB, 100, {2, 2}}, {kC, 100, {3}}},
       {3, 2, 1, 1}},
      {"LTP: a newer longer frame hides the older ones",
       MergeMode::kLtp,
       {{kA, 100, {1, 1, 1}}, {kB, 100, {2}}, {kA, 100, {4, 4, 4}}},
       {4, 4, 4, 0}},
      {"LTP among the highest only",
       MergeMode::kLtp,
       {{kA, 120, {1, 1}}, {kB, 120, {2}}, {kC, 50, {9, 9, 9}}},
       {2, 1, 9, 0}},
  };
  for (const auto& c : cases) {
    merger->Reset();
    output = {};
    merger->SetMode(c.mode);
    for (const auto& f : c.feeds)
      ASSERT_EQ(Send(f.from, f.levels, f.priority), MergeResult::kTaken);
    EXPECT_EQ(Out(), c.out) << c.name;
  }
}

// sACN's start code 0xDD: a priority per channel, 0 where the source does
// not drive the channel; none again falls back to the frame's priority.
TEST_F(MergerTest, ChannelPrioritiesDecidePerChannelUntilWithdrawn) {
  Send(kA, {10, 10, 10, 10});
  Send(kB, {90, 90, 90});
  ASSERT_EQ(merger->SetChannelPriorities(kB, Bytes{0, 150, 100, 50}), MergeResult::kTaken);
  // 1: B does not drive it; 2: B is higher; 3: equal, HTP; 4: beyond B's frame.
  EXPECT_EQ(Out(5), (Bytes{10, 90, 90, 10, 0}));
  merger->SetMode(MergeMode::kLtp);
  Send(kA, {20, 20, 20, 20});
  EXPECT_EQ(Out(5), (Bytes{20, 90, 20, 20, 0}));
  ASSERT_EQ(merger->SetChannelPriorities(kB, {}), MergeResult::kTaken);
  EXPECT_EQ(Out(5), (Bytes{20, 20, 20, 20, 0}));  // both at 100 again: A sent last
  // A lone source's channels of priority 0 are driven by nobody.
  merger->Reset();
  Send(kC, {7, 7, 7});
  merger->SetChannelPriorities(kC, Bytes{1, 0, 1});
  EXPECT_EQ(Out(), (Bytes{7, 0, 7, 0}));
}

TEST_F(MergerTest, EveryRefusalHasItsResultAndChangesNothing) {
  Make({.source_limit = 2});
  Send(kA, {1, 2});
  Send(kB, {3});
  const DmxFrame before = output;
  struct Case {
    const char* name;
    MergeResult got;
    MergeResult want;
  };
  const Case cases[] = {
      {"no key", merger->Receive(kNoSource, 100, Bytes{9}, now), MergeResult::kNoKey},
      {"an address key of 0.0.0.0 and port 0", Send(SourceKey::FromIpv4(0, 0), {9}),
       MergeResult::kNoKey},
      {"priority 201", Send(kA, {9}, 201), MergeResult::kPriorityOutOfRange},
      {"a third source at the limit of two", Send(kC, {9, 9, 9}), MergeResult::kSourceLimit},
      {"channel priorities of a source not held", merger->SetChannelPriorities(kC, Bytes{1}),
       MergeResult::kUnknownSource},
      {"a channel priority of 201", merger->SetChannelPriorities(kA, Bytes{100, 201}),
       MergeResult::kPriorityOutOfRange},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(output, before);
  EXPECT_EQ(merger->source_count(), 2);
  EXPECT_FALSE(merger->Slot(0).channel_priorities);
}

TEST_F(MergerTest, SourceLimitRefusesNewcomersAndIsToldOncePerEpisode) {
  Make({.source_limit = 2, .timeout = 5, .keep_last_source = true});
  Send(kA, {10});
  Send(kB, {20});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(kC, {99}), MergeResult::kSourceLimit);
  EXPECT_EQ(Out(1), Bytes{20});
  EXPECT_EQ(merger->Slot(2).source, kNoSource);  // no slot beyond the limit
  // A falls silent and goes; C takes its slot, the lowest free one.
  now = 6;
  Send(kB, {20});
  merger->Expire(now);
  EXPECT_EQ(Send(kC, {99}), MergeResult::kTaken);
  EXPECT_EQ(merger->Slot(0).source, kC);
  EXPECT_EQ(Out(1), Bytes{99});
  EXPECT_EQ(Send(kA, {1}), MergeResult::kSourceLimit);
  EXPECT_EQ(observer.log,
            (std::vector<std::string>{"added A", "added B", "merge started", "limit C", "removed A",
                                      "merge ended", "added C", "merge started", "limit A"}));
}

// Time in the caller's unit (here 100 ms, sACN's 2.5 s as 25): a source goes
// when it has been silent for more than the time-out.
TEST_F(MergerTest, SilentSourcesGoAfterTheTimeOutOnASteppedClock) {
  Make({.source_limit = 4, .timeout = 25, .keep_last_source = false});
  Send(kA, {10, 200});
  now = 3;
  Send(kB, {50, 100, 7});
  merger->Expire(25);  // A: 25 since its last frame, not more
  EXPECT_EQ(merger->source_count(), 2);
  merger->Expire(28);  // A goes; B: 25 since its last frame
  EXPECT_EQ(merger->source_count(), 1);
  EXPECT_EQ(merger->Slot(0).source, kNoSource);
  EXPECT_EQ(Out(), (Bytes{50, 100, 7, 0}));  // B alone
  EXPECT_EQ(merger->Slot(0).length, 2);      // A's slot keeps its last frame
  merger->Expire(29);
  EXPECT_EQ(merger->source_count(), 0);
  EXPECT_EQ(Out(), (Bytes{50, 100, 7, 0}));  // nobody left: the output holds
  EXPECT_EQ(observer.log, (std::vector<std::string>{"added A", "added B", "merge started",
                                                    "removed A", "merge ended", "removed B"}));
}

// Remove (an sACN source that ended its stream): the others merge on at
// once, the slot is free for a newcomer, and the last one's going leaves
// the output as it was.
TEST_F(MergerTest, RemoveLetsASourceGoAtOnceAndTheLastLeavesTheOutput) {
  Make({.source_limit = 2, .timeout = 1000, .keep_last_source = true});
  Send(kA, {10, 200}, 150);
  Send(kB, {50, 100}, 100);
  EXPECT_EQ(Out(2), (Bytes{10, 200}));
  EXPECT_EQ(merger->Remove(kC), MergeResult::kUnknownSource);
  EXPECT_EQ(merger->Remove(kNoSource), MergeResult::kNoKey);
  EXPECT_EQ(merger->Remove(kA), MergeResult::kTaken);
  EXPECT_EQ(Out(2), (Bytes{50, 100}));  // B's, without waiting for a frame of B
  EXPECT_EQ(Send(kC, {1}), MergeResult::kTaken);  // A's slot is free
  EXPECT_EQ(merger->Slot(0).source, kC);
  EXPECT_EQ(Out(2), (Bytes{50, 100}));  // B and C, HTP
  EXPECT_EQ(merger->Remove(kB), MergeResult::kTaken);
  EXPECT_EQ(Out(2), (Bytes{1, 0}));  // C alone
  EXPECT_EQ(merger->Remove(kC), MergeResult::kTaken);  // keep_last binds Expire only
  EXPECT_EQ(merger->source_count(), 0);
  EXPECT_EQ(Out(2), (Bytes{1, 0}));  // nobody left: held
  EXPECT_EQ(observer.log,
            (std::vector<std::string>{"added A", "added B", "merge started", "removed A",
                                      "merge ended", "added C", "merge started", "removed B",
                                      "merge ended", "removed C"}));
}

// Several going at one time: one write from those left, so the order they
// are named in does not matter, and with none left driving a channel the
// output is the merge from before they went.
TEST_F(MergerTest, RemovingSeveralAtOnceWritesOnceWhateverTheOrder) {
  for (const bool a_first : {true, false}) {
    Make({.source_limit = 3, .timeout = 1000, .keep_last_source = false});
    output = {};
    observer.log.clear();
    Send(kA, {10, 0});
    Send(kB, {0, 20});
    Send(kC, {});  // held, carrying no channel
    EXPECT_EQ(Out(2), (Bytes{10, 20}));
    const std::vector<SourceKey> going = a_first ? std::vector{kA, kB} : std::vector{kB, kA};
    EXPECT_EQ(merger->Remove(going), MergeResult::kTaken);
    EXPECT_EQ(Out(2), (Bytes{10, 20})) << a_first;
    EXPECT_EQ(merger->source_count(), 1);
    EXPECT_EQ(observer.log, (std::vector<std::string>{"added A", "added B", "merge started",
                                                      "added C", "removed A", "removed B",
                                                      "merge ended"}));
    EXPECT_EQ(merger->Remove(going), MergeResult::kUnknownSource);
  }
}

TEST_F(MergerTest, WithKeepLastTheLowerSlotGoesAndTheLastStaysForever) {
  Make({.source_limit = 3, .timeout = 10, .keep_last_source = true});
  Send(kA, {1});
  Send(kB, {2});
  Send(kC, {3, 3});
  merger->Expire(11);  // all three silent: A, then B, and C stays
  EXPECT_EQ(merger->source_count(), 1);
  EXPECT_EQ(merger->Slot(2).source, kC);
  merger->Expire(1000000);
  EXPECT_EQ(merger->Slot(2).source, kC);
  EXPECT_EQ(Out(), (Bytes{3, 3, 0, 0}));
}

// Keys are 16 bytes: CIDs that differ in their last byte, and one address
// with two UDP ports, are different sources.
TEST_F(MergerTest, SixteenByteKeysTellSourcesApart) {
  EXPECT_EQ(SourceKey::FromIpv4(0x0A000005, 5568).Ipv4(), 0x0A000005u);
  EXPECT_NE(SourceKey::FromIpv4(0x0A000005, 5568), SourceKey::FromIpv4(0x0A000005, 5569));
  Send(kA, {1});
  Send(Cid(0xA1), {5});
  EXPECT_EQ(merger->source_count(), 1);
  Send(kB, {2});
  Send(SourceKey::FromIpv4(0x0A000005, 5568), {3});
  Send(SourceKey::FromIpv4(0x0A000005, 5569), {4});
  EXPECT_EQ(merger->source_count(), 4);
  EXPECT_EQ(Out(1), Bytes{5});
}

// Frames taken while the gate is shut leave the output; empty frames leave
// it too. ForgetSources and Reset tell nothing and keep it.
TEST_F(MergerTest, TheOutputIsWrittenOnlyThroughAnOpenGateAndNeverEmpty) {
  output_active = false;
  Send(kA, {1, 2});
  EXPECT_EQ(output, DmxFrame{});
  EXPECT_EQ(merger->Slot(0).length, 2);
  output_active = true;
  Send(kA, {});
  EXPECT_EQ(output, DmxFrame{});
  Send(kA, {3, 4});
  Send(kB, {});
  EXPECT_EQ(Out(), (Bytes{3, 4, 0, 0}));
  observer.log.clear();
  merger->ForgetSources();
  EXPECT_EQ(merger->source_count(), 0);
  EXPECT_EQ(merger->Slot(0).length, 2);  // the slots keep what they held
  merger->Reset();
  EXPECT_EQ(merger->Slot(0).length, 0);
  EXPECT_EQ(Out(), (Bytes{3, 4, 0, 0}));
  EXPECT_TRUE(observer.log.empty());
}

// output_changes() counts a write only when a byte of the output changed:
// the sACN receiver tells its owner of changes by it.
TEST_F(MergerTest, OnlyWritesThatChangeTheOutputAreCounted) {
  struct Step {
    const char* what;
    SourceKey from;
    Bytes levels;
    std::uint8_t priority;
    bool gate;
    std::uint64_t changes;  // after the step
  };
  const Step steps[] = {
      {"a lone source's first frame", kA, {1, 2}, 100, true, 1},
      {"the same frame again", kA, {1, 2}, 100, true, 1},
      {"a new level", kA, {1, 3}, 100, true, 2},
      {"a second source below every channel (HTP)", kB, {0, 1}, 100, true, 2},
      {"the second source above one channel", kB, {5, 1}, 100, true, 3},
      {"the merge the same again", kB, {5, 0}, 100, true, 3},
      {"a higher priority with the levels already out", kC, {5, 3}, 150, true, 3},
      {"a change behind a shut gate", kC, {9, 9}, 150, false, 3},
      {"the gate open again", kC, {9, 9}, 150, true, 4},
  };
  for (const Step& step : steps) {
    output_active = step.gate;
    Send(step.from, step.levels, step.priority);
    EXPECT_EQ(merger->output_changes(), step.changes) << step.what;
  }
  EXPECT_EQ(Out(2), (Bytes{9, 9}));
}

}  // namespace
}  // namespace veltrane::dmx
