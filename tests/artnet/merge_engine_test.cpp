// The merge engine as scenarios on short frames: a first source, a second that
// starts the merge, a third that is ignored, time-outs on stepped ticks.
#include "artnet/merge_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/artnet/recording_display.h"

namespace veltrane::artnet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One ArtDmx as a controller sends it; SubUni and Length are filled per packet.
constexpr std::array<std::uint8_t, 18> kArtDmxHeader = {
    'A',  'r',  't', '-', 'N', 'e', 't', 0x00,  // ID
    0x00, 0x50,                                 // OpCode ArtDmx, low byte first
    0x00, 0x0E,                                 // ProtVer 14
    0x00,                                       // Sequence
    0x00,                                       // Physical
    0x00,                                       // SubUni, [14]
    0x00,                                       // Net
    0x00, 0x00,                                 // LengthHi, Length, [16] [17]
};

// The datagram for `data` with Length = data size unless `length` says
// otherwise (to build inconsistent packets).
Bytes ArtDmx(std::uint8_t sub_uni, const Bytes& data, std::optional<std::uint16_t> length = {}) {
  // Element by element: GCC 12 at -O3 warns falsely about std::copy and
  // vector::insert into a fresh vector here.
  Bytes packet(kArtDmxHeader.size() + data.size());
  for (std::size_t i = 0; i < kArtDmxHeader.size(); ++i) packet[i] = kArtDmxHeader[i];
  for (std::size_t i = 0; i < data.size(); ++i) packet[kArtDmxHeader.size() + i] = data[i];
  const std::uint16_t len = length.value_or(static_cast<std::uint16_t>(data.size()));
  packet[14] = sub_uni;
  packet[16] = static_cast<std::uint8_t>(len >> 8);
  packet[17] = static_cast<std::uint8_t>(len & 0xFF);
  return packet;
}

constexpr std::string_view kA = "2.0.0.1";
constexpr std::string_view kB = "2.0.0.2";
constexpr std::string_view kC = "2.0.0.3";
constexpr std::uint32_t kKeyA = 0x02000001;
constexpr std::uint32_t kKeyB = 0x02000002;

class MergeEngineTest : public ::testing::Test {
 protected:
  MergeEngineTest() {
    // Port 1 sends PC data to its DMX line, on sub-net 0, universe 0.
    frames.PortOutActive[0] = true;
  }

  void Send(std::string_view from, const Bytes& data, std::uint8_t sub_uni = 0x00) {
    const Bytes packet = ArtDmx(sub_uni, data);
    engine.ReceiveArtDmx(from, packet);
  }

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
  const MergeState& m() const { return engine.merge_state(); }

  NodeState state;
  ports::PortFrames frames;
  testing::RecordingDisplay display;
  testing::RecordingReply reply{state};
  MergeEngine engine{state, frames, display, reply};
};

TEST_F(MergeEngineTest, LoneSourceIsCopiedAndTheRestOfTheFrameZeroed) {
  Send(kA, Bytes(512, 0x11));
  Send(kA, Bytes(24, 0x22));
  EXPECT_EQ(Out(1), Bytes(4, 0x22));
  EXPECT_EQ(frames.PortOutFrame[0][23], 0x22);
  EXPECT_TRUE(ZeroFrom(1, 25));
  EXPECT_EQ(m().MergeSourceA[0], kKeyA);
  EXPECT_EQ(m().MergeSourceB[0], 0u);
  EXPECT_EQ(m().MergeLenA[0], 24);
  EXPECT_FALSE(state.Merging[0]);
  EXPECT_EQ(reply.count(), 0);
  EXPECT_EQ(display.merge, 0);
}

TEST_F(MergeEngineTest, NineteenByteDatagramWithLengthOneSetsChannelOne) {
  Send(kA, Bytes(512, 0x11));
  const Bytes packet = ArtDmx(0x00, {0x7F});
  ASSERT_EQ(packet.size(), 19u);
  engine.ReceiveArtDmx(kA, packet);
  EXPECT_EQ(Out(1, 2), (Bytes{0x7F, 0x00}));
  EXPECT_TRUE(ZeroFrom(1, 2));
}

// Datagrams that must leave every port, slot and flag as they were.
TEST_F(MergeEngineTest, DroppedDatagramsChangeNothing) {
  frames.PortOutActive[1] = true;  // port 2 also on universe 0
  Send(kA, Bytes{1, 2, 3});
  const auto out_before = frames.PortOutFrame;
  const MergeState merge_before = m();

  const Bytes good = ArtDmx(0x00, Bytes{9, 9, 9});
  struct Case {
    const char* name;
    Bytes packet;
    std::string_view from = kB;
  };
  Bytes short_by_one = good;
  short_by_one.pop_back();  // shorter than Length + 18: dropped on every port
  const std::vector<Case> cases = {
      {"18 bytes", Bytes(good.begin(), good.begin() + 18)},
      {"shorter than its Length", short_by_one},
      {"other sub-net", ArtDmx(0x10, Bytes{9, 9, 9})},
      {"universe of no port", ArtDmx(0x01, Bytes{9, 9, 9})},
      {"sender text not an address", good, ""},
      {"sender 0.0.0.0, the key of a free slot", good, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    engine.ReceiveArtDmx(c.from, c.packet);
    EXPECT_EQ(frames.PortOutFrame, out_before) << c.name;
    EXPECT_EQ(m().MergeSourceB, merge_before.MergeSourceB) << c.name;
    EXPECT_EQ(m().MergeFrameA[0], merge_before.MergeFrameA[0]) << c.name;
    EXPECT_FALSE(state.Merging[0]) << c.name;
  }
  EXPECT_EQ(reply.count(), 0);
}

TEST_F(MergeEngineTest, NetFieldIsIgnoredAndSubnetIsMatchedOnItsLowNibble) {
  state.Subnet = 0x13;  // only the low four bits count
  state.UniOut[0] = 0x25;
  Bytes packet = ArtDmx(0x35, Bytes{42});
  packet[15] = 1;  // Net 1
  engine.ReceiveArtDmx(kA, packet);
  EXPECT_EQ(Out(1, 1), Bytes{42});
}

TEST_F(MergeEngineTest, PortWithoutPcOutputTakesNoPacketsAndKeepsItsFrame) {
  frames.PortOutActive[0] = false;
  frames.PortOutActive[2] = true;  // port 3 shares universe 0
  frames.PortOutFrame[0][0] = 0x55;
  Send(kA, Bytes{7});
  EXPECT_EQ(Out(1, 1), Bytes{0x55});
  EXPECT_EQ(m().MergeSourceA[0], 0u);  // no slot claimed on port 1
  EXPECT_EQ(Out(3, 1), Bytes{7});
  EXPECT_EQ(m().MergeSourceA[2], kKeyA);
}

TEST_F(MergeEngineTest, TwoPortsOnOneUniverseTrackTheirSourcesEachOnTheirOwn) {
  frames.PortOutActive[1] = true;
  state.UniOut[1] = 0;
  state.UniOut[0] = 1;
  Send(kA, Bytes{1, 1}, 0x01);  // port 1 only
  Send(kB, Bytes{2, 2}, 0x00);  // port 2 only
  state.UniOut[0] = 0;
  Send(kA, Bytes{3, 3, 3});        // both ports now
  EXPECT_TRUE(state.Merging[1]);   // port 2: B then A
  EXPECT_FALSE(state.Merging[0]);  // port 1: A alone
  EXPECT_EQ(Out(1), (Bytes{3, 3, 3, 0}));
  EXPECT_EQ(Out(2), (Bytes{3, 3, 3, 0}));
  EXPECT_EQ(m().MergeSourceA[1], kKeyB);
  EXPECT_EQ(m().MergeSourceB[1], kKeyA);
  EXPECT_EQ(reply.count(), 1);
}

TEST_F(MergeEngineTest, SecondSourceStartsAnHtpMerge) {
  Send(kA, Bytes{10, 200});
  Send(kB, Bytes{50, 100});
  EXPECT_TRUE(state.Merging[0]);
  EXPECT_EQ(m().MergeSourceB[0], kKeyB);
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
    std::string_view last;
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
    const std::string what = std::string(c.ltp ? "LTP" : "HTP") + ", last " + std::string(c.last);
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
  EXPECT_EQ(m().MergeSourceA[0], kKeyA);
  EXPECT_EQ(m().MergeSourceB[0], kKeyB);
  EXPECT_EQ(m().MergeLenA[0], 2);
  EXPECT_EQ(m().MergeLenB[0], 2);
  EXPECT_EQ(reply.count(), 1);
}

TEST_F(MergeEngineTest, LengthZeroFromALoneSourceStoresButLeavesTheOutput) {
  Send(kA, Bytes{9, 9, 9});
  // An ArtDmx is at least 19 bytes, so Length 0 comes with a byte to spare.
  engine.ReceiveArtDmx(kA, ArtDmx(0x00, Bytes{0xEE}, 0));
  EXPECT_EQ(Out(1), (Bytes{9, 9, 9, 0}));
  EXPECT_EQ(m().MergeLenA[0], 0);
  EXPECT_EQ(m().MergeFrameA[0], ports::DmxFrame{});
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
  EXPECT_EQ(m().MergeSourceB[0], kKeyB);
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
  EXPECT_EQ(m().MergeSourceB[0], kKeyB);
  EXPECT_EQ(Out(1), (Bytes{50, 100, 7, 0}));
  EXPECT_EQ(reply.count(), 2);  // merge start, one drop
  Ticks(30);
  EXPECT_EQ(m().MergeAgeB[0], kMergeAgeLimit);
  EXPECT_EQ(m().MergeSourceB[0], kKeyB);
  EXPECT_EQ(reply.count(), 2);
}

TEST_F(MergeEngineTest, StaleLoneSourceMergesForOneTickWithANewSender) {
  Send(kA, Bytes{10, 200});
  Ticks(100);
  EXPECT_EQ(m().MergeSourceA[0], kKeyA);  // a lone source keeps its slot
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
  Send(kA, Bytes{10, 200});
  Send(kB, Bytes{50, 100});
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
  EXPECT_EQ(m().MergeSourceA[0], kKeyB);
  EXPECT_FALSE(state.Merging[0]);
  EXPECT_EQ(Out(1, 2), (Bytes{1, 0}));
}

TEST_F(MergeEngineTest, ClearOutputZeroesOnlyAPortWithPcOutput) {
  frames.PortOutActive[2] = true;
  Send(kA, Bytes{10, 200});
  frames.PortOutActive[2] = false;  // port 3's mode no longer sends PC data
  engine.ClearOutput(3);
  EXPECT_EQ(Out(3, 2), (Bytes{10, 200}));
  engine.ClearOutput(1);
  EXPECT_EQ(frames.PortOutFrame[0], ports::DmxFrame{});
  // The slots stay, so the next packet writes the output again.
  EXPECT_EQ(m().MergeSourceA[0], kKeyA);
  Send(kA, Bytes{10, 200});
  EXPECT_EQ(Out(1, 2), (Bytes{10, 200}));
}

TEST_F(MergeEngineTest, WritePortOutputIgnoresLengthsOutsideOneTo512) {
  ports::DmxFrame data;
  data.ch.fill(0x33);
  for (int bad : {0, -1, 513, 100000}) {
    engine.WritePortOutput(1, data, bad);
    EXPECT_EQ(frames.PortOutFrame[0], ports::DmxFrame{}) << bad;
  }
  engine.WritePortOutput(5, data, 512);
  engine.WritePortOutput(0, data, 512);
  engine.WritePortOutput(1, data, 512);
  EXPECT_EQ(frames.PortOutFrame[0], data);
}

// Length above 512: checked against the datagram first, then cut to 512.
TEST_F(MergeEngineTest, LengthAbove512IsCutTo512) {
  Bytes data(600, 0x44);
  Send(kA, data);
  EXPECT_EQ(frames.PortOutFrame[0][511], 0x44);
  EXPECT_EQ(m().MergeLenA[0], 512);
  // Merging with it stays within 512 too.
  Send(kB, Bytes(1482, 0x01));  // the most a 1500-byte datagram can hold
  EXPECT_TRUE(state.Merging[0]);
  EXPECT_EQ(m().MergeLenB[0], 512);
  EXPECT_EQ(frames.PortOutFrame[0][511], 0x44);
  // A datagram that declares 600 channels but carries 512 is short: dropped.
  engine.CancelMerge();
  const Bytes lying = ArtDmx(0x00, Bytes(512, 0x99), 600);
  engine.ReceiveArtDmx(kC, lying);
  EXPECT_EQ(frames.PortOutFrame[0][0], 0x44);
  EXPECT_EQ(m().MergeSourceA[0], 0u);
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
  EXPECT_EQ(m().MergeFrameA[0], ports::DmxFrame{});
  EXPECT_EQ(m().MergeLenB[0], 0);
  EXPECT_EQ(m().MergeAgeA[0], 0);
}

}  // namespace
}  // namespace veltrane::artnet
