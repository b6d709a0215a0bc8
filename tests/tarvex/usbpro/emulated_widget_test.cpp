// SPDX-License-Identifier: MIT
// The emulated widget as a test oracle: what it does with the messages the
// widget API document describes, checked through the library's own decoder.
#include "tools/dmxpro-emu/emulated_widget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rdm/dub.h"
#include "rdm/wire.h"
#include "tarvex/usbpro/protocol.h"

namespace dmxpro_emu {
namespace {

namespace up = tarvex::usbpro;
using Bytes = std::vector<std::uint8_t>;

// The buffer starts at the largest message size so that the encoder has room, then shrinks to the
// length it returns. Without the resize, trailing zero bytes would reach the widget as well.
Bytes Framed(std::uint8_t label, const Bytes& payload) {
  Bytes out(up::kMaxMessage);
  out.resize(up::EncodeMessage(label, payload, out));
  return out;
}

// Label 6 with `slots` channels after start code 0x55; channel n is n.
Bytes OutputMessage(std::size_t slots) {
  Bytes payload{0x55};
  // The cast wraps above 255: channel 255 carries 255, channel 256 carries 0 and channel 257
  // carries 1. The check of the output slots applies the same cast.
  for (std::size_t i = 1; i <= slots; ++i) payload.push_back(static_cast<std::uint8_t>(i));
  return Framed(up::kOutputOnlySendDmx, payload);
}

// Each case gets a new widget that is already sending 30 slots, so a refused message shows as
// those 30 staying in place, and an accepted one as its own length and levels.
TEST(EmulatedWidget, OutputPacketsTakeTheLengthTheyAreSent) {
  struct Case {
    const char* what;
    Bytes message;
    bool taken;
    // Read only when the message is taken; the zeros in the refused cases are not compared with
    // anything.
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
    // Thirty slots is not below 24, so this packet adds nothing to the short count, and the number
    // checked below comes from the case's message alone. It also makes transmitting() true in the
    // refused cases.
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
    // Fatal, because the loop below indexes up to c.slots and would read past the end of a shorter
    // output.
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

  // Both live across all deliveries: each change of state is applied on top of the levels that
  // earlier ones left, as a host would do it.
  up::ReceivedDmx rx;
  up::MessageDecoder decoder;
  // Feeds one input packet through widget, decoder and receiver, and returns how many messages it
  // caused. The fatal check inside the callback leaves only the callback, so a message with the
  // wrong label is not counted.
  auto deliver = [&](const Bytes& slots) {
    w.SetInput(0, slots);
    Bytes out;
    w.ReceiveInputPacket(out);
    std::size_t messages = 0;
    decoder.Feed(out, [&](const up::Message& m) {
      ASSERT_EQ(m.label, up::kReceivedDmxChangeOfState);
      // The bounds fit 6 bytes ahead of the changed values: 7 is a single change, 46 a full window
      // of 40.
      EXPECT_GE(m.payload.size(), 7u);
      EXPECT_LE(m.payload.size(), 46u);
      EXPECT_NE(rx.ApplyChangeOfState(m.payload), up::ReceivedDmx::Result::kMalformed);
      ++messages;
    });
    return messages;
  };
  // Every channel changes: 513 bytes (start code included) in windows of 40.
  Bytes all(512);
  // Values run from 1 to 255 and never hit 0, so every channel differs from a zero level.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i % 255 + 1);
  // Twelve windows cover 480 bytes and a thirteenth the remaining 33.
  EXPECT_EQ(deliver(all), 13u);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), rx.levels().begin()));
  // One channel at the very end, then no change at all: nothing is sent.
  all[511] = 0;
  // Channel 512 held 511 % 255 + 1 = 2, so setting it to 0 is a real change, and it needs one
  // window only.
  EXPECT_EQ(deliver(all), 1u);
  EXPECT_EQ(rx.levels()[511], 0);
  EXPECT_EQ(deliver(all), 0u);
}

// RDM on labels 7 and 11: what comes back, label by label, for each firmware.
TEST(EmulatedWidget, RdmAnswersOnLabelFiveAndTwelveAsTheFirmwareDoes) {
  namespace rdm = veltrane::rdm;
  // Builds a complete RDM request as the host would send it, keeping only the bytes BuildFrame
  // reports as written.
  auto frame = [](rdm::Uid to, rdm::CommandClass cc, std::uint16_t pid, Bytes data = {}) {
    rdm::Message m;
    m.destination = to;
    m.source = rdm::Uid{0x7A70, 1};
    m.port_or_response = 1;
    m.command_class = cc;
    m.pid = pid;
    m.data = data;
    rdm::FrameBuffer buf;
    return Bytes(buf.begin(), buf.begin() + static_cast<long>(rdm::BuildFrame(m, buf)));
  };
  // The lower bound goes first, then the upper; together they span every UID, so no responder
  // falls outside the branch.
  Bytes all_branch;
  for (std::uint8_t b : rdm::ToBytes(rdm::Uid{0, 0})) all_branch.push_back(b);
  for (std::uint8_t b : rdm::ToBytes(rdm::Uid::FromValue(rdm::kUidMax))) all_branch.push_back(b);
  const Bytes dub = frame(rdm::kBroadcastAll, rdm::CommandClass::kDiscovery,
                          rdm::pid::kDiscUniqueBranch, all_branch);
  const Bytes get = frame(rdm::Uid{0x4154, 1}, rdm::CommandClass::kGet, rdm::pid::kDeviceInfo);
  // No case configures a responder with this UID, so the request must run into the timeout.
  const Bytes nobody = frame(rdm::Uid{0x4154, 9}, rdm::CommandClass::kGet, rdm::pid::kDeviceInfo);
  const Bytes unmute =
      frame(rdm::kBroadcastAll, rdm::CommandClass::kDiscovery, rdm::pid::kDiscUnMute);

  struct Case {
    const char* what;
    std::uint16_t firmware;
    std::vector<rdm::Uid> responders;
    std::uint8_t label;
    Bytes request;
    // An empty list means complete silence, which differs from a timeout message: firmware 2.3
    // does not even report that nobody answered.
    std::vector<std::uint8_t> labels;  // what comes back, in order
    // Compared only when a discovery request brings back a received packet; elsewhere the {} is
    // unused. With two responders the packet still arrives, but its checksum fails, which is how a
    // collision shows.
    rdm::DubError dub;                 // the label 5 of a branch
  };
  const rdm::Uid one{0x4154, 1};
  const rdm::Uid two{0x4154, 2};
  const Case cases[] = {
      {"GET answered", 0x0204, {one}, up::kSendRdmPacket, get, {up::kReceivedDmxPacket}, {}},
      {"GET to nobody", 0x0204, {one}, up::kSendRdmPacket, nobody, {up::kRdmTimeout}, {}},
      {"broadcast", 0x0204, {one}, up::kSendRdmPacket, unmute, {up::kRdmTimeout}, {}},
      {"branch, old firmware",
       0x0204,
       {one},
       up::kSendRdmDiscovery,
       dub,
       {up::kReceivedDmxPacket, up::kRdmTimeout},
       rdm::DubError::kNone},
      {"branch, new firmware",
       0x040F,
       {one},
       up::kSendRdmDiscovery,
       dub,
       {up::kReceivedDmxPacket},
       rdm::DubError::kNone},
      {"branch, two answer",
       0x040F,
       {one, two},
       up::kSendRdmDiscovery,
       dub,
       {up::kReceivedDmxPacket},
       rdm::DubError::kBadChecksum},
      {"branch, nobody", 0x040F, {}, up::kSendRdmDiscovery, dub, {up::kRdmTimeout}, {}},
      {"firmware 2.3", 0x0203, {one}, up::kSendRdmPacket, get, {}, {}},
  };
  for (const Case& c : cases) {
    EmulatedWidget::Config config;
    config.firmware = c.firmware;
    for (const rdm::Uid& u : c.responders) {
      rdm::ResponderConfig r;
      r.uid = u;
      config.responders.push_back(r);
    }
    EmulatedWidget w(config);
    Bytes replies;
    w.FromHost(Framed(c.label, c.request), replies);
    std::vector<std::uint8_t> labels;
    up::MessageDecoder decoder;
    decoder.Feed(replies, [&](const up::Message& m) {
      // Recorded before any check, so a fatal failure further down does not also distort the list
      // of labels.
      labels.push_back(m.label);
      if (m.label != up::kReceivedDmxPacket) return;
      ASSERT_FALSE(m.payload.empty()) << c.what;
      EXPECT_EQ(m.payload[0], 0) << c.what << ": status";
      // The status byte is the widget's own and not part of the RDM data, so it has to go before
      // either parser sees the bytes.
      const auto bytes = m.payload.subspan(1);
      // A branch reply has its own encoding and is not an ordinary RDM frame, so it needs a
      // separate decoder.
      if (c.label == up::kSendRdmDiscovery) {
        EXPECT_EQ(rdm::DecodeDubResponse(bytes).error, c.dub) << c.what;
      } else {
        const rdm::ParsedFrame p = rdm::ParseFrame(bytes);
        EXPECT_EQ(p.error, rdm::FrameError::kNone) << c.what;
        EXPECT_EQ(p.message.source, one) << c.what;
      }
    });
    // Comparing the whole list catches missing, extra and reordered messages, and it is the only
    // check that runs when nothing comes back.
    EXPECT_EQ(labels, c.labels) << c.what;
  }
}

}  // namespace
}  // namespace dmxpro_emu
