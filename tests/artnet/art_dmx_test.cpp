// ArtDmx reception in the Node: which ports a packet's address picks, which
// packets are dropped and why, and the frame the merge is given. The merge
// itself is merge_engine_test.cpp's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "tests/artnet/node_fakes.h"

namespace veltrane::artnet::testing {
namespace {

constexpr std::uint32_t kSender = Ip(2, 0, 0, 9);

// Sub-net 2; ports 1 and 2 output universe 5, port 3 universe 6, port 4
// universe 7 but its mode has no PC output.
class ArtDmxTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    form.ArtSubnetBox = 2;
    form.UniOutBox = {5, 5, 6, 7};
    UniInOutBoxChange(form, node.state(), display, node);
    frames.PortOutActive = {true, true, true, false};
    ClearRecords();
  }

  // Every port idle with a silent output, as before the first packet.
  void Forget() {
    node.merge().ResetMergeState();
    frames.PortOutFrame = {};
  }
};

struct Row {
  const char* name;
  std::uint8_t sub_uni;
  std::size_t channels;  // data bytes carried, each 0x5A
  int length = -1;       // the Length field; -1: `channels`
  std::size_t cut = 0;   // datagram cut to this many bytes; 0 keeps it whole
  DropReason expected = DropReason::kNone;
  std::array<bool, 4> taken{};  // the ports whose merge got the frame
};

TEST_F(ArtDmxTest, AddressAndLengthDecideWhichPortsTakeThePacket) {
  const Row rows[] = {
      {"universe 5: ports 1 and 2", 0x25, 3, -1, 0, DropReason::kNone, {true, true, false, false}},
      {"universe 6: port 3", 0x26, 3, -1, 0, DropReason::kNone, {false, false, true, false}},
      {"universe 7: port 4 has no PC output", 0x27, 3},
      {"universe of no port", 0x28, 3},
      {"another sub-net", 0x35, 3},
      {"sub-net 0", 0x05, 3},
      {"18 bytes: no data", 0x25, 3, -1, 18},
      {"19 bytes with Length 1", 0x25, 1, -1, 0, DropReason::kNone, {true, true, false, false}},
      {"one byte short of its Length", 0x25, 3, -1, 20},
      {"Length 600 carried whole: the first 512",
       0x25,
       600,
       -1,
       0,
       DropReason::kNone,
       {true, true, false, false}},
      {"Length 600 with 512 carried", 0x25, 512, 600},
  };
  for (const auto& r : rows) {
    Forget();
    auto d = NodeTest::ArtDmx(r.sub_uni, std::vector<std::uint8_t>(r.channels, 0x5A));
    if (r.length >= 0) {
      d[kArtDmxLengthHi] = static_cast<std::uint8_t>(r.length >> 8);
      d[kArtDmxLength] = static_cast<std::uint8_t>(r.length & 0xFF);
    }
    if (r.cut != 0) d.resize(r.cut);
    EXPECT_EQ(node.DispatchPacket(kSender, d), r.expected) << r.name;
    ports::DmxFrame expected;
    std::fill_n(expected.ch.begin(), std::min<std::size_t>(r.channels, 512), 0x5A);
    for (std::size_t p = 0; p < 4; ++p) {
      EXPECT_EQ(frames.PortOutFrame[p], r.taken[p] ? expected : ports::DmxFrame{})
          << r.name << ", port " << p + 1;
      EXPECT_EQ(node.merge().merge_state().MergeSourceA[p], r.taken[p] ? kSender : kNoSource)
          << r.name << ", port " << p + 1;
    }
  }
  EXPECT_TRUE(sender.sent.empty());  // receiving DMX sends nothing
}

// 0.0.0.0 passes the network test of a node whose mask is 0.0.0.0, but it is
// no source: a port's first real sender still finds both slots free.
TEST_F(ArtDmxTest, SenderWithoutAnAddressIsNoSource) {
  node.state().NodeSubnetMask = "0.0.0.0";
  const auto d = NodeTest::ArtDmx(0x25, {1, 2, 3});
  EXPECT_EQ(node.DispatchPacket(Ip(0, 0, 0, 0), d), DropReason::kNone);
  EXPECT_EQ(frames.PortOutFrame[0], ports::DmxFrame{});
  EXPECT_EQ(node.DispatchPacket(kSender, d), DropReason::kNone);
  EXPECT_EQ(frames.PortOutFrame[0][2], 3);
  EXPECT_EQ(node.merge().merge_state().MergeSourceA[0], kSender);
  EXPECT_FALSE(node.state().Merging[0]);
}

}  // namespace
}  // namespace veltrane::artnet::testing
