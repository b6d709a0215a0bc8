// SPDX-License-Identifier: MIT
#include "ifprobe/probe_texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace veltrane::ifprobe {
namespace {

struct LabelCase {
  TimingBar bar;
  int position;
  const char* text;
};

TEST(TimingLabel, TextsAtTheEdgesAndAtTheInitialPositions) {
  const LabelCase cases[] = {
      // The initial texts the formula reproduces.
      {TimingBar::kBreak, 17, "17 (96us)"},
      {TimingBar::kMark, 13, "13 (9us)"},
      {TimingBar::kInterframe, 0, "0 (21us)"},
      // Position 0 once a bar has moved: (0 + 1) x factor.
      {TimingBar::kBreak, 0, "0 (5us)"},
      {TimingBar::kMark, 0, "0 (1us)"},
      {TimingBar::kInterbyte, 0, "0 (1us)"},
      {TimingBar::kInterframe, 0, "0 (21us)"},
      // 500 x 5.333 is 2666.5 exactly in extended precision: the even neighbour.
      {TimingBar::kBreak, 499, "499 (2666us)"},
      // 500 x 21.333 = 10666.5: even again, so no upward rounding.
      {TimingBar::kInterframe, 499, "499 (10666us)"},
      // 2 x 5.333 = 10.666 and 3 x 5.333 = 15.999 round up.
      {TimingBar::kBreak, 1, "1 (11us)"},
      {TimingBar::kBreak, 2, "2 (16us)"},
      // 2 x 0.666 = 1.332 rounds down.
      {TimingBar::kInterbyte, 1, "1 (1us)"},
      // The far end of the 16-bit range.
      {TimingBar::kBreak, 65535, "65535 (349503us)"},
      {TimingBar::kMark, 65535, "65535 (43647us)"},
      {TimingBar::kInterframe, 65535, "65535 (1398079us)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimingLabelText(c.bar, c.position), c.text)
        << "bar " << static_cast<int>(c.bar) << " at " << c.position;
  }
}

TEST(TimingLabel, InitialTextsAreTheWindowsOwn) {
  // Only the interbyte label differs from what its bar's position would give.
  EXPECT_EQ(std::string(kTimingLabelInitial[static_cast<int>(TimingBar::kInterbyte)]), "0 (0us)");
  for (int bar : {0, 1, 3}) {
    EXPECT_EQ(TimingLabelText(static_cast<TimingBar>(bar), kTimingBarInitial[bar]),
              kTimingLabelInitial[bar]);
  }
}

struct NumberCase {
  const char* text;
  std::optional<std::int32_t> value;
};

TEST(WholeNumber, ReadsWhatTheTimingEditsAccept) {
  const NumberCase cases[] = {
      {"512", 512},
      {"0", 0},
      {"  12", 12},
      {"\t7", 7},
      {"+5", 5},
      {"-5", -5},
      {"  -0", 0},
      {"007", 7},
      {"$1F", 31},
      {"$1f", 31},
      {"x1f", 31},
      {"X1F", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {"  $10", 16},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"$7FFFFFFF", 2147483647},
      {"$FFFFFFFF", -1},  // hexadecimal is the 32-bit pattern
      {"$000000001", 1},  // leading zeros do not count against the width
      // Not whole numbers.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"$", std::nullopt},
      {"x", std::nullopt},
      {"0x", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$100000000", std::nullopt},
      {"12a", std::nullopt},
      {"12 ", std::nullopt},
      {"1 2", std::nullopt},
      {"$1G", std::nullopt},
      {"1F", std::nullopt},
      {"-$1F", std::nullopt},
      {"- 5", std::nullopt},
      {"--5", std::nullopt},
      {"0x-1", std::nullopt},
      {"00x1", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseWholeNumber(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(ControlByte, OneBitPerCheckBox) {
  EXPECT_EQ(ControlByte(false, false), 0);
  EXPECT_EQ(ControlByte(true, false), 1);
  EXPECT_EQ(ControlByte(false, true), 2);
  EXPECT_EQ(ControlByte(true, true), 3);
}

TEST(VersionText, MajorInDecimalMinorAsTwoHexDigits) {
  EXPECT_EQ(VersionText(0x010A), "v1.0A");
  EXPECT_EQ(VersionText(0x0000), "v0.00");
  EXPECT_EQ(VersionText(0x0C04), "v12.04");
  EXPECT_EQ(VersionText(0xFFFF), "v255.FF");
}

TEST(DisplayTexts, InputLinesAndChannelLabels) {
  EXPECT_EQ(InputLineText(0, 0), "000: 00");
  EXPECT_EQ(InputLineText(31, 128), "01F: 80");
  EXPECT_EQ(InputLineText(511, 0), "1FF: 00");
  EXPECT_EQ(InputLineText(511, 255), "1FF: FF");
  EXPECT_EQ(HexByte(0x0A), "0A");
  EXPECT_EQ(HexByte(0xFF), "FF");
  EXPECT_EQ(ChannelValueAt(0), 255);  // top of the bar
  EXPECT_EQ(ChannelValueAt(255), 0);  // bottom
  EXPECT_EQ(ChannelValueAt(100), 155);
}

}  // namespace
}  // namespace veltrane::ifprobe
