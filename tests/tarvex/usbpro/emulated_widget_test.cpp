// SPDX-License-Identifier: MIT
// The emulated widget as a test oracle: what it does with the messages the
// widget API document describes, checked through the library's own decoder.
#include "tools/dmxpro-emu/emulated_widget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tarvex/usbpro/protocol.h"

namespace dmxpro_emu {
namespace {

namespace up = tarvex::usbpro;
using Bytes = std::vector<std::uint8_t>;

Bytes Framed(std::uint8_t label, const Bytes& payload) {
  Bytes out(up::kMaxMessage);
  out.resize(up::EncodeMessage(label, payload, out));
  return out;
}

// Label 6 with `slots` channels after start code 0x55; channel n is n.
Bytes OutputMessage(std::size_t slots) {
  Bytes payload{0x55};
  for (std::size_t i = 1; i <= slots; ++i) payload.push_back(static_cast<std::uint8_t>(i));
  return Framed(up::kOutputOnlySendDmx, payload);
}

TEST(EmulatedWidget, OutputPacketsTakeTheLengthTheyAreSent) {
  struct Case {
    const char* what;
    Bytes message;
    bool taken;
    std::size_t slots;  // sent on the DMX output afterwards
    std::uint64_t short_count;
  };
  // The document gives 24 to 512 slots; a host sending a universe's used
  // length gets exactly that many, counted as short below 24.
  const Case cases[] = {
      {"512 slots", OutputMessage(512), true, 512, 0},
      {"24 slots", OutputMessage(24), true, 24, 0},
      {"23 slots", OutputMessage(23), true, 23, 1},
      {"3 slots", OutputMessage(3), true, 3, 1},
      {"start code only", OutputMessage(0), true, 0, 1},
      {"no start code", Framed(up::kOutputOnlySendDmx, {}), false, 0, 0},
      {"513 slots", OutputMessage(513), false, 0, 0},
  };
  for (const Case& c : cases) {
    EmulatedWidget w(EmulatedWidget::Config{});
    Bytes replies;
    w.FromHost(OutputMessage(30), replies);  // something to replace
    w.FromHost(c.message, replies);
    EXPECT_TRUE(replies.empty()) << c.what;
    EXPECT_TRUE(w.transmitting()) << c.what;
    EXPECT_EQ(w.short_dmx(), c.short_count) << c.what;
    if (!c.taken) {
      EXPECT_EQ(w.out_slots().size(), 30u) << c.what << ": the last packet goes on";
      continue;
    }
    EXPECT_EQ(w.out_start_code(), 0x55) << c.what;
    ASSERT_EQ(w.out_slots().size(), c.slots) << c.what;
    for (std::size_t i = 0; i < c.slots; ++i) {
      EXPECT_EQ(w.out_slots()[i], static_cast<std::uint8_t>(i + 1)) << c.what;
    }
  }
}

TEST(EmulatedWidget, ChangeOfStateMessagesHaveTheDocumentedSizeAndRebuildTheInput) {
  EmulatedWidget::Config config;
  config.firmware = 0x0144;  // DMX firmware: reports changes of state
  EmulatedWidget w(config);
  Bytes to_host;
  const std::uint8_t changes_only = 1;
  w.FromHost(Framed(up::kReceiveDmxOnChange, {changes_only}), to_host);
  ASSERT_TRUE(w.reports_changes_only());

  up::ReceivedDmx rx;
  up::MessageDecoder decoder;
  auto deliver = [&](const Bytes& slots) {
    w.SetInput(0, slots);
    Bytes out;
    w.ReceiveInputPacket(out);
    std::size_t messages = 0;
    decoder.Feed(out, [&](const up::Message& m) {
      ASSERT_EQ(m.label, up::kReceivedDmxChangeOfState);
      EXPECT_GE(m.payload.size(), 7u);
      EXPECT_LE(m.payload.size(), 46u);
      EXPECT_NE(rx.ApplyChangeOfState(m.payload), up::ReceivedDmx::Result::kMalformed);
      ++messages;
    });
    return messages;
  };
  // Every channel changes: 513 bytes (start code included) in windows of 40.
  Bytes all(512);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i % 255 + 1);
  EXPECT_EQ(deliver(all), 13u);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), rx.levels().begin()));
  // One channel at the very end, then no change at all: nothing is sent.
  all[511] = 0;
  EXPECT_EQ(deliver(all), 1u);
  EXPECT_EQ(rx.levels()[511], 0);
  EXPECT_EQ(deliver(all), 0u);
}

}  // namespace
}  // namespace dmxpro_emu
