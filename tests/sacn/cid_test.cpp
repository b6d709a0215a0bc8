// SPDX-License-Identifier: MIT
// The node's CID: made random as a version-4 UUID, and its text both ways.
#include "sacn/cid.h"

#include <gtest/gtest.h>

namespace veltrane::sacn {
namespace {

// Byte 6 is 0x43 and byte 8 is 0x84, so this sample has the same version and variant bits that are
// checked on MakeCid's results below.
constexpr Cid kCid = {0xC0, 0xFF, 0xEE, 0x00, 0x11, 0x22, 0x43, 0x33,
                      0x84, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};

TEST(SacnCid, TextBothWays) {
  EXPECT_EQ(CidText(kCid), "c0ffee00-1122-4333-8444-5566778899aa");
  EXPECT_EQ(ParseCidText("c0ffee00-1122-4333-8444-5566778899aa"), kCid);
  EXPECT_EQ(ParseCidText("C0FFEE00-1122-4333-8444-5566778899AA"), kCid);
  struct Row {
    const char* text;
    const char* why;
  };
  // The misplaced hyphen, the plus sign and the "g" all keep the full 36 characters, so a length
  // check alone would not refuse them.
  const Row refused[] = {
      {"", "empty"},
      {"c0ffee00-1122-4333-8444-5566778899a", "one digit short"},
      {"c0ffee00-1122-4333-8444-5566778899aa ", "a blank after"},
      {"c0ffee0011-22-4333-8444-5566778899aa", "a hyphen out of place"},
      {"c0ffee00-1122-4333-8444-5566778899ag", "not hexadecimal"},
      {"c0ffee00+1122-4333-8444-5566778899aa", "not a hyphen"},
      {"00000000-0000-0000-0000-000000000000", "all zero: no source"},
  };
  for (const Row& row : refused) EXPECT_EQ(ParseCidText(row.text), std::nullopt) << row.why;
}

TEST(SacnCid, MadeRandomAsAVersionFourUuid) {
  const auto a = MakeCid();
  const auto b = MakeCid();
  // Stops the test here if either is empty, since both are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*a)[6] >> 4, 4);
  // The variant is the top two bits, binary 10, so byte 8 lies in 0x80..0xBF.
  EXPECT_EQ((*a)[8] >> 6, 2);
  EXPECT_EQ(ParseCidText(CidText(*a)), *a);
}

}  // namespace
}  // namespace veltrane::sacn
