// SPDX-License-Identifier: MIT
#include "dmx/universe.h"

#include <gtest/gtest.h>

namespace veltrane::dmx {
namespace {

TEST(PortAddress, PartsAndValueAndSacnUniverse) {
  struct Case {
    PortAddress address;
    std::uint16_t value;
    std::uint8_t sub_uni;
    std::uint16_t sacn;
  };
  const Case cases[] = {
      {{0, 0, 0}, 0x0000, 0x00, 1},  // sACN has no universe 0
      {{0, 0, 1}, 0x0001, 0x01, 1},
      {{0, 1, 0}, 0x0010, 0x10, 16},
      {{0, 15, 15}, 0x00FF, 0xFF, 255},
      {{1, 0, 0}, 0x0100, 0x00, 256},
      {{127, 15, 15}, 0x7FFF, 0xFF, 32767},
      {{0x85, 0x1A, 0x13}, 0x05A3, 0xA3, 0x05A3},  // out-of-range parts cut to their bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.address.Value(), c.value) << c.value;
    EXPECT_EQ(c.address.SubUni(), c.sub_uni) << c.value;
    EXPECT_EQ(SacnUniverse(c.address), c.sacn) << c.value;
    EXPECT_EQ(PortAddress::FromValue(c.value).Value(), c.value);
  }
}

TEST(PortAddress, OfSacnUniverse) {
  EXPECT_FALSE(PortAddressOfSacnUniverse(0));
  EXPECT_EQ(PortAddressOfSacnUniverse(1), (PortAddress{0, 0, 1}));
  EXPECT_EQ(PortAddressOfSacnUniverse(0x1234), (PortAddress{0x12, 3, 4}));
  EXPECT_EQ(PortAddressOfSacnUniverse(0x7FFF), (PortAddress{127, 15, 15}));
  EXPECT_FALSE(PortAddressOfSacnUniverse(0x8000));  // sACN's, beyond 15 bits
  EXPECT_FALSE(PortAddressOfSacnUniverse(64000));
}

}  // namespace
}  // namespace veltrane::dmx
