// SPDX-License-Identifier: MIT
// DMX input to the network, and the one-second tick.
#include <gtest/gtest.h>

#include "tests/artnet/node_fakes.h"

namespace veltrane::artnet::testing {
namespace {

class InputForwardingTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    ClearRecords();
  }
  // The ArtDmx datagrams sent so far (poll replies left out).
  std::vector<SentDatagram> Frames() const {
    std::vector<SentDatagram> out;
    for (const auto& d : sender.sent) {
      if (d.bytes.size() == kArtDmxSentLen) out.push_back(d);
    }
    return out;
  }
  std::size_t Replies() const {
    return static_cast<std::size_t>(
        std::count_if(sender.sent.begin(), sender.sent.end(),
                      [](const SentDatagram& d) { return d.bytes.size() == kArtPollReplyLen; }));
  }
};

TEST_F(InputForwardingTest, ChangeOnPort3SendsItsWholeFrame) {
  frames.PortInActive[2] = true;
  node.state().Subnet = 0x0A;
  node.state().UniIn = {1, 2, 7, 4};
  node.state().DmxSequence = 0x21;
  for (std::size_t c = 0; c < 512; ++c) frames.PortInFrame[2][c] = static_cast<std::uint8_t>(c);
  node.OnInputChange();

  ASSERT_EQ(sender.sent.size(), 1u);
  const auto& d = sender.sent[0];
  EXPECT_EQ(d.destination, kFixtureBroadcast);
  ASSERT_EQ(d.bytes.size(), 530u);
  const std::vector<std::uint8_t> header = {'A',  'r',  't', '-', 'N', 'e', 't', 0x00,  // ID
                                            0x00, 0x50,   // OpCode ArtDmx, low byte first
                                            0x00, 0x0E,   // ProtVerHi, ProtVerLo 14
                                            0x21,         // Sequence
                                            0x02,         // Physical: port 3
                                            0xA7,         // SubUni: sub-net A, universe 7
                                            0x00,         // Net
                                            0x02, 0x00};  // Length 512, high byte first
  EXPECT_EQ(std::vector<std::uint8_t>(d.bytes.begin(), d.bytes.begin() + 18), header);
  for (std::size_t c = 0; c < 512; ++c) {
    ASSERT_EQ(d.bytes[18 + c], static_cast<std::uint8_t>(c)) << "channel " << c + 1;
  }
  EXPECT_EQ(node.PortInSent()[2], frames.PortInFrame[2]);
  EXPECT_EQ(node.state().DmxSequence, 0x22);
}

TEST_F(InputForwardingTest, UnchangedInactiveOrAllZeroInputIsNotSentOnChange) {
  frames.PortInActive = {true, false, true, true};
  frames.PortInFrame[1][0] = 9;  // port 2 changed but its mode passes no input
  node.OnInputChange();          // the others are all zero, as last sent
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_EQ(node.PortInSent()[1], dmx::DmxFrame{});

  frames.PortInFrame[0][511] = 1;
  node.OnInputChange();
  node.OnInputChange();  // nothing new
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0].bytes[kArtDmxPhysical], 0);
}

TEST_F(InputForwardingTest, ChangedPortsOfOneNotificationLeaveTogether) {
  frames.PortInActive = {true, true, true, true};
  for (auto& f : frames.PortInFrame) f[0] = 1;
  node.OnInputChange();
  ASSERT_EQ(sender.sent.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sender.sent[i].bytes[kArtDmxPhysical], i);  // ports in order 1..4
    EXPECT_EQ(sender.sent[i].flushes_before, 0);
  }
  EXPECT_EQ(sender.flushes, 1);
}

TEST_F(InputForwardingTest, DisabledInputIsRecordedButNotSent) {
  frames.PortInActive[1] = true;
  node.state().InputEnabled[1] = false;
  frames.PortInFrame[1][0] = 55;
  node.OnInputChange();
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_EQ(node.PortInSent()[1][0], 55);  // recorded all the same

  // Re-enabled: the same data is no change; it goes out on port 2's refresh.
  node.state().InputEnabled[1] = true;
  node.OnInputChange();
  EXPECT_TRUE(sender.sent.empty());
  node.OnTick();  // port 1's turn
  EXPECT_TRUE(Frames().empty());
  node.OnTick();  // port 2's turn
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0].bytes[kArtDmxPhysical], 1);
  EXPECT_EQ(Frames()[0].bytes[kArtDmxData], 55);
}

TEST_F(InputForwardingTest, SequenceIsSharedByChangeAndRefreshAndWraps) {
  frames.PortInActive = {true, true, false, false};
  node.state().DmxSequence = 254;
  frames.PortInFrame[1][0] = 1;
  node.OnInputChange();  // port 2 on change: 254
  node.OnTick();    // port 1 refreshed: 255
  frames.PortInFrame[0][0] = 2;
  node.OnInputChange();  // port 1 on change: 0
  node.OnTick();    // port 2 refreshed: 1
  const auto sent = Frames();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<int> seq;
  std::vector<int> physical;
  for (const auto& d : sent) {
    seq.push_back(d.bytes[kArtDmxSequence]);
    physical.push_back(d.bytes[kArtDmxPhysical]);
  }
  EXPECT_EQ(seq, (std::vector<int>{254, 255, 0, 1}));
  EXPECT_EQ(physical, (std::vector<int>{1, 0, 0, 1}));
}

TEST_F(InputForwardingTest, RefreshVisitsOnePortPerTickAndSkipsDisabledOnes) {
  frames.PortInActive = {true, true, false, true};  // port 3 has no PC input
  node.state().InputEnabled[3] = false;             // port 4 disabled
  std::vector<int> physical;
  for (int tick = 0; tick < 8; ++tick) {
    ClearRecords();
    node.OnTick();
    for (const auto& d : Frames()) physical.push_back(d.bytes[kArtDmxPhysical]);
    EXPECT_EQ(Frames().size(), static_cast<std::size_t>(tick % 4 < 2 ? 1 : 0)) << "tick " << tick;
    EXPECT_EQ(node.TimerPhase(), (tick + 1) % 4);
  }
  EXPECT_EQ(physical, (std::vector<int>{0, 1, 0, 1}));
  // The refresh leaves the copy last sent on change alone.
  EXPECT_EQ(node.PortInSent()[0], dmx::DmxFrame{});
}

TEST_F(InputForwardingTest, LampByIndicatorAndPhase) {
  using L = LampColour;
  struct Case {
    IndicatorMode indicator;
    std::vector<LampColour> five_ticks;
  };
  const Case cases[] = {
      {IndicatorMode::kMute,
       {L::kButtonFace, L::kButtonFace, L::kButtonFace, L::kButtonFace, L::kButtonFace}},
      {IndicatorMode::kNormal, {L::kLime, L::kLime, L::kLime, L::kLime, L::kLime}},
      // Phase after the increase: 1 off, 2 red, 3 off, 4 red, then 1 again.
      {IndicatorMode::kLocate, {L::kButtonFace, L::kRed, L::kButtonFace, L::kRed, L::kButtonFace}},
  };
  for (const auto& c : cases) {
    ClearRecords();
    node.ResetToDefaults();  // phase 0
    node.state().Indicator = c.indicator;
    for (int t = 0; t < 5; ++t) node.OnTick();
    EXPECT_EQ(display.lamp, c.five_ticks) << "indicator " << static_cast<int>(c.indicator);
  }
}

TEST_F(InputForwardingTest, LampFollowsAnArtAddressOnTheNextTick) {
  std::vector<std::uint8_t> locate(kArtAddressMinLen, 0x7F);
  const std::uint8_t header[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0x00, 0x00, 0x60};
  std::copy(std::begin(header), std::end(header), locate.begin());
  locate[kArtAddressShortName] = 0;
  locate[kArtAddressLongName] = 0;
  locate[kArtAddressCommand] = kAcLedLocate;
  node.DispatchPacket(Ip(2, 0, 0, 9), locate);
  EXPECT_TRUE(display.lamp.empty());  // the window shows it on the tick
  node.OnTick();
  node.OnTick();
  locate[kArtAddressCommand] = kAcLedNormal;
  node.DispatchPacket(Ip(2, 0, 0, 9), locate);
  node.OnTick();
  EXPECT_EQ(display.lamp, (std::vector<LampColour>{LampColour::kButtonFace, LampColour::kRed,
                                                   LampColour::kLime}));
}

TEST_F(InputForwardingTest, PortFlagChangeGivesOneReplyOnTheNextTickWhenAsked) {
  // Not asked: the change is noted, nothing is sent.
  frames.PortOutActive[1] = true;
  node.OnTick();
  EXPECT_EQ(Replies(), 0u);
  EXPECT_TRUE(node.PortActiveSeen()[1]);

  node.DispatchPacket(Ip(2, 0, 0, 9), NodeTest::ArtPoll(0x02));
  ClearRecords();
  // Port 2 from mode 0 to mode 4 (input to the PC), plus another change before
  // the tick: one reply.
  frames.PortInActive[1] = true;
  frames.PortOutActive[0] = true;
  node.OnTick();
  EXPECT_EQ(Replies(), 1u);
  EXPECT_EQ(Last().bytes[kPollReplyGoodInput + 1], kGoodInputActive);
  node.OnTick();
  EXPECT_EQ(Replies(), 1u);  // nothing changed since
  EXPECT_EQ(node.PortActiveSeen(),
            (std::array<bool, 8>{true, true, false, false, false, true, false, false}));
}

TEST_F(InputForwardingTest, TickDropsASilentMergingSourceOnTheEleventhTick) {
  frames.PortOutActive[0] = true;
  node.DispatchPacket(Ip(2, 0, 0, 9), NodeTest::ArtDmx(0x00, {10, 200}));
  node.DispatchPacket(Ip(2, 0, 0, 8), NodeTest::ArtDmx(0x00, {50, 100}));
  ASSERT_TRUE(node.state().Merging[0]);
  for (int t = 0; t < 10; ++t) node.OnTick();
  EXPECT_TRUE(node.state().Merging[0]);
  node.OnTick();
  EXPECT_FALSE(node.state().Merging[0]);
}

TEST_F(InputForwardingTest, StartUpTakesTheFirstFlagCopy) {
  frames.PortInActive[3] = true;
  node.ResetToDefaults();
  EXPECT_TRUE(node.PortActiveSeen()[7]);
  EXPECT_EQ(node.TimerPhase(), 0);
}

}  // namespace
}  // namespace veltrane::artnet::testing
