// SPDX-License-Identifier: MIT
// The answer to DISC_UNIQUE_BRANCH as literal bytes: encoded, decoded, with a
// shortened preamble, and two answers ORed on one line.
#include "rdm/dub.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrane::rdm {
namespace {

// The answer of 4154:12345678.
const std::vector<std::uint8_t> kAnswer = {
    0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE,  // preamble
    0xAA,                                      // separator
    0xEB, 0x55,                                // 0x41
    0xFE, 0x55,                                // 0x54
    0xBA, 0x57,                                // 0x12
    0xBE, 0x75,                                // 0x34
    0xFE, 0x57,                                // 0x56
    0xFA, 0x7D,                                // 0x78
    0xAF, 0x57,                                // checksum high 0x07
    0xAB, 0xF7,                                // checksum low 0xA3 (sum 0x07A3)
};

TEST(RdmDub, EncodesTheLiteralAnswer) {
  const DubResponse r = EncodeDubResponse(Uid{0x4154, 0x12345678});
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.end()), kAnswer);
}

TEST(RdmDub, DecodesWithAnyPreambleUpToSeven) {
  for (std::size_t cut = 0; cut <= kDubMaxPreamble; ++cut) {
    const std::span<const std::uint8_t> bytes(kAnswer.data() + cut, kAnswer.size() - cut);
    const DecodedDub d = DecodeDubResponse(bytes);
    ASSERT_EQ(d.error, DubError::kNone) << "preamble of " << kDubMaxPreamble - cut;
    EXPECT_EQ(d.uid, (Uid{0x4154, 0x12345678}));
  }
  // Noise after the burst is no part of it.
  std::vector<std::uint8_t> trailing = kAnswer;
  trailing.push_back(0x00);
  EXPECT_EQ(DecodeDubResponse(trailing).error, DubError::kNone);
}

TEST(RdmDub, RefusesBrokenAnswersForTheirReason) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    DubError expected;
  };
  std::vector<std::uint8_t> eight_fe = kAnswer;
  eight_fe.insert(eight_fe.begin(), 0xFE);
  std::vector<std::uint8_t> cut = kAnswer;
  cut.pop_back();
  std::vector<std::uint8_t> bad_bits = kAnswer;
  bad_bits[8] = 0x41;  // the 0xAA bits missing
  std::vector<std::uint8_t> bad_sum = kAnswer;
  bad_sum[23] = 0xFF;
  const Case cases[] = {
      {"nothing", {}, DubError::kEmpty},
      {"eight 0xFE", eight_fe, DubError::kNoSeparator},
      {"no separator", {0xFE, 0xFE, 0x55}, DubError::kNoSeparator},
      {"one byte short", cut, DubError::kTooShort},
      {"pair without its mask", bad_bits, DubError::kBadEncoding},
      {"checksum", bad_sum, DubError::kBadChecksum},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeDubResponse(c.bytes).error, c.expected) << c.name;
}

TEST(RdmDub, TwoAnswersOredOnTheLineFailTheChecksum) {
  const DubResponse a = EncodeDubResponse(Uid{0x4154, 0x12345678});
  const DubResponse b = EncodeDubResponse(Uid{0x4154, 0x00000002});
  std::vector<std::uint8_t> line(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) line[i] = a[i] | b[i];
  EXPECT_EQ(DecodeDubResponse(line).error, DubError::kBadChecksum);
}

}  // namespace
}  // namespace veltrane::rdm
