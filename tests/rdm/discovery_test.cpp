// SPDX-License-Identifier: MIT
// Discovery against emulated responders on one line: collisions, a
// responder that leaves, sixty fixtures, incremental against full.
#include "rdm/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "rdm/emulated_line.h"

namespace veltrane::rdm {
namespace {

constexpr Uid kController{0x7A70, 0x00000001};

std::vector<Uid> Sorted(std::vector<Uid> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void Populate(EmulatedLine& line, const std::vector<Uid>& uids) {
  for (const Uid& u : uids) {
    ResponderConfig c;
    c.uid = u;
    ASSERT_TRUE(line.Add(c));
  }
}

std::vector<Uid> Discover(EmulatedLine& line, DiscoveryAgent& agent, DiscoveryMode mode,
                          const DeviceTable& known = {}) {
  agent.Start(mode, known);
  RunDiscovery(line, agent);
  EXPECT_TRUE(agent.done());
  EXPECT_FALSE(agent.stats().gave_up);
  return agent.table().uids();
}

TEST(RdmDiscovery, EmptyLineTakesOneUnMuteAndOneBranch) {
  EmulatedLine line;
  DiscoveryAgent agent(kController);
  EXPECT_TRUE(Discover(line, agent, DiscoveryMode::kFull).empty());
  EXPECT_EQ(agent.stats().requests, 2U);
  EXPECT_EQ(agent.stats().collisions, 0U);
}

TEST(RdmDiscovery, FindsCollidingNeighboursAndExtremes) {
  // Neighbours differ only in their last bit; the extremes of the space
  // sit in branches that split to the end.
  const std::vector<Uid> uids = {Uid{0x4154, 0x00000000}, Uid{0x4154, 0x00000001},
                                 Uid{0x4154, 0x00000002}, Uid{0x0000, 0x00000001},
                                 Uid{0xFFFF, 0xFFFFFFFE}};
  EmulatedLine line;
  Populate(line, uids);
  DiscoveryAgent agent(kController);
  EXPECT_EQ(Discover(line, agent, DiscoveryMode::kFull), Sorted(uids));
  EXPECT_GT(agent.stats().collisions, 0U);
  for (const Responder& r : line.responders()) EXPECT_TRUE(r.muted());
}

TEST(RdmDiscovery, SixtyFixturesOnOneLine) {
  std::vector<Uid> uids;
  for (std::uint32_t i = 0; i < 60; ++i) {
    // Spread over three makers, with runs of neighbours.
    uids.push_back(Uid{static_cast<std::uint16_t>(0x4150 + i % 3), 0x1000 + i * 7 + (i % 5)});
  }
  EmulatedLine line;
  Populate(line, uids);
  DiscoveryAgent agent(kController);
  EXPECT_EQ(Discover(line, agent, DiscoveryMode::kFull), Sorted(uids));
  EXPECT_EQ(agent.added().size(), 60U);
}

TEST(RdmDiscovery, IncrementalDropsTheLeaverAndFindsTheNewcomerWithoutASearchOfTheKnown) {
  EmulatedLine line;
  const Uid a{0x4154, 1}, b{0x4154, 2}, c{0x4154, 3}, d{0x4154, 4};
  Populate(line, {a, b, c});
  DiscoveryAgent agent(kController);
  ASSERT_EQ(Discover(line, agent, DiscoveryMode::kFull), (std::vector<Uid>{a, b, c}));
  const DeviceTable known = agent.table();
  const std::size_t full_requests = agent.stats().requests;

  // Nothing changed: every known one is muted, one branch finds silence.
  EXPECT_EQ(Discover(line, agent, DiscoveryMode::kIncremental, known), known.uids());
  EXPECT_TRUE(agent.added().empty());
  EXPECT_TRUE(agent.removed().empty());
  EXPECT_EQ(agent.stats().branches, 1U);
  EXPECT_LT(agent.stats().requests, full_requests);

  // b leaves, d arrives.
  ASSERT_TRUE(line.Remove(b));
  Populate(line, {d});
  EXPECT_EQ(Discover(line, agent, DiscoveryMode::kIncremental, known), (std::vector<Uid>{a, c, d}));
  EXPECT_EQ(agent.removed(), (std::vector<Uid>{b}));
  EXPECT_EQ(agent.added(), (std::vector<Uid>{d}));

  // A full discovery forgets the table and finds the same.
  EXPECT_EQ(Discover(line, agent, DiscoveryMode::kFull, known), (std::vector<Uid>{a, c, d}));
}

TEST(RdmDiscovery, UnMutesFirstSoThatAMutedLineIsFoundAgain) {
  EmulatedLine line;
  Populate(line, {Uid{0x4154, 1}, Uid{0x4154, 9}});
  DiscoveryAgent agent(kController);
  Discover(line, agent, DiscoveryMode::kFull);
  // Every responder is muted now; a second full discovery still finds both.
  EXPECT_EQ(Discover(line, agent, DiscoveryMode::kFull).size(), 2U);
}

// A line with a responder that answers its branches but never its mute
// (nor stops answering): the agent must not loop on it.
class DeafToMute final : public Line {
 public:
  LineReply Transact(std::span<const std::uint8_t> request) override {
    const ParsedFrame p = ParseFrame(request);
    const Uid deaf{0x4154, 7};
    if (p.message.pid == pid::kDiscUniqueBranch && !(deaf < UidFromBytes(p.message.data)) &&
        !(UidFromBytes(p.message.data.subspan(kUidSize)) < deaf)) {
      return LineReply::Of(LineReply::Kind::kDub, EncodeDubResponse(deaf));
    }
    return {};
  }
};

TEST(RdmDiscovery, AResponderThatNeverMutesEndsTheSearchBounded) {
  DeafToMute line;
  DiscoveryAgent agent(kController);
  agent.Start(DiscoveryMode::kFull, {});
  RunDiscovery(line, agent);
  EXPECT_TRUE(agent.done());
  EXPECT_TRUE(agent.table().uids().empty());
  EXPECT_FALSE(agent.stats().gave_up);
  EXPECT_LT(agent.stats().requests, 1000U);
}

TEST(RdmDeviceTable, KeepsUidOrderWithoutRepeats) {
  DeviceTable t;
  EXPECT_TRUE(t.Add(Uid{2, 1}));
  EXPECT_TRUE(t.Add(Uid{1, 5}));
  EXPECT_FALSE(t.Add(Uid{2, 1}));
  EXPECT_EQ(t.uids(), (std::vector<Uid>{Uid{1, 5}, Uid{2, 1}}));
  EXPECT_TRUE(t.Remove(Uid{1, 5}));
  EXPECT_FALSE(t.Remove(Uid{1, 5}));
  EXPECT_FALSE(t.Contains(Uid{1, 5}));
}

}  // namespace
}  // namespace veltrane::rdm
