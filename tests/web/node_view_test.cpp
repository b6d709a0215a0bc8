// SPDX-License-Identifier: MIT
// The documents the HTTP side makes of a copy of the node.
#include "web/node_view.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::web {
namespace {

// Fills NodeView values by hand and compares the JSON text made of them, in full for the levels
// and in parts for the node document. Ports count from 1 in the call and the JSON but from 0 in
// the arrays, so port 2 is index 1.
TEST(LevelsJson, EveryLevelAsItsDecimalNumber) {
  NodeView view;
  const int levels[] = {0, 9, 10, 99, 100, 255};
  for (std::size_t c = 0; c < std::size(levels); ++c) {
    view.output[1][c] = static_cast<std::uint8_t>(levels[c]);
  }
  view.input[1][511] = 7;
  std::string zeros;
  // Six set levels and 506 zeros make the 512 output slots; the input side is 511 zeros and the
  // last slot's 7.
  for (int c = 0; c < 506; ++c) zeros += ",0";
  std::string input;
  for (int c = 0; c < 511; ++c) input += "0,";
  EXPECT_EQ(LevelsJson(view, 2),
            "{\"port\":2,\"output\":[0,9,10,99,100,255" + zeros + "],\"input\":[" + input + "7]}");
}

TEST(NodeJson, NamesThatAreNoUtf8StayValidJson) {
  NodeView view;
  view.state.ShortName = {'S', 't', 0xFF, 'x'};  // a console may send any byte
  const std::string json = NodeJson(view);
  // With position 0, rfind can match at the very start alone, so shortName must come first.
  EXPECT_EQ(json.rfind("{\"shortName\":\"St\xEF\xBF\xBDx\",", 0), 0u) << json.substr(0, 40);
}

TEST(NodeJson, CountersByKindAndByReason) {
  NodeView view;
  view.received = {1, 2, 3, 4, 5, 6};
  view.counters.dropped[static_cast<std::size_t>(artnet::DropReason::kOtherNet)] = 7;
  view.counters.send_failures = 8;
  const std::string json = NodeJson(view);
  EXPECT_NE(json.find("\"counters\":{\"received\":{\"artPoll\":1,\"artDmx\":2,\"artSync\":3,"
                      "\"artAddress\":4,\"artInput\":5,\"sacn\":6},\"dropped\":{"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"otherNet\":7},\"sendFailures\":8}"), std::string::npos) << json;
}

TEST(PortAddress, NetSubnetAndUniverse) {
  EXPECT_EQ(PortAddress(0, 0, 3), 3);
  // Net starts at bit 8, subnet at bit 4 and universe at bit 0: 0x100 + 0x20 + 0x3.
  EXPECT_EQ(PortAddress(1, 2, 3), 0x123);
  EXPECT_EQ(PortAddress(127, 15, 15), 0x7FFF);
}

}  // namespace
}  // namespace veltrane::web
