// SPDX-License-Identifier: MIT
#include "ports/interface_serial.h"

#include <gtest/gtest.h>

#include "ports/interface_modes.h"

namespace veltrane::ports {
namespace {

InterfaceSerial Bytes(std::string_view sixteen) {
  InterfaceSerial s{};
  std::copy_n(sixteen.begin(), std::min(sixteen.size(), kSerialLength), s.begin());
  return s;
}

TEST(TextToSerialTest, CopiesRightAlignedOverZeros) {
  const struct {
    std::string_view text;
    std::string_view serial;
  } cases[] = {
      {"No Interface", "0000No Interface"},         {"", "0000000000000000"},
      {"VTX0000000000001", "VTX0000000000001"},     {"A", "000000000000000A"},
      {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"},  // the first 16 characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SerialToText(TextToSerial(c.text)), c.serial) << '"' << c.text << '"';
  }
}

TEST(SerialToTextTest, AlwaysSixteenCharactersEvenWithZeroBytes) {
  const InterfaceSerial s = Bytes(std::string_view("AB\0CD\0\0\0\0\0\0\0\0\0\0Z", 16));
  const std::string text = SerialToText(s);
  ASSERT_EQ(text.size(), 16u);
  EXPECT_EQ(text[2], '\0');
  EXPECT_EQ(text[15], 'Z');
  EXPECT_EQ(SerialToText(TextToSerial("VTX0000000000007")), "VTX0000000000007");
}

TEST(SerialConnectedTest, WalksUntilTheFirstNoneSlot) {
  InterfaceList list = EmptyInterfaceList();
  list[0] = TextToSerial("AAAAAAAAAAAAAAAA");
  list[1] = TextToSerial("BBBBBBBBBBBBBBBB");
  // Past the first "none" slot nothing counts, even a device.
  list[3] = TextToSerial("DDDDDDDDDDDDDDDD");

  EXPECT_TRUE(SerialConnected(list, TextToSerial("AAAAAAAAAAAAAAAA")));
  EXPECT_TRUE(SerialConnected(list, TextToSerial("BBBBBBBBBBBBBBBB")));
  EXPECT_FALSE(SerialConnected(list, TextToSerial("DDDDDDDDDDDDDDDD")));
  EXPECT_FALSE(SerialConnected(list, TextToSerial("No Interface")));
  EXPECT_FALSE(SerialConnected(list, TextToSerial("")));
}

TEST(SerialConnectedTest, SlotsAreReadUpToTheirFirstZeroByte) {
  InterfaceList list = EmptyInterfaceList();
  // "0000" then a zero byte reads "0000", not the none text: the walk goes on.
  list[0] = Bytes(std::string_view("0000\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  list[1] = TextToSerial("BBBBBBBBBBBBBBBB");
  EXPECT_TRUE(SerialConnected(list, TextToSerial("BBBBBBBBBBBBBBBB")));
  // A slot matches in all 16 bytes, zero bytes included.
  EXPECT_TRUE(SerialConnected(list, list[0]));
}

TEST(SerialConnectedTest, FullListEndsAfterThirtyTwoSlots) {
  InterfaceList list;
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i] = TextToSerial("DEV" + std::string(11, '0') + std::to_string(10 + i));
  }
  EXPECT_TRUE(SerialConnected(list, list[31]));
  EXPECT_FALSE(SerialConnected(list, TextToSerial("DEV0000000000099")));
}

TEST(InterfaceModesTest, FlagsPerMode) {
  const struct {
    int mode;
    bool pc_out;
    bool pc_in;
  } table[] = {
      {0, false, false}, {1, false, false}, {2, true, false}, {3, true, false},
      {4, false, true},  {5, false, true},  {6, true, true},  {7, true, true},
  };
  for (const auto& row : table) {
    EXPECT_EQ(ModeSendsPcOut(row.mode), row.pc_out) << "mode " << row.mode;
    EXPECT_EQ(ModeFeedsPcIn(row.mode), row.pc_in) << "mode " << row.mode;
  }
  EXPECT_EQ(kInterfaceModeTexts[0], "0: Standby");
  EXPECT_EQ(kInterfaceModeTexts[7], "7: DMX In + PC Out -> DMX Out & DMX In -> PC In");
}

}  // namespace
}  // namespace veltrane::ports
