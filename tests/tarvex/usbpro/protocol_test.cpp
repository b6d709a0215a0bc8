// SPDX-License-Identifier: MIT
// Framing, the streaming decoder and the payloads of the widget protocol.
#include "tarvex/usbpro/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarvex::usbpro {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Got {
  std::uint8_t label;
  Bytes payload;
  bool operator==(const Got&) const = default;
};

void PrintTo(const Got& g, std::ostream* os) {
  *os << "label " << int{g.label} << " [";
  for (auto b : g.payload) *os << ' ' << std::hex << int{b};
  *os << " ]";
}

std::vector<Got> Decode(MessageDecoder& decoder, const Bytes& bytes) {
  std::vector<Got> got;
  decoder.Feed(bytes, [&](const Message& m) {
    got.push_back({m.label, Bytes(m.payload.begin(), m.payload.end())});
  });
  return got;
}

TEST(UsbProFraming, EncodesHeaderLengthAndEnd) {
  std::array<std::uint8_t, 16> out{};
  const Bytes payload{0x00, 0x11, 0x22};
  ASSERT_EQ(EncodeMessage(kOutputOnlySendDmx, payload, out), 8u);
  const Bytes expected{0x7E, 0x06, 0x03, 0x00, 0x00, 0x11, 0x22, 0xE7};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), expected);

  ASSERT_EQ(EncodeMessage(kGetWidgetSerialNumber, {}, out), 5u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0x7E, 0x0A, 0x00, 0x00, 0xE7}));

  // A 513-byte payload: the length is little-endian.
  std::array<std::uint8_t, kMaxMessage> big{};
  const Bytes dmx(513, 0x55);
  ASSERT_EQ(EncodeMessage(kOutputOnlySendDmx, dmx, big), 518u);
  EXPECT_EQ(big[2], 0x01);
  EXPECT_EQ(big[3], 0x02);
  EXPECT_EQ(big[517], 0xE7);

  const Bytes too_long(kMaxPayload + 1, 0);
  EXPECT_EQ(EncodeMessage(kOutputOnlySendDmx, too_long, big), 0u);
  EXPECT_EQ(EncodeMessage(kOutputOnlySendDmx, payload, std::span<std::uint8_t>(out).first(7)), 0u);
}

// The nasty stream: every way a widget's byte stream goes wrong, between
// good messages that must all come out, in order, and nothing else.
const Bytes kNastyStream{
    // A good DMX message.
    0x7E, 0x06, 0x03, 0x00, 0x00, 0x11, 0x22, 0xE7,
    // Garbage, an end byte among it.
    0x01, 0xE7, 0x42, 0xFF,
    // A header with an over-long length (601).
    0x7E, 0x05, 0x59, 0x02,
    // A good serial reply.
    0x7E, 0x0A, 0x04, 0x00, 0x78, 0x56, 0x34, 0x12, 0xE7,
    // End and start bytes inside a payload are data.
    0x7E, 0x05, 0x05, 0x00, 0x00, 0x00, 0xE7, 0xE7, 0x7E, 0xE7,
    // A message that lost its end byte...
    0x7E, 0x03, 0x02, 0x00, 0xAA, 0xBB,
    // ...directly followed by a good parameters reply.
    0x7E, 0x03, 0x05, 0x00, 0x04, 0x01, 0x09, 0x01, 0x28, 0xE7,
    // The largest payload the protocol allows follows separately (below).
};

const std::vector<Got> kNastyExpected{
    {0x06, {0x00, 0x11, 0x22}},
    {0x0A, {0x78, 0x56, 0x34, 0x12}},
    {0x05, {0x00, 0x00, 0xE7, 0xE7, 0x7E}},
    {0x03, {0x04, 0x01, 0x09, 0x01, 0x28}},
};

TEST(UsbProDecoder, NastyStreamInOneGo) {
  MessageDecoder decoder;
  EXPECT_EQ(Decode(decoder, kNastyStream), kNastyExpected);
  EXPECT_EQ(decoder.pending(), 0u);
  EXPECT_EQ(decoder.counters().messages, 4u);
  EXPECT_EQ(decoder.counters().bad_candidates, 2u);  // the over-long one, the one without end
}

TEST(UsbProDecoder, NastyStreamSplitAtEveryPosition) {
  for (std::size_t cut = 0; cut <= kNastyStream.size(); ++cut) {
    MessageDecoder decoder;
    auto got = Decode(decoder, Bytes(kNastyStream.begin(), kNastyStream.begin() + cut));
    const auto rest = Decode(decoder, Bytes(kNastyStream.begin() + cut, kNastyStream.end()));
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, kNastyExpected) << "split at " << cut;
  }
}

TEST(UsbProDecoder, NastyStreamByteByByte) {
  MessageDecoder decoder;
  std::vector<Got> got;
  for (auto b : kNastyStream) {
    const auto one = Decode(decoder, Bytes{b});
    got.insert(got.end(), one.begin(), one.end());
  }
  EXPECT_EQ(got, kNastyExpected);
}

TEST(UsbProDecoder, LargestPayloadPassesOneMoreIsDropped) {
  MessageDecoder decoder;
  Bytes stream{0x7E, 0x05, 0x58, 0x02};  // 600
  stream.insert(stream.end(), 600, 0x7E);
  stream.push_back(0xE7);
  const auto got = Decode(decoder, stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.size(), 600u);
}

TEST(UsbProDecoder, GoodMessageHiddenInsideABrokenOneIsFound) {
  // A lying header claims 16 bytes; a complete serial reply sits inside them
  // and then the stream stays quiet.
  const Bytes stream{0x7E, 0x06, 0x10, 0x00, 0x01, 0x02, 0x7E, 0x0A,
                     0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE7};
  MessageDecoder decoder;
  EXPECT_TRUE(Decode(decoder, stream).empty());
  EXPECT_EQ(decoder.pending(), stream.size());

  std::vector<Got> got;
  decoder.ResyncAfterSilence([&](const Message& m) {
    got.push_back({m.label, Bytes(m.payload.begin(), m.payload.end())});
  });
  EXPECT_EQ(got, (std::vector<Got>{{0x0A, {0x01, 0x00, 0x00, 0x00}}}));
  EXPECT_EQ(decoder.pending(), 0u);
}

TEST(UsbProDecoder, LongGarbageNeverOverflowsAndLaterMessagesStillDecode) {
  MessageDecoder decoder;
  Bytes stream;
  for (int i = 0; i < 5000; ++i) stream.push_back(static_cast<std::uint8_t>(i * 7));
  // No start byte may hide in the garbage's tail: end it plainly.
  stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  const Bytes good{0x7E, 0x0A, 0x04, 0x00, 0x78, 0x56, 0x34, 0x12, 0xE7};
  Decode(decoder, stream);
  decoder.ResyncAfterSilence([](const Message&) {});
  while (decoder.pending() > 0) decoder.ResyncAfterSilence([](const Message&) {});
  EXPECT_EQ(Decode(decoder, good), (std::vector<Got>{{0x0A, {0x78, 0x56, 0x34, 0x12}}}));
}

TEST(UsbProPayloads, WidgetParametersReply) {
  const Bytes reply{0x44, 0x01, 0x09, 0x01, 0x28, 0xAA, 0xBB};  // two user bytes follow
  const auto p = ParseWidgetParameters(reply);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->firmware, 0x0144);
  EXPECT_EQ(p->break_time, 9);
  EXPECT_EQ(p->mab_time, 1);
  EXPECT_EQ(p->rate, 40);
  EXPECT_FALSE(ParseWidgetParameters(Bytes{0x44, 0x01, 0x09, 0x01}).has_value());

  WidgetParameters set;
  set.break_time = 20;
  set.mab_time = 3;
  set.rate = 25;
  EXPECT_EQ(SetParametersPayload(set), (std::array<std::uint8_t, 5>{0, 0, 20, 3, 25}));
}

TEST(UsbProPayloads, SerialIsPackedBcdLeastSignificantFirst) {
  EXPECT_EQ(PackBcdSerial(12345678), (WidgetSerialBytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(PackBcdSerial(1), (WidgetSerialBytes{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(ParseSerialReply(Bytes{0x78, 0x56, 0x34, 0x12}),
            (WidgetSerialBytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_FALSE(ParseSerialReply(Bytes{0x78, 0x56, 0x34}).has_value());
}

TEST(UsbProPayloads, OutputDmxCarries24To512Slots) {
  std::array<std::uint8_t, 513> out{};
  const Bytes slots(24, 0x10);
  ASSERT_EQ(BuildOutputDmxPayload(0xCC, slots, out), 25u);
  EXPECT_EQ(out[0], 0xCC);
  EXPECT_EQ(out[24], 0x10);
  EXPECT_EQ(BuildOutputDmxPayload(0, Bytes(23, 0), out), 0u);
  EXPECT_EQ(BuildOutputDmxPayload(0, Bytes(513, 0), out), 0u);
  EXPECT_EQ(BuildOutputDmxPayload(0, Bytes(512, 0), out), 513u);
}

TEST(UsbProReceivedDmx, FullPackets) {
  using R = ReceivedDmx::Result;
  ReceivedDmx rx;
  struct Case {
    const char* what;
    Bytes payload;
    R result;
    std::array<std::uint8_t, 4> first4;  // channels 1..4 afterwards
  };
  // clang-format off
  const Case cases[] = {
      {"three channels", {0x00, 0x00, 10, 20, 30}, R::kChanged, {10, 20, 30, 0}},
      {"same again", {0x00, 0x00, 10, 20, 30}, R::kUnchanged, {10, 20, 30, 0}},
      {"shorter packet keeps the rest", {0x00, 0x00, 11}, R::kChanged, {11, 20, 30, 0}},
      {"queue overflow flag: packet itself is fine", {0x01, 0x00, 12, 21}, R::kChanged,
       {12, 21, 30, 0}},
      {"overrun: packet damaged", {0x02, 0x00, 99, 99, 99, 99}, R::kIgnored, {12, 21, 30, 0}},
      {"RDM start code", {0x00, 0xCC, 99, 99, 99, 99}, R::kIgnored, {12, 21, 30, 0}},
      {"text start code", {0x00, 0x17, 'a', 'b'}, R::kIgnored, {12, 21, 30, 0}},
      {"status only", {0x00}, R::kMalformed, {12, 21, 30, 0}},
      {"start code, no slots", {0x00, 0x00}, R::kUnchanged, {12, 21, 30, 0}},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(rx.ApplyPacket(c.payload), c.result) << c.what;
    EXPECT_EQ(rx.levels()[0], c.first4[0]) << c.what;
    EXPECT_EQ(rx.levels()[1], c.first4[1]) << c.what;
    EXPECT_EQ(rx.levels()[2], c.first4[2]) << c.what;
    EXPECT_EQ(rx.levels()[3], c.first4[3]) << c.what;
  }
  Bytes too_long{0x00, 0x00};
  too_long.insert(too_long.end(), 513, 0x01);
  EXPECT_EQ(rx.ApplyPacket(too_long), R::kMalformed);
  EXPECT_EQ(rx.levels()[0], 12);
  Bytes full{0x00, 0x00};
  full.insert(full.end(), 512, 0x01);
  full.back() = 0x77;
  EXPECT_EQ(rx.ApplyPacket(full), R::kChanged);
  EXPECT_EQ(rx.levels()[511], 0x77);
}

TEST(UsbProReceivedDmx, ChangeOfState) {
  using R = ReceivedDmx::Result;
  ReceivedDmx rx;
  // Block 0: bits 1 and 2 (channels 1, 2).
  EXPECT_EQ(rx.ApplyChangeOfState(Bytes{0, 0x06, 0, 0, 0, 0, 10, 20}), R::kChanged);
  EXPECT_EQ(rx.levels()[0], 10);
  EXPECT_EQ(rx.levels()[1], 20);
  // Block 2 starts at byte 16: bit 3 is channel 19; bit 39 is channel 55.
  EXPECT_EQ(rx.ApplyChangeOfState(Bytes{2, 0x08, 0, 0, 0, 0x80, 19, 55}), R::kChanged);
  EXPECT_EQ(rx.levels()[18], 19);
  EXPECT_EQ(rx.levels()[54], 55);
  // The last block that still fits: byte 512 is channel 512.
  EXPECT_EQ(rx.ApplyChangeOfState(Bytes{64, 0x01, 0, 0, 0, 0, 0x5A}), R::kChanged);
  EXPECT_EQ(rx.levels()[511], 0x5A);

  // Broken messages change nothing at all.
  const std::array<std::uint8_t, 512> before = rx.levels();
  const Bytes broken[] = {
      {0, 0x06, 0, 0, 0, 0, 99},       // two bits, one value
      {0, 0x02, 0, 0, 0, 0, 99, 98},   // one bit, two values
      {64, 0x03, 0, 0, 0, 0, 99, 98},  // byte 513 does not exist
      {255, 0x01, 0, 0, 0, 0, 99},     // far beyond the packet
      {0, 0x06, 0, 0, 0},              // cut inside the mask
      {0, 0, 0, 0, 0, 0},              // no change at all: 7 bytes at least
  };
  for (const Bytes& b : broken) EXPECT_EQ(rx.ApplyChangeOfState(b), R::kMalformed);
  EXPECT_EQ(rx.levels(), before);

  // A non-null start code (byte 0) hides the packet's bytes from the levels
  // until the start code returns to zero.
  EXPECT_EQ(rx.ApplyChangeOfState(Bytes{0, 0x03, 0, 0, 0, 0, 0x17, 'x'}), R::kIgnored);
  EXPECT_EQ(rx.levels()[0], 10);
  EXPECT_EQ(rx.ApplyChangeOfState(Bytes{0, 0x03, 0, 0, 0, 0, 0x00, 33}), R::kChanged);
  EXPECT_EQ(rx.levels()[0], 33);
}

TEST(UsbProReceivedDmx, ImageClearedWhenReportingRestarts) {
  ReceivedDmx rx;
  ASSERT_EQ(rx.ApplyChangeOfState(Bytes{0, 0x06, 0, 0, 0, 0, 10, 20}),
            ReceivedDmx::Result::kChanged);
  rx.ClearImage();
  // After the restart the widget reports every non-zero byte of the next
  // packet again; the channels it leaves out are zero.
  EXPECT_EQ(rx.ApplyChangeOfState(Bytes{0, 0x02, 0, 0, 0, 0, 10}), ReceivedDmx::Result::kChanged);
  EXPECT_EQ(rx.levels()[0], 10);
  EXPECT_EQ(rx.levels()[1], 0);
}

}  // namespace
}  // namespace tarvex::usbpro
