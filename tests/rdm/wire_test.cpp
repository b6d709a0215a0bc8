// SPDX-License-Identifier: MIT
// The RDM frame codec: one literal GET DEVICE_INFO request, then a table of
// single-field breakages, each refused for its own reason.
#include "rdm/wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrane::rdm {
namespace {

// GET DEVICE_INFO from controller 7A70:00000001 to 4154:12345678.
const std::vector<std::uint8_t> kGetDeviceInfo = {
    0xCC,                                // START Code
    0x01,                                // Sub-START Code
    0x18,                                // message length 24
    0x41, 0x54, 0x12, 0x34, 0x56, 0x78,  // destination 4154:12345678
    0x7A, 0x70, 0x00, 0x00, 0x00, 0x01,  // source 7A70:00000001
    0x05,                                // transaction 5
    0x01,                                // port 1
    0x00,                                // message count
    0x00, 0x00,                          // sub-device: root
    0x20,                                // GET_COMMAND
    0x00, 0x60,                          // DEVICE_INFO
    0x00,                                // no parameter data
    0x03, 0xFF,                          // checksum: 0x03FF
};

// The error is asserted first, so a refused frame ends the test before its fields are read.
TEST(RdmWire, ParsesTheLiteralRequest) {
  const ParsedFrame p = ParseFrame(kGetDeviceInfo);
  ASSERT_EQ(p.error, FrameError::kNone);
  EXPECT_EQ(p.message.destination, (Uid{0x4154, 0x12345678}));
  EXPECT_EQ(p.message.source, (Uid{0x7A70, 0x00000001}));
  EXPECT_EQ(p.message.transaction, 5);
  EXPECT_EQ(p.message.port_or_response, 1);
  EXPECT_EQ(p.message.sub_device, kRootDevice);
  EXPECT_EQ(p.message.command_class, CommandClass::kGet);
  EXPECT_EQ(p.message.pid, pid::kDeviceInfo);
  EXPECT_TRUE(p.message.data.empty());
}

// Sub-device, message count and parameter data are left unset, so the match also holds Message's
// defaults to the zeros of the literal frame.
TEST(RdmWire, BuildsTheLiteralRequestByteForByte) {
  Message m;
  m.destination = Uid{0x4154, 0x12345678};
  m.source = Uid{0x7A70, 1};
  m.transaction = 5;
  m.port_or_response = 1;
  m.command_class = CommandClass::kGet;
  m.pid = pid::kDeviceInfo;
  FrameBuffer out;
  const std::size_t n = BuildFrame(m, out);
  // The comparison stops at n, because FrameBuffer has room for the largest frame and this one
  // fills 26 bytes of it.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(n)),
            kGetDeviceInfo);
}

TEST(RdmWire, ParameterDataRoundTripsAndOversizeIsRefused) {
  Message m;
  m.command_class = CommandClass::kSet;
  m.pid = pid::kDeviceLabel;
  const std::vector<std::uint8_t> label(kMaxPdl, 'x');
  m.data = label;
  FrameBuffer out;
  const std::size_t n = BuildFrame(m, out);
  // Ties the two limits together: a frame without data takes 26 bytes, so kMaxFrame has to be 26 +
  // kMaxPdl.
  ASSERT_EQ(n, kMaxFrame);
  const ParsedFrame p = ParseFrame(std::span<const std::uint8_t>(out.data(), n));
  ASSERT_EQ(p.error, FrameError::kNone);
  EXPECT_EQ(std::vector<std::uint8_t>(p.message.data.begin(), p.message.data.end()), label);

  // One byte over the limit gives length 0 instead of a shortened frame, so a caller has to check
  // for 0 before sending.
  const std::vector<std::uint8_t> too_long(kMaxPdl + 1, 'x');
  m.data = too_long;
  EXPECT_EQ(BuildFrame(m, out), 0U);
}

// One change to the good request and the error it must give. `value` is an int so that -1 can lie
// outside the byte range and mean a cut.
struct Breakage {
  const char* name;
  std::size_t offset;  // byte to replace, or the size to cut to
  int value;           // new byte; -1: cut the frame to `offset` bytes
  bool fix_checksum;   // recompute the checksum after the change
  FrameError expected;
};

TEST(RdmWire, EverySingleFieldBreakageIsRefusedForItsReason) {
  // Where two things are wrong, the row fixes the order of the checks. "DMX start code" leaves the
  // old checksum in place, so the sum is wrong too, yet the start code is what must be reported.
  // The length rows follow from 26 bytes = message length 24 + 2 for the checksum: 23 is under the
  // minimum, while 25 would need 27 bytes. A parameter data length of 1 would need message length
  // 25, not 24.
  const Breakage cases[] = {
      {"cut below 26 bytes", 25, -1, false, FrameError::kTooShort},
      {"empty", 0, -1, false, FrameError::kTooShort},
      {"start code", kStartCodeAt, 0x00, true, FrameError::kBadStartCode},
      {"DMX start code", kStartCodeAt, 0x00, false, FrameError::kBadStartCode},
      {"sub-start code", kSubStartCodeAt, 0x02, true, FrameError::kBadSubStartCode},
      {"message length below 24", kMessageLengthAt, 23, true, FrameError::kBadMessageLength},
      {"message length too long", kMessageLengthAt, 25, true, FrameError::kLengthMismatch},
      {"parameter data length", kPdlAt, 1, true, FrameError::kBadPdl},
      {"checksum low byte", 25, 0xFE, false, FrameError::kBadChecksum},
      {"checksum high byte", 24, 0x05, false, FrameError::kBadChecksum},
      {"one bit of the source", kSourceAt + 5, 0x03, false, FrameError::kBadChecksum},
      {"command class 0x22", kCommandClassAt, 0x22, true, FrameError::kBadCommandClass},
      {"command class 0x00", kCommandClassAt, 0x00, true, FrameError::kBadCommandClass},
  };
  for (const Breakage& c : cases) {
    // Each case breaks a new copy, so no change carries over into the next one.
    std::vector<std::uint8_t> f = kGetDeviceInfo;
    if (c.value < 0) {
      f.resize(c.offset);
    } else {
      f[c.offset] = static_cast<std::uint8_t>(c.value);
    }
    // A cut frame has no bytes 24 and 25 to write to, hence the size test.
    if (c.fix_checksum && f.size() == kGetDeviceInfo.size()) {
      // The sum covers the 24 bytes before the checksum. With it put right, the changed field is
      // the one fault left: command class 0x22 adds 2, so 0x03FF becomes 0x0401.
      WriteU16Be(f, 24, Checksum(std::span<const std::uint8_t>(f.data(), 24)));
    }
    EXPECT_EQ(ParseFrame(f).error, c.expected) << c.name;
  }
  // A byte after the checksum makes the length disagree with the frame.
  std::vector<std::uint8_t> longer = kGetDeviceInfo;
  // Now 27 bytes, while message length 24 still promises 26.
  longer.push_back(0);
  EXPECT_EQ(ParseFrame(longer).error, FrameError::kLengthMismatch);
}

// The input has to be long to lose a carry: 257 bytes of 0xFF add up to exactly 65535, so 300 go
// past 16 bits and the upper part is dropped.
TEST(RdmWire, ChecksumIsSixteenBitsOfTheByteSum) {
  const std::vector<std::uint8_t> all_ff(300, 0xFF);  // 76500 = 0x12AD4
  EXPECT_EQ(Checksum(all_ff), 0x2AD4);
  EXPECT_EQ(Checksum({}), 0);
}

TEST(RdmUid, ParsesAndFormats) {
  EXPECT_EQ(FormatUid(Uid{0x7A70, 0x0000ABCD}), "7A70:0000ABCD");
  EXPECT_EQ(ParseUid("7a70:0000abcd"), (Uid{0x7A70, 0x0000ABCD}));
  EXPECT_EQ(ParseUid("FFFF:FFFFFFFF"), kBroadcastAll);
  // Each string breaks one rule. "7A7:00000ABCD" has the right total of 13 characters but its
  // colon is one place early, and "+A70" has a sign that the usual number parsers would accept.
  for (const char* bad : {"", "7A70:ABCD", "7A70-0000ABCD", "7A70:0000ABCDE", "7A7:00000ABCD",
                          "7A70:0000ABCG", "+A70:0000ABCD"}) {
    EXPECT_FALSE(ParseUid(bad).has_value()) << bad;
  }
}

TEST(RdmUid, BroadcastReachesWhomItShould) {
  const Uid self{0x4154, 0x00000001};
  EXPECT_TRUE(Reaches(self, self));
  EXPECT_TRUE(Reaches(kBroadcastAll, self));
  // A broadcast to one manufacturer: the first half must match and the second is the wildcard, so
  // 4155 in the next check misses this device.
  EXPECT_TRUE(Reaches(Uid{0x4154, kAllDevices}, self));
  EXPECT_FALSE(Reaches(Uid{0x4155, kAllDevices}, self));
  EXPECT_FALSE(Reaches(Uid{0x4154, 0x00000002}, self));
}

}  // namespace
}  // namespace veltrane::rdm
