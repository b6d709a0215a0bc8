// SPDX-License-Identifier: MIT
// The node's address from the adapter's MAC, the custom network texts and the
// window's addressing boxes, through the handlers the window calls.
#include "artnet/addressing.h"

#include <gtest/gtest.h>

#include "artnet/adapters.h"
#include "artnet/dotted_quad.h"
#include "tests/artnet/recording_display.h"

namespace veltrane::artnet {
namespace {

// An OEM code whose low byte is 0x10, as in the worked example.
constexpr std::uint16_t kOem = 0x0410;

TEST(DottedQuad, ParsesFourDecimalNumbersAndRefusesTheRest) {
  EXPECT_EQ(ParseDottedQuad("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(ParseDottedQuad("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseDottedQuad("01.002.3.4"), 0x01020304u);  // leading zeros are decimal
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4.", "a.b.c.d",
                          " 1.2.3.4", "1.2.3.0004"}) {
    EXPECT_FALSE(ParseDottedQuad(bad)) << bad;
  }
  EXPECT_EQ(FormatDottedQuad(0x02AD6816), "2.173.104.22");
  EXPECT_EQ(FormatDottedQuad(0), "0.0.0.0");
}

TEST(IsDottedQuadText, AcceptsFourNumbersWithThreeDotsOnly) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"255.255.255.255", true},
      {"01.002.3.4", true},
      {"0.0.0.0", true},
      {"192.168.1", false},         // two dots
      {"256.1.1.1", false},         // above 255
      {"1.2.3.4.", false},          // ends in a dot
      {"1..2.3", false},            // two dots in a row
      {".1.2.3", false},            // starts with a dot
      {"1.2.3.4.5", false},         // four dots: not four numbers
      {"1.2.3.1234", false},        // four digits in a run
      {"0001.2.3.4", false},        // four digits, even of a small value
      {"1.2.3.4a", false},          // not a digit
      {"1.2.3.-4", false},          //
      {" 1.2.3.4", false},          //
      {"", false},                  //
      {"1.2.3.", false},            // too short and a dot at the end
      {"100.100.100.1000", false},  // 16 characters
      {"100.100.100.100", true},    // 15 characters
  };
  for (const auto& c : cases) EXPECT_EQ(IsDottedQuadText(c.text), c.accepted) << c.text;
}

TEST(NetworksForAdapter, WorksOutPrimaryAndSecondaryFromTheMac) {
  const auto nets = NetworksForAdapter("00:0A:95:9D:68:16", kOem, "192.168.1.20", "255.255.255.0");
  ASSERT_TRUE(nets);
  EXPECT_EQ((*nets)[kPrimaryNetwork].address, "2.173.104.22");
  EXPECT_EQ((*nets)[kPrimaryNetwork].mask, "255.0.0.0");
  EXPECT_EQ((*nets)[kSecondaryNetwork].address, "10.173.104.22");
  EXPECT_EQ((*nets)[kSecondaryNetwork].mask, "255.0.0.0");
  EXPECT_EQ((*nets)[kCustomNetwork].address, "192.168.1.20");
  EXPECT_EQ((*nets)[kCustomNetwork].mask, "255.255.255.0");
  // 0xF8 + 0x10 = 0x108, which wraps to 8.
  EXPECT_EQ((*NetworksForAdapter("00:0A:95:F8:00:FF", kOem, "", ""))[0].address, "2.8.0.255");
  // Lower-case hex reads the same; anything that is not a MAC text gives nothing.
  EXPECT_EQ((*NetworksForAdapter("00:0a:95:9d:68:16", kOem, "", ""))[1].address, "10.173.104.22");
  EXPECT_FALSE(NetworksForAdapter("", kOem, "", ""));
  EXPECT_FALSE(NetworksForAdapter("00:0A:95:9D:68:1", kOem, "", ""));
  EXPECT_FALSE(NetworksForAdapter("00:0A:95:9D:68:1G", kOem, "", ""));
}

TEST(DirectedBroadcast, IsAddressOrNotMask) {
  EXPECT_EQ(DirectedBroadcast("2.173.104.22", "255.0.0.0"), "2.255.255.255");
  EXPECT_EQ(DirectedBroadcast("10.173.104.22", "255.0.0.0"), "10.255.255.255");
  EXPECT_EQ(DirectedBroadcast("192.168.1.20", "255.255.255.0"), "192.168.1.255");
  EXPECT_EQ(DirectedBroadcast("192.168.1.20", "255.255.255.255"), "192.168.1.20");
  EXPECT_EQ(DirectedBroadcast("01.002.3.4", "255.255.0.0"), "1.2.255.255");
  EXPECT_FALSE(DirectedBroadcast("", "255.0.0.0"));
}

TEST(TakeNetwork, TheBuildsOemCodeEntersThePrimaryAddress) {
  config::NodeConfig config;
  config.adapter.mac = "00:0A:95:9D:68:16";
  NodeState state;
  ASSERT_TRUE(TakeNetwork(config, state));
  const unsigned x = (0x9Du + (VELTRANE_OEM_CODE & 0xFFu)) % 256u;
  EXPECT_EQ(state.NodeIP, "2." + std::to_string(x) + ".104.22");
  EXPECT_EQ(state.NodeMAC, "00:0A:95:9D:68:16");
  // Without an adapter there is no address to take; the texts stay.
  config.adapter.mac.clear();
  EXPECT_FALSE(TakeNetwork(config, state));
  EXPECT_EQ(state.NodeMAC, "");
  EXPECT_EQ(state.NodeIP, "2." + std::to_string(x) + ".104.22");
}

TEST(AdapterMacs, OneMacPerLine) {
  EXPECT_EQ(AdapterMacs("00:0A:95:9D:68:16\n02:00:00:01:02:03\n"),
            (std::vector<std::string>{"00:0A:95:9D:68:16", "02:00:00:01:02:03"}));
  EXPECT_TRUE(AdapterMacs("").empty());
  const std::uint8_t mac[6] = {0x00, 0x0a, 0x95, 0x9d, 0x68, 0x16};
  EXPECT_EQ(MacText(mac), "00:0A:95:9D:68:16");
}

}  // namespace
}  // namespace veltrane::artnet
