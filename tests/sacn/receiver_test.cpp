// SPDX-License-Identifier: MIT
// The receive side on short frames and a stepped clock: priorities, HTP,
// per-channel priorities, termination, time-outs, preview, sequence
// numbers, the source limit, and what the operator's log hears.
#include "sacn/receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::sacn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

Cid CidOf(std::uint8_t last) {
  return {0x6B, 0x1D, 0x9A, 0x02, 0x44, 0x10, 0x4C, 0xE1,
          0x8F, 0x30, 0x11, 0x22, 0x33, 0x44, 0x55, last};
}

struct Recorder final : ReceiverObserver {
  void SourceAppeared(const SourceInfo& s) override {
    log.push_back("port " + std::to_string(s.port) + " universe " + std::to_string(s.universe) +
                  ": " + Who(s) + " appeared at " + std::to_string(s.priority));
  }
  void SourceGone(const SourceInfo& s, GoneReason why) override {
    log.push_back("port " + std::to_string(s.port) + ": " + Who(s) + " gone, " +
                  std::string(GoneReasonName(why)));
  }
  void SourceLimitReached(const SourceInfo& s) override {
    log.push_back("port " + std::to_string(s.port) + ": " + Who(s) + " refused");
  }
  void OutputChanged(int port) override { changed.push_back(port); }
  static std::string Who(const SourceInfo& s) {
    return std::string(s.name) + " " + std::to_string(s.cid[15]) + " from " +
           std::to_string(s.address & 0xFF);
  }
  std::vector<std::string> log;
  std::vector<int> changed;
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frames.PortOutActive = {true, true, true, true};
    ASSERT_TRUE(receiver.Listen(1, 7));
  }

  struct Send {
    std::uint8_t source;  // the CID's last byte; also the sender's last octet
    std::uint8_t priority = 100;
    Bytes slots;
    std::uint8_t options = 0;
    std::uint8_t start_code = kStartCodeLevels;
    std::uint16_t universe = 7;
    int sequence = -1;       // -1: the source's next
    std::uint16_t sync = 0;  // the synchronization address named
  };
  DropReason Feed(const Send& s) {
    std::uint8_t& next = sequences[s.source];
    const auto sequence = s.sequence >= 0 ? static_cast<std::uint8_t>(s.sequence) : next;
    next = static_cast<std::uint8_t>(sequence + 1);
    DataPacketBytes bytes;
    const std::string name = "Desk " + std::string(1, static_cast<char>('A' + s.source % 26));
    const std::size_t n = BuildDataPacket({.cid = CidOf(s.source),
                                           .source_name = name,
                                           .priority = s.priority,
                                           .sync_address = s.sync,
                                           .sequence = sequence,
                                           .options = s.options,
                                           .universe = s.universe,
                                           .start_code = s.start_code},
                                          s.slots, bytes);
    return receiver.Receive(0x02000000U | s.source, std::span(bytes.data(), n), now);
  }
  Bytes Out(int port = 1, std::size_t n = 4) const {
    const auto& f = frames.PortOutFrame[static_cast<std::size_t>(port - 1)];
    return Bytes(f.ch.begin(), f.ch.begin() + static_cast<std::ptrdiff_t>(n));
  }

  dmx::PortFrames frames;

  dmx::Core core{frames};
  Recorder observer;
  Receiver receiver{core, observer};
  TimePoint now{std::chrono::seconds(1000)};
  std::array<std::uint8_t, 256> sequences{};
};

TEST_F(ReceiverTest, TheHigherPriorityWinsAndWhenItTerminatesTheLowerHasTheUniverse) {
  EXPECT_EQ(Feed({.source = 1, .priority = 100, .slots = {10, 20, 30, 40}}), DropReason::kNone);
  EXPECT_EQ(Out(), (Bytes{10, 20, 30, 40}));
  EXPECT_EQ(Feed({.source = 2, .priority = 150, .slots = {1, 2}}), DropReason::kNone);
  // 150 on the channels it carries; beyond them the 100's.
  EXPECT_EQ(Out(), (Bytes{1, 2, 30, 40}));
  EXPECT_EQ(Feed({.source = 1, .priority = 100, .slots = {99, 99, 99, 99}}), DropReason::kNone);
  EXPECT_EQ(Out(), (Bytes{1, 2, 99, 99}));
  // The 150 ends its stream: its levels are ignored and the 100 takes over at once.
  EXPECT_EQ(Feed({.source = 2, .priority = 150, .slots = {255, 255}, .options = 0x40}),
            DropReason::kNone);
  EXPECT_EQ(Out(), (Bytes{99, 99, 99, 99}));
  EXPECT_EQ(receiver.source_count(1), 1);
  // Its other two Stream_Terminated packets find no source.
  EXPECT_EQ(Feed({.source = 2, .priority = 150, .slots = {255, 255}, .options = 0x40}),
            DropReason::kUnknownSourceEnded);
  EXPECT_EQ(receiver.DropCount(DropReason::kUnknownSourceEnded), 1u);
  EXPECT_EQ(observer.log, (std::vector<std::string>{
                              "port 1 universe 7: Desk B 1 from 1 appeared at 100",
                              "port 1 universe 7: Desk C 2 from 2 appeared at 150",
                              "port 1: Desk C 2 from 2 gone, terminated",
                          }));
  EXPECT_EQ(observer.changed, (std::vector<int>{1, 1, 1, 1}));
}

TEST_F(ReceiverTest, EqualPrioritiesMergeHighestValueFirst) {
  Feed({.source = 1, .slots = {10, 200, 0, 5}});
  Feed({.source = 2, .slots = {50, 100, 7}});
  Feed({.source = 3, .slots = {0, 0, 0, 0, 9}});
  EXPECT_EQ(Out(1, 5), (Bytes{50, 200, 7, 5, 9}));
}

// Start code 0xDD: a priority per channel, 0 where the source does not drive
// the channel; its last one holds until 2.5 s without another.
TEST_F(ReceiverTest, ChannelPrioritiesDecidePerChannelThenFallBackAfterTwoAndAHalfSeconds) {
  // A sends its priorities before its first levels, as consoles do.
  Feed({.source = 1, .priority = 100, .slots = {200, 0, 50}, .start_code = 0xDD});
  EXPECT_EQ(Out(), (Bytes{0, 0, 0, 0}));  // held, driving nothing yet
  Feed({.source = 1, .priority = 100, .slots = {11, 11, 11, 11}});
  Feed({.source = 2, .priority = 150, .slots = {22, 22, 22, 22}});
  // Channel 1: A at 200 over B's 150; 2: A does not drive it; 3: A at 50;
  // 4: beyond A's priorities, so not driven by A.
  EXPECT_EQ(Out(), (Bytes{11, 22, 22, 22}));
  // A 0xDD of zeros: A drives nothing at all.
  now += milliseconds(1000);
  Feed({.source = 1, .priority = 100, .slots = {0, 0, 0, 0}, .start_code = 0xDD});
  Feed({.source = 2, .priority = 150, .slots = {22, 22, 22, 22}});
  Feed({.source = 1, .priority = 200, .slots = {33, 33, 33, 33}});
  EXPECT_EQ(Out(), (Bytes{22, 22, 22, 22}));
  EXPECT_EQ(receiver.NextDeadline(), now + milliseconds(2500));
  // A keeps sending levels but no 0xDD: after 2.5 s its packets' 200 holds.
  now += milliseconds(2499);
  Feed({.source = 1, .priority = 200, .slots = {33, 33, 33, 33}});
  Feed({.source = 2, .priority = 150, .slots = {22, 22, 22, 22}});
  receiver.Expire(now);
  EXPECT_EQ(Out(), (Bytes{22, 22, 22, 22}));
  now += milliseconds(1);
  receiver.Expire(now);
  EXPECT_EQ(Out(), (Bytes{33, 33, 33, 33}));
  EXPECT_FALSE(receiver.Source(1, 0).channel_priorities);
  // Priorities above 200 are taken as 200.
  Feed({.source = 2, .priority = 150, .slots = {255}, .start_code = 0xDD});
  Feed({.source = 2, .priority = 150, .slots = {22, 22, 22, 22}});
  EXPECT_EQ(Out(), (Bytes{33, 33, 33, 33}));  // 200 against 200: HTP
  Feed({.source = 2, .priority = 150, .slots = {44, 22, 22, 22}});
  EXPECT_EQ(Out(), (Bytes{44, 33, 33, 33}));
}

// A synchronization packet for address 7000 from another source, as on the
// wire: the root layer (extended), then the synchronization framing layer.
const Bytes kSync7000 = {
    0x00, 0x10, 0x00, 0x00, 'A',  'S',  'C',  '-',  'E',  '1',  '.',  '1',
    '7',  0,    0,    0,    0x70, 0x21, 0x00, 0x00, 0x00, 0x08,  // flags and length 33,
                                                                 // VECTOR_ROOT_E131_EXTENDED
    0x6B, 0x1D, 0x9A, 0x02, 0x44, 0x10, 0x4C, 0xE1, 0x8F, 0x30, 0x11, 0x22,
    0x33, 0x44, 0x55, 0x09, 0x70, 0x0B, 0x00, 0x00, 0x00, 0x01,  // flags and length 11,
                                                                 // VECTOR_E131_EXTENDED_SYNCHRONIZATION
    0x00,         // sequence
    0x1B, 0x58,   // synchronization address 7000
    0x00, 0x00};  // reserved

// Data naming a synchronization address reaches the output only with that
// address's synchronization packet, and at once again when none has come
// for 2.5 s.
TEST_F(ReceiverTest, DataNamingASyncAddressWaitsForItsSynchronizationPacket) {
  EXPECT_EQ(Feed({.source = 1, .slots = {10, 20}, .sync = 7000}), DropReason::kNone);
  EXPECT_EQ(Out(), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(core.sync_address(1), 7000);
  EXPECT_EQ(receiver.Receive(0x02000009, kSync7000, now), DropReason::kNone);
  EXPECT_EQ(Out(), (Bytes{10, 20, 0, 0}));
  EXPECT_EQ(observer.changed, (std::vector<int>{1}));
  now += milliseconds(100);
  EXPECT_EQ(Feed({.source = 1, .slots = {30, 40}, .sync = 7000}), DropReason::kNone);
  EXPECT_EQ(Out(), (Bytes{10, 20, 0, 0}));
  now += milliseconds(2399);
  receiver.Expire(now);
  EXPECT_EQ(Out(), (Bytes{10, 20, 0, 0}));
  now += milliseconds(1);  // 2.5 s since the synchronization packet
  receiver.Expire(now);
  EXPECT_EQ(Out(), (Bytes{30, 40, 0, 0}));
  EXPECT_EQ(Feed({.source = 1, .slots = {50}, .sync = 7000}), DropReason::kNone);
  EXPECT_EQ(Out(), (Bytes{50, 0, 0, 0}));  // at once until the address is heard again
}

TEST_F(ReceiverTest, ASilentSourceGoesAfterTwoAndAHalfSecondsAndTheLastLevelsStay) {
  Feed({.source = 1, .priority = 100, .slots = {10, 10, 10, 10}});
  now += milliseconds(500);
  Feed({.source = 2, .priority = 120, .slots = {20, 20}});
  EXPECT_EQ(receiver.NextDeadline(), now - milliseconds(500) + milliseconds(2500));
  now += milliseconds(1999);  // A silent for 2.499 s
  receiver.Expire(now);
  EXPECT_EQ(receiver.source_count(1), 2);
  now += milliseconds(1);
  receiver.Expire(now);
  EXPECT_EQ(receiver.source_count(1), 1);
  EXPECT_EQ(Out(), (Bytes{20, 20, 0, 0}));
  EXPECT_EQ(receiver.NextDeadline(), now + milliseconds(500));
  now += milliseconds(500);
  receiver.Expire(now);
  EXPECT_EQ(receiver.source_count(1), 0);
  EXPECT_EQ(Out(), (Bytes{20, 20, 0, 0}));  // nobody left: the port holds its last levels
  // Only the port's failsafe waits now, 10 s after its last data.
  EXPECT_EQ(receiver.NextDeadline(), now - milliseconds(2500) + dmx::kFailsafeTimeDefault);
  EXPECT_EQ(observer.log, (std::vector<std::string>{
                              "port 1 universe 7: Desk B 1 from 1 appeared at 100",
                              "port 1 universe 7: Desk C 2 from 2 appeared at 120",
                              "port 1: Desk B 1 from 1 gone, timed out",
                              "port 1: Desk C 2 from 2 gone, timed out",
                          }));
  // A source coming back is a new source.
  Feed({.source = 1, .priority = 100, .slots = {5}});
  EXPECT_EQ(Out(), (Bytes{5, 0, 0, 0}));
}

// Sources that fall silent together go together: the output is the same
// whatever slots they held, here the merge from before they went, as the one
// left carries no channel (it sent only priorities). Found by fuzz/sacn.
TEST_F(ReceiverTest, SourcesThatGoTogetherLeaveTheMergeFromBeforeWhateverTheirSlots) {
  for (const bool b_first : {false, true}) {
    ASSERT_TRUE(receiver.Listen(1, b_first ? 8 : 9));  // a fresh port each time
    const std::uint16_t u = receiver.universe(1);
    frames.PortOutFrame[0] = {};
    Feed({.source = static_cast<std::uint8_t>(b_first ? 2 : 1), .slots = {10, 0}, .universe = u});
    Feed({.source = static_cast<std::uint8_t>(b_first ? 1 : 2), .slots = {0, 20}, .universe = u});
    EXPECT_EQ(Out(1, 2), (Bytes{10, 20}));
    now += milliseconds(1000);
    Feed({.source = 3, .slots = {50}, .start_code = 0xDD, .universe = u});
    now += milliseconds(1500);
    receiver.Expire(now);
    EXPECT_EQ(receiver.source_count(1), 1);
    EXPECT_EQ(Out(1, 2), (Bytes{10, 20})) << b_first;
  }
}

TEST_F(ReceiverTest, PreviewAndOtherStartCodesAreNeverOutput) {
  EXPECT_EQ(Feed({.source = 1, .slots = {10}, .options = kOptionPreviewData}),
            DropReason::kPreview);
  EXPECT_EQ(receiver.source_count(1), 0);  // not even held
  Feed({.source = 1, .slots = {10}});
  EXPECT_EQ(Feed({.source = 1, .slots = {99}, .options = kOptionPreviewData}),
            DropReason::kPreview);
  EXPECT_EQ(Feed({.source = 1, .slots = {99}, .start_code = 0x17}), DropReason::kUnknownStartCode);
  EXPECT_EQ(Feed({.source = 1, .slots = {99}, .start_code = 0xCC}), DropReason::kUnknownStartCode);
  EXPECT_EQ(Out(), (Bytes{10, 0, 0, 0}));
  EXPECT_EQ(receiver.DropCount(DropReason::kPreview), 2u);
  EXPECT_EQ(receiver.DropCount(DropReason::kUnknownStartCode), 2u);
  EXPECT_EQ(receiver.DropCount(DropReason::kNone), 1u);
  EXPECT_EQ(Feed({.source = 1, .slots = {99}, .universe = 8}), DropReason::kNoPort);
}

// E1.31's window: (int8)(new - last) in -19..0 is dropped; further back is a
// source that started again.
TEST_F(ReceiverTest, SequenceNumbersWithinTheWindowBehindAreDropped) {
  struct Row {
    int last;
    int next;
    bool taken;
  };
  const Row rows[] = {
      {10, 11, true},  {10, 10, false}, {10, 9, false},    {10, 247, false},  // 10 - 19
      {10, 246, true},                                                        // 10 - 20
      {10, 200, true}, {250, 4, true},  {250, 250, false}, {3, 240, false},
      {3, 239, true},  {10, 138, true},  // 128 ahead is -128 as an int8: far behind, taken
  };
  std::uint8_t source = 1;
  for (const Row& row : rows) {
    ASSERT_EQ(Feed({.source = source, .slots = {1}, .sequence = row.last}), DropReason::kNone);
    const DropReason r = Feed({.source = source, .slots = {2}, .sequence = row.next});
    EXPECT_EQ(r, row.taken ? DropReason::kNone : DropReason::kOutOfSequence)
        << row.last << " then " << row.next;
    EXPECT_EQ(Out(1, 1), Bytes{static_cast<std::uint8_t>(row.taken ? 2 : 1)})
        << row.last << " then " << row.next;
    // The next row's source is a new one (a fresh window), the old one ended.
    Feed({.source = source,
          .slots = {},
          .options = 0x40,
          .sequence = (row.taken ? row.next : row.last) + 1});
    ++source;
  }
}

TEST_F(ReceiverTest, TheNinthSourceIsIgnoredAndToldOnceUntilOneGoes) {
  for (std::uint8_t s = 1; s <= 8; ++s) {
    EXPECT_EQ(Feed({.source = s, .slots = {s}}), DropReason::kNone);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Feed({.source = 9, .priority = 200, .slots = {99}}), DropReason::kSourceLimit);
  }
  EXPECT_EQ(Out(1, 1), Bytes{8});
  Feed({.source = 3, .slots = {}, .options = 0x40});
  EXPECT_EQ(Feed({.source = 9, .priority = 200, .slots = {99}}), DropReason::kNone);
  EXPECT_EQ(Out(1, 1), Bytes{99});
  EXPECT_EQ(Feed({.source = 10, .slots = {1}}), DropReason::kSourceLimit);
  std::vector<std::string> refused;
  for (const std::string& line : observer.log) {
    if (line.find("refused") != std::string::npos) refused.push_back(line);
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"port 1: Desk J 9 from 9 refused",
                                               "port 1: Desk K 10 from 10 refused"}));
  EXPECT_EQ(receiver.DropCount(DropReason::kSourceLimit), 4u);
}

TEST_F(ReceiverTest, PortsOnOneUniverseEachMergeAndAShutGateIsNotWritten) {
  ASSERT_TRUE(receiver.Listen(3, 7));
  frames.PortOutActive[2] = false;
  Feed({.source = 1, .slots = {10, 20}});
  EXPECT_EQ(Out(1), (Bytes{10, 20, 0, 0}));
  EXPECT_EQ(Out(3), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(observer.changed, std::vector<int>{1});
  frames.PortOutActive[2] = true;
  Feed({.source = 1, .slots = {10, 30}});
  EXPECT_EQ(Out(3), (Bytes{10, 30, 0, 0}));
  EXPECT_EQ(observer.changed, (std::vector<int>{1, 1, 3}));
  EXPECT_EQ(receiver.source_count(3), 1);
}

TEST_F(ReceiverTest, AnotherUniverseLetsTheSourcesGoAndKeepsTheFrame) {
  Feed({.source = 1, .priority = 150, .slots = {10, 20}});
  Feed({.source = 2, .priority = 100, .slots = {30, 40}});
  EXPECT_FALSE(receiver.Listen(1, 0));
  EXPECT_FALSE(receiver.Listen(5, 7));
  EXPECT_FALSE(receiver.Listen(1, 64000));
  EXPECT_TRUE(receiver.Listen(1, 7));  // the same: nothing changes
  EXPECT_EQ(receiver.source_count(1), 2);
  EXPECT_TRUE(receiver.Listen(1, 9));
  EXPECT_EQ(receiver.universe(1), 9);
  EXPECT_EQ(receiver.source_count(1), 0);
  EXPECT_EQ(Out(), (Bytes{10, 20, 0, 0}));
  EXPECT_EQ(Feed({.source = 1, .slots = {1}}), DropReason::kNoPort);
  receiver.StopListening(1);
  EXPECT_EQ(receiver.universe(1), 0);
  EXPECT_EQ(observer.log, (std::vector<std::string>{
                              "port 1 universe 7: Desk B 1 from 1 appeared at 150",
                              "port 1 universe 7: Desk C 2 from 2 appeared at 100",
                              "port 1: Desk B 1 from 1 gone, port stopped listening",
                              "port 1: Desk C 2 from 2 gone, port stopped listening",
                          }));
}

TEST_F(ReceiverTest, MalformedDatagramsAreCountedByReason) {
  const Bytes junk = {0x00, 0x10, 0x00, 0x00, 'A', 'S', 'C'};
  EXPECT_EQ(receiver.Receive(0x02000001, junk, now), DropReason::kTooShort);
  EXPECT_EQ(receiver.DropCount(DropReason::kTooShort), 1u);
  EXPECT_EQ(receiver.source_count(1), 0);
}

}  // namespace
}  // namespace veltrane::sacn
