// SPDX-License-Identifier: MIT
// The RDM routes' pure half: which path names what, a port's fixtures as
// JSON with overlapping footprints named, and the PATCH body's fields.
#include "web/rdm_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltrane::web {
namespace {

using ::testing::HasSubstr;

// Checks path matching, the JSON of a port's fixtures and the parsing of PATCH bodies, using plain
// values and no device. MatchRdmRoute turns a path into a kind with a port or a UID text,
// RdmPortJson works out which fixtures of a view share slots, and ParseRdmPatch gives either the
// wanted changes or an error text.
TEST(RdmApi, Routes) {
  struct Row {
    const char* path;
    RdmRoute::Kind kind;
    int port;
  };
  // A path of the right shape keeps its kind even when the port is bad: 5 and x both give port 0.
  // That keeps a wrong port apart from a path that is no RDM route, which gives kNone.
  const Row rows[] = {
      {"/api/v1/ports/2/rdm", RdmRoute::Kind::kFixtures, 2},
      {"/api/v1/ports/4/rdm/discover", RdmRoute::Kind::kDiscover, 4},
      {"/api/v1/ports/5/rdm", RdmRoute::Kind::kFixtures, 0},
      {"/api/v1/ports/x/rdm/discover", RdmRoute::Kind::kDiscover, 0},
      {"/api/v1/rdm/7A70:00000001", RdmRoute::Kind::kFixture, 0},
      {"/api/v1/ports/1", RdmRoute::Kind::kNone, 0},
      {"/api/v1/ports/1/dmx", RdmRoute::Kind::kNone, 0},
      {"/api/v1/ports/1/rdm/other", RdmRoute::Kind::kNone, 0},
  };
  for (const Row& row : rows) {
    const RdmRoute route = MatchRdmRoute(row.path);
    EXPECT_EQ(route.kind, row.kind) << row.path;
    EXPECT_EQ(route.port, row.port) << row.path;
  }
  EXPECT_EQ(MatchRdmRoute("/api/v1/rdm/7A70:00000001").uid_text, "7A70:00000001");
}

runtime::RdmFixture Fixture(std::uint32_t device, int start, int footprint) {
  runtime::RdmFixture f;
  f.port = 1;
  f.uid = rdm::Uid{0x7A70, device};
  f.start_address = start;
  f.footprint = footprint;
  return f;
}

TEST(RdmApi, OverlappingFootprintsNameEachOther) {
  RdmPortView view;
  view.port = 1;
  view.enabled = true;
  // Footprints clash when they share a slot: the first ends at 1 + 6 - 1 = 6, where the second
  // starts. Start 0 with footprint 4 would reach slot 3 if taken as an address, yet it must not
  // show up among the first fixture's overlaps.
  view.fixtures = {Fixture(1, 1, 6),    // 1..6
                   Fixture(2, 6, 2),    // 6..7: shares 6 with the first
                   Fixture(3, 8, 4),    // 8..11: touches, no overlap
                   Fixture(4, 0, 4),    // no address known
                   Fixture(5, 11, 0)};  // takes no slot
  const std::string json = RdmPortJson(view);
  EXPECT_THAT(json,
              HasSubstr(R"("uid":"7A70:00000001","port":1,"manufacturer":"","model":"",)"
                        R"("label":"","startAddress":1,"footprint":6,"personality":0,)"
                        R"("personalities":0,"identify":false,"overlaps":["7A70:00000002"]})"));
  // The clash is listed from both sides, so the second fixture has to name the first.
  EXPECT_THAT(json, HasSubstr(R"("identify":false,"overlaps":["7A70:00000001"]})"));
  EXPECT_THAT(json, HasSubstr(R"("uid":"7A70:00000003")"));
  const auto third = json.find(R"("uid":"7A70:00000003")");
  EXPECT_NE(json.find(R"("overlaps":[])", third), std::string::npos);
  EXPECT_THAT(json, HasSubstr(R"({"port":1,"enabled":true,"discovering":false,"fixtures":[)"));
}

TEST(RdmApi, PatchBodies) {
  // The braces in the label are string content and must not count as a nested object, which this
  // body may not hold.
  const auto good = ParseRdmPatch(R"({"startAddress":42,"label":"Wash {left}","identify":true})");
  ASSERT_TRUE(good.ok()) << good.error;
  EXPECT_EQ(good.value.start_address, 42);
  EXPECT_EQ(good.value.label, "Wash {left}");
  EXPECT_EQ(good.value.identify, true);
  struct Bad {
    const char* body;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"startAddress":0})", "startAddress: must be a whole number (1..512)"},
      {R"({"startAddress":513})", "startAddress"},
      {R"({"startAddress":"1"})", "startAddress"},
      {R"({"label":"0123456789012345678901234567890123"})", "at most 32 bytes"},
      {R"({"label":"a\u0001"})", "control characters"},
      {R"({"identify":1})", "identify: must be true or false"},
      {R"({"speed":1})", "speed: no such field"},
      {R"({})", "nothing to change"},
      {R"({"label":{"x":1}})", "one flat JSON object"},
      {R"([1])", "no JSON object"},
      {R"({"label":)", "no JSON object"},
  };
  for (const Bad& b : bad) {
    const auto parsed = ParseRdmPatch(b.body);
    EXPECT_FALSE(parsed.ok()) << b.body;
    EXPECT_THAT(parsed.error, HasSubstr(b.error)) << b.body;
  }
}

}  // namespace
}  // namespace veltrane::web
