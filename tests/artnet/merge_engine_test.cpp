// SPDX-License-Identifier: MIT
// The merge engine as scenarios on short frames: a first source, a second that
// starts the merge, a third that is ignored, time-outs on stepped ticks. How
// an ArtDmx becomes a frame for a port is the Node's (art_dmx_test.cpp).
#include "artnet/merge_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/artnet/recording_display.h"

namespace veltrane::artnet {
namespace {

using Bytes = std::vector<std::uint8_t>;
// A sender's IPv4 address, first octet high; 0 (0.0.0.0) is a free slot's.
using Address = std::uint32_t;
constexpr Address kFreeSlot = 0;

// Three sources, keyed as the Art-Net layer keys them (2.0.0.1 to 2.0.0.3).
constexpr Address kA = 0x02000001;
constexpr Address kB = 0x02000002;
constexpr Address kC = 0x02000003;

class MergeEngineTest : public ::testing::Test {
 protected:
  MergeEngineTest() {
    // Port 1 sends PC data to its DMX line.
    frames.PortOutActive[0] = true;
  }

  void Send(Address from, const Bytes& data, int p = 1) { engine.ReceiveFrame(p, from, data); }

  // The first n channels of port p's output.
  Bytes Out(int p, std::size_t n = 4) const {
    const auto& f = frames.PortOutFrame[static_cast<std::size_t>(p - 1)];
    return Bytes(f.ch.begin(), f.ch.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Channels from..512 (1-based) of port p's output are all zero.
  bool ZeroFrom(int p, std::size_t from) const {
    const auto& f = frames.PortOutFrame[static_cast<std::size_t>(p - 1)];
    return std::all_of(f.ch.begin() + static_cast<std::ptrdiff_t>(from - 1), f.ch.end(),
                       [](std::uint8_t v) { return v == 0; });
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) engine.MergeTimeoutTick();
  }
  MergeState m() const { return engine.merge_state(); }

  NodeState state;
  dmx::PortFrames frames;
  dmx::Core core{frames};
  testing::RecordingDisplay display;
  testing::RecordingReply reply{state};
  MergeEngine engine{state, core, display, reply};
};

TEST_F(MergeEngineTest, LoneSourceIsCopiedAndTheRestOfTheFrameZeroed) {
  Send(kA, Bytes(512, 0x11));
  Send(kA, Bytes(24, 0x22));
  EXPECT_EQ(Out(1), Bytes(4, 0x22));
  EXPECT_EQ(frames.PortOutFrame[0][23], 0x22);
  EXPECT_TRUE(ZeroFrom(1, 25));
  EXPECT_EQ(m().MergeSourceA[0], kA);
  EXPECT_EQ(m().MergeSourceB[0], 0u);
  EXPECT_EQ(m().MergeLenA[0], 24);
  EXPECT_FALSE(state.Merging[0]);
  EXPECT_EQ(reply.count(), 0);
  EXPECT_EQ(display.merge, 0);
}

// Frames that must leave every port, slot and flag as they were.
TEST_F(MergeEngineTest, FramesTheEngineMustIgnoreChangeNothing) {
  frames.PortOutActive[1] = true;
  Send(kA, Bytes{1, 2, 3});
  Send(kA, Bytes{1, 2, 3}, 2);
  const auto out_before = frames.PortOutFrame;
  const MergeState merge_before = m();
  struct Case {
    const char* name;
    int port;
    Address from;
  };
  const Case cases[] = {
      {"port 0", 0, kB},
      {"port 5", 5, kB},
      {"no source, the key of a free slot", 1, kFreeSlot},
      {"port 4, whose mode has no PC output", 4, kB},
  };
  for (const auto& c : cases) {
    Send(c.from, Bytes{9, 9, 9}, c.port);
    EXPECT_EQ(frames.PortOutFrame, out_before) << c.name;
    EXPECT_EQ(m().MergeSourceA, merge_before.MergeSourceA) << c.name;
    EXPECT_EQ(m().MergeSourceB, merge_before.MergeSourceB) << c.name;
    EXPECT_EQ(m().MergeFrameA, merge_before.MergeFrameA) << c.name;
    EXPECT_EQ(state.Merging, (std::array<bool, 4>{})) << c.name;
  }
  EXPECT_EQ(reply.count(), 0);
}

TEST_F(MergeEngineTest, PortWithoutPcOutputTakesNoFramesAndKeepsItsFrame) {
  frames.PortOutActive[0] = false;
  frames.PortOutActive[2] = true;
  frames.PortOutFrame[0][0] = 0x55;
  Send(kA, Bytes{7}, 1);
  Send(kA, Bytes{7}, 3);
  EXPECT_EQ(Out(1, 1), Bytes{0x55});
  EXPECT_EQ(m().MergeSourceA[0], kFreeSlot);  // no slot claimed on port 1
  EXPECT_EQ(Out(3, 1), Bytes{7});
  EXPECT_EQ(m().MergeSourceA[2], kA);
}

TEST_F(MergeEngineTest, PortsTrackTheirSourcesEachOnTheirOwn) {
  frames.PortOutActive[1] = true;
  Send(kA, Bytes{1, 1}, 1);
  Send(kB, Bytes{2, 2}, 2);
  Send(kA, Bytes{3, 3, 3}, 1);
  Send(kA, Bytes{3, 3, 3}, 2);
  EXPECT_TRUE(state.Merging[1]);   // port 2: B then A
  EXPECT_FALSE(state.Merging[0]);  // port 1: A alone
  EXPECT_EQ(Out(1), (Bytes{3, 3, 3, 0}));
  EXPECT_EQ(Out(2), (Bytes{3, 3, 3, 0}));
  EXPECT_EQ(m().MergeSourceA[1], kB);
  EXPECT_EQ(m().MergeSourceB[1], kA);
  EXPECT_EQ(reply.count(), 1);
}

TEST_F(MergeEngineTest, SecondSourceStartsAnHtpMerge) {
  Send(kA, Bytes{10, 200});
  Send(kB, Bytes{50, 100});
  EXPECT_TRUE(state.Merging[0]);
  EXPECT_EQ(m().MergeSourceB[0], kB);
  EXPECT_EQ(Out(1, 3), (Bytes{50, 200, 0}));
  EXPECT_TRUE(ZeroFrom(1, 3));
  // The indicators and one reply, with the flag already set for the reply.
  EXPECT_EQ(display.merge, 1);
  ASSERT_EQ(reply.count(), 1);
  EXPECT_TRUE(reply.merging_seen[0][0]);
  // Whoever sent last, HTP gives the same.
  Send(kA, Bytes{10, 200});
  EXPECT_EQ(Out(1, 3), (Bytes{50, 200, 0}));
  EXPECT_EQ(reply.count(), 1);
}

TEST_F(MergeEngineTest, LtpTakesTheLatestPacket) {
  state.MergeLtp[0] = true;
  Send(kA, Bytes{10, 200});
  Send(kB, Bytes{50, 100});
  EXPECT_EQ(Out(1, 3), (Bytes{50, 100, 0}));
  Send(kA, Bytes{10, 200});
  EXPECT_EQ(Out(1, 3), (Bytes{10, 200, 0}));
}

// A sends 100 channels, B 512; beyond channel 100 B alone decides, under
// either rule and whichever sent last, and the output covers 512 channels.
TEST_F(MergeEngineTest, UnequalLengthsTakeTheLongerSourceBeyondTheShorter) {
  struct Case {
    bool ltp;
    Address last;
    std::uint8_t ch1, ch101, ch512;
  };
  const Case cases[] = {
      {false, kA, 0x60, 0x0B, 0x0C},
      {false, kB, 0x60, 0x0B, 0x0C},
      {true, kA, 0x60, 0x0B, 0x0C},  // newest A decides channels 1..100
      {true, kB, 0x0A, 0x0B, 0x0C},  // newest B decides everywhere
  };
  for (const auto& c : cases) {
    engine.ResetMergeState();
    state.MergeLtp[0] = c.ltp;
    Bytes a(100, 0x60);
    Bytes b(512, 0x0B);
    b[0] = 0x0A;
    b[511] = 0x0C;
    Send(kA, a);
    Send(kB, b);
    if (c.last == kA) Send(kA, a);
    const auto& out = frames.PortOutFrame[0];
    const std::string what =
        std::string(c.ltp ? "LTP" : "HTP") + ", last " + (c.last == kA ? "A" : "B");
    EXPECT_EQ(out[0], c.ch1) << what;
    EXPECT_EQ(out[99], c.ltp && c.last == kB ? 0x0B : 0x60) << what;
    EXPECT_EQ(out[100], c.ch101) << what;
    EXPECT_EQ(out[511], c.ch512) << what;
  }
}

// The other way round: the newest source is the longer one under LTP, and a
// shorter newest source under HTP leaves nothing of itself beyond its length.
TEST_F(MergeEngineTest, LtpWithTheLongerSourceNewestIsThatSourceAlone) {
  state.MergeLtp[0] = true;
  Send(kA, Bytes(8, 0xAA));
  Send(kB, Bytes{1, 2, 3});
  EXPECT_EQ(Out(1, 9), (Bytes{1, 2, 3, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0}));
  Send(kA, Bytes(8, 0x05));
  EXPECT_EQ(Out(1, 9), (Bytes{5, 5, 5, 5, 5, 5, 5, 5, 0}));
}

TEST_F(MergeEngineTest, ThirdSenderIsIgnoredWhileTwoMerge) {
  Send(kA, Bytes{10, 200});
  Send(kB, Bytes{50, 100});
  const auto out_before = frames.PortOutFrame[0];
  Send(kC, Bytes{255, 255, 255});
  EXPECT_EQ(frames.PortOutFrame[0], out_before);
  EXPECT_EQ(m().MergeSourceA[0], kA);
  EXPECT_EQ(m().MergeSourceB[0], kB);
  EXPECT_EQ(m().MergeLenA[0], 2);
  EXPECT_EQ(m().MergeLenB[0], 2);
  EXPECT_EQ(reply.count(), 1);
}

TEST_F(MergeEngineTest, EmptyFrameFromALoneSourceStoresButLeavesTheOutput) {
  Send(kA, Bytes{9, 9, 9});
  Send(kA, Bytes{});
  EXPECT_EQ(Out(1), (Bytes{9, 9, 9, 0}));
  EXPECT_EQ(m().MergeLenA[0], 0);
  EXPECT_EQ(m().MergeFrameA[0], dmx::DmxFrame{});
}

TEST_F(MergeEngineTest, SilentMergingSourceIsDroppedOnTheEleventhTick) {
  Send(kA, Bytes{10, 200});
  Send(kB, Bytes{50, 100, 7});
  Send(kA, Bytes{10, 200});
  // A falls silent; B keeps sending once a second.
  for (int tick = 1; tick <= 10; ++tick) {
    engine.MergeTimeoutTick();
    Send(kB, Bytes{50, 100, 7});
    ASSERT_TRUE(state.Merging[0]) << "tick " << tick;
  }
  const int replies = reply.count();
  const int refreshes = display.merge;
  engine.MergeTimeoutTick();
  EXPECT_FALSE(state.Merging[0]);
  EXPECT_EQ(m().MergeSourceA[0], 0u);
  EXPECT_EQ(m().MergeSourceB[0], kB);
  EXPECT_EQ(Out(1), (Bytes{50, 100, 7, 0}));  // B's last frame with B's length
  EXPECT_EQ(reply.count(), replies + 1);
  EXPECT_FALSE(reply.merging_seen.back()[0]);
  EXPECT_EQ(display.merge, refreshes + 1);
  // A comes back: it claims the free slot A and the merge starts again.
  Send(kA, Bytes{60});
  EXPECT_TRUE(state.Merging[0]);
  EXPECT_EQ(Out(1), (Bytes{60, 100, 7, 0}));
}

TEST_F(MergeEngineTest, BothSilentDropsSlotAOnlyAndKeepsSendingB) {
  Send(kA, Bytes{10, 200});
  Send(kB, Bytes{50, 100, 7});
  Ticks(10);
  EXPECT_TRUE(state.Merging[0]);
  engine.MergeTimeoutTick();
  EXPECT_FALSE(state.Merging[0]);
  EXPECT_EQ(m().MergeSourceA[0], 0u);
  EXPECT_EQ(m().MergeSourceB[0], kB);
  EXPECT_EQ(Out(1), (Bytes{50, 100, 7, 0}));
  EXPECT_EQ(reply.count(), 2);  // merge start, one drop
  Ticks(30);
  EXPECT_EQ(m().MergeAgeB[0], kMergeAgeLimit);
  EXPECT_EQ(m().MergeSourceB[0], kB);
  EXPECT_EQ(reply.count(), 2);
}

TEST_F(MergeEngineTest, StaleLoneSourceMergesForOneTickWithANewSender) {
  Send(kA, Bytes{10, 200});
  Ticks(100);
  EXPECT_EQ(m().MergeSourceA[0], kA);  // a lone source keeps its slot
  EXPECT_EQ(m().MergeAgeA[0], kMergeAgeLimit);
  Send(kB, Bytes{50, 100});
  EXPECT_TRUE(state.Merging[0]);
  EXPECT_EQ(Out(1, 2), (Bytes{50, 200}));
  engine.MergeTimeoutTick();
  EXPECT_FALSE(state.Merging[0]);
  EXPECT_EQ(m().MergeSourceA[0], 0u);
  EXPECT_EQ(Out(1, 2), (Bytes{50, 100}));
}

TEST_F(MergeEngineTest, CancelMergeMakesEveryPortIdleAndKeepsTheOutput) {
  frames.PortOutActive[1] = true;
  for (const int p : {1, 2}) {
    Send(kA, Bytes{10, 200}, p);
    Send(kB, Bytes{50, 100}, p);
  }
  ASSERT_TRUE(state.Merging[0]);
  ASSERT_TRUE(state.Merging[1]);
  const auto out_before = frames.PortOutFrame;
  engine.CancelMerge();
  EXPECT_EQ(state.Merging, (std::array<bool, 4>{}));
  EXPECT_EQ(m().MergeSourceA, (std::array<std::uint32_t, 4>{}));
  EXPECT_EQ(m().MergeSourceB, (std::array<std::uint32_t, 4>{}));
  EXPECT_EQ(m().MergeLenA[0], 2);  // frames, lengths and ages stay
  EXPECT_EQ(m().MergeFrameB[0][0], 50);
  EXPECT_EQ(frames.PortOutFrame, out_before);
  // The next sender is a first source, in slot A, whoever it is.
  Send(kB, Bytes{1});
  EXPECT_EQ(m().MergeSourceA[0], kB);
  EXPECT_FALSE(state.Merging[0]);
  EXPECT_EQ(Out(1, 2), (Bytes{1, 0}));
}

TEST_F(MergeEngineTest, ClearOutputZeroesOnlyAPortWithPcOutput) {
  frames.PortOutActive[2] = true;
  Send(kA, Bytes{10, 200}, 1);
  Send(kA, Bytes{10, 200}, 3);
  frames.PortOutActive[2] = false;  // port 3's mode no longer sends PC data
  engine.ClearOutput(3);
  EXPECT_EQ(Out(3, 2), (Bytes{10, 200}));
  engine.ClearOutput(1);
  EXPECT_EQ(frames.PortOutFrame[0], dmx::DmxFrame{});
  // The slots stay, so the next packet writes the output again.
  EXPECT_EQ(m().MergeSourceA[0], kA);
  Send(kA, Bytes{10, 200});
  EXPECT_EQ(Out(1, 2), (Bytes{10, 200}));
}

TEST_F(MergeEngineTest, WritePortOutputIgnoresLengthsOutsideOneTo512) {
  dmx::DmxFrame data;
  data.ch.fill(0x33);
  for (int bad : {0, -1, 513, 100000}) {
    engine.WritePortOutput(1, data, bad);
    EXPECT_EQ(frames.PortOutFrame[0], dmx::DmxFrame{}) << bad;
  }
  engine.WritePortOutput(5, data, 512);
  engine.WritePortOutput(0, data, 512);
  engine.WritePortOutput(1, data, 512);
  EXPECT_EQ(frames.PortOutFrame[0], data);
}

TEST_F(MergeEngineTest, FrameLongerThan512CountsItsFirst512) {
  Send(kA, Bytes(600, 0x44));
  EXPECT_EQ(frames.PortOutFrame[0][511], 0x44);
  EXPECT_EQ(m().MergeLenA[0], 512);
  // Merging with it stays within 512 too.
  Send(kB, Bytes(1482, 0x01));  // the most a 1500-byte ArtDmx can carry
  EXPECT_TRUE(state.Merging[0]);
  EXPECT_EQ(m().MergeLenB[0], 512);
  EXPECT_EQ(frames.PortOutFrame[0][511], 0x44);
}

TEST_F(MergeEngineTest, ResetClearsSlotsModesAndFlags) {
  state.MergeLtp = {true, true, true, true};
  Send(kA, Bytes{10, 200});
  Send(kB, Bytes{50, 100});
  engine.ResetMergeState();
  EXPECT_EQ(state.Merging, (std::array<bool, 4>{}));
  EXPECT_EQ(state.MergeLtp, (std::array<bool, 4>{}));
  EXPECT_EQ(m().MergeSourceA[0], 0u);
  EXPECT_EQ(m().MergeSourceB[0], 0u);
  EXPECT_EQ(m().MergeFrameA[0], dmx::DmxFrame{});
  EXPECT_EQ(m().MergeLenB[0], 0);
  EXPECT_EQ(m().MergeAgeA[0], 0);
}

}  // namespace
}  // namespace veltrane::artnet
