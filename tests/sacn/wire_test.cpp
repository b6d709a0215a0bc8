// SPDX-License-Identifier: MIT
// The E1.31 wire format: one good packet of each kind as a literal byte
// table, parsed and built; then a table of single-field breakages, each with
// the reason it is dropped for.
#include "sacn/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::sacn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Holds the parser and the builders to fixed bytes and not just to one another. A literal datagram
// of each kind is parsed field by field, and the data and discovery builders must reproduce theirs
// exactly; a whole universe from an independent sender is compared in the same two ways. The
// breakage table then damages copies of those datagrams and expects one drop reason per row, with
// WithLengthsOf setting the nested lengths again where a changed size should not be the reason.
// The last tests cover accepted extremes: slot counts, option bits, start codes and an
// unterminated name.
constexpr Cid kCid = {0x4A, 0x96, 0x2B, 0x10, 0x7C, 0x55, 0x4E, 0x0B,
                      0x9F, 0x12, 0xD3, 0x6E, 0x01, 0x88, 0xA4, 0x3C};

// A data packet of universe 7 with four slots, 130 bytes.
const Bytes kDataPacket = {
    0x00, 0x10,                                            // preamble size
    0x00, 0x00,                                            // postamble size
    'A',  'S',  'C',  '-',  'E',  '1',  '.',  '1',  '7',  0x00, 0x00, 0x00,  // ACN packet identifier
    0x70, 0x72,                                            // root flags, length 114
    0x00, 0x00, 0x00, 0x04,                                // VECTOR_ROOT_E131_DATA
    0x4A, 0x96, 0x2B, 0x10, 0x7C, 0x55, 0x4E, 0x0B,        // CID
    0x9F, 0x12, 0xD3, 0x6E, 0x01, 0x88, 0xA4, 0x3C,        //
    0x70, 0x5C,                                            // framing flags, length 92
    0x00, 0x00, 0x00, 0x02,                                // VECTOR_E131_DATA_PACKET
    'D',  'e',  's',  'k',  ' ',  'A',  0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,  // source name
    150,                                                   // priority
    0x00, 0x00,                                            // synchronization address
    0x2A,                                                  // sequence number
    0x00,                                                  // options
    0x00, 0x07,                                            // universe
    0x70, 0x0F,                                            // DMP flags, length 15
    0x02,                                                  // VECTOR_DMP_SET_PROPERTY
    0xA1,                                                  // address and data type
    0x00, 0x00,                                            // first property address
    0x00, 0x01,                                            // address increment
    0x00, 0x05,                                            // property value count: start code + 4
    0x00,                                                  // start code
    0xFF, 0x80, 0x00, 0x10,                                // slots 1-4
};

// Universe discovery, page 0 of 0, listing universes 1 and 7: 124 bytes.
const Bytes kDiscoveryPacket = {
    0x00, 0x10, 0x00, 0x00,                                // preamble, postamble sizes
    'A',  'S',  'C',  '-',  'E',  '1',  '.',  '1',  '7',  0x00, 0x00, 0x00,  // ACN packet identifier
    0x70, 0x6C,                                            // root flags, length 108
    0x00, 0x00, 0x00, 0x08,                                // VECTOR_ROOT_E131_EXTENDED
    0x4A, 0x96, 0x2B, 0x10, 0x7C, 0x55, 0x4E, 0x0B,        // CID
    0x9F, 0x12, 0xD3, 0x6E, 0x01, 0x88, 0xA4, 0x3C,        //
    0x70, 0x56,                                            // framing flags, length 86
    0x00, 0x00, 0x00, 0x02,                                // VECTOR_E131_EXTENDED_DISCOVERY
    'D',  'e',  's',  'k',  ' ',  'A',  0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,  // source name
    0x00, 0x00, 0x00, 0x00,                                // reserved
    0x70, 0x0C,                                            // discovery flags, length 12
    0x00, 0x00, 0x00, 0x01,                                // VECTOR_UNIVERSE_DISCOVERY_UNIVERSE_LIST
    0x00,                                                  // page
    0x00,                                                  // last page
    0x00, 0x01, 0x00, 0x07,                                // universes 1 and 7
};

// Synchronization of address 7: 49 bytes.
const Bytes kSyncPacket = {
    0x00, 0x10, 0x00, 0x00,                                // preamble, postamble sizes
    'A',  'S',  'C',  '-',  'E',  '1',  '.',  '1',  '7',  0x00, 0x00, 0x00,  // ACN packet identifier
    0x70, 0x21,                                            // root flags, length 33
    0x00, 0x00, 0x00, 0x08,                                // VECTOR_ROOT_E131_EXTENDED
    0x4A, 0x96, 0x2B, 0x10, 0x7C, 0x55, 0x4E, 0x0B,        // CID
    0x9F, 0x12, 0xD3, 0x6E, 0x01, 0x88, 0xA4, 0x3C,        //
    0x70, 0x0B,                                            // framing flags, length 11
    0x00, 0x00, 0x00, 0x01,                                // VECTOR_E131_EXTENDED_SYNCHRONIZATION
    0x09,                                                  // sequence number
    0x00, 0x07,                                            // synchronization address
    0x00, 0x00,                                            // reserved
};

// Every layer's length (the third layer's at `third`, 0 for none) set again
// to what the datagram holds, for breakages that change the size and
// nothing else; a layer the datagram is too short for is left out.
Bytes WithLengthsOf(Bytes b, std::size_t third) {
  // A length counts from its own field to the end of the datagram. For a data packet cut to 115
  // bytes the root at 16 gets 99 and the framing at 38 gets 77, while the third layer, which would
  // begin at 115, is skipped by the size test; without that test the writes would land past the
  // end.
  for (const std::size_t at : {kRootFlagsLength, kFramingFlagsLength, third}) {
    if (at == 0 || at + 2 > b.size()) continue;
    const std::size_t n = b.size() - at;
    // The upper four bits hold the flags, 7, and the lower twelve the length: 622 is 0x26E, stored
    // as 0x72 0x6E. n has to stay below 4096, or it would run into the flags.
    b[at] = static_cast<std::uint8_t>(0x70 | (n >> 8));
    b[at + 1] = static_cast<std::uint8_t>(n & 0xFF);
  }
  return b;
}

TEST(SacnWire, TheDataPacketReadsFieldByField) {
  Packet p;
  ASSERT_EQ(ParseDatagram(kDataPacket, &p), DropReason::kNone);
  EXPECT_EQ(p.kind, PacketKind::kData);
  EXPECT_EQ(p.cid, kCid);
  EXPECT_EQ(SourceNameText(p.data.source_name), "Desk A");
  EXPECT_EQ(p.data.priority, 150);
  EXPECT_EQ(p.data.sync_address, 0);
  EXPECT_EQ(p.data.sequence, 0x2A);
  EXPECT_FALSE(p.data.preview() || p.data.stream_terminated() || p.data.force_synchronization());
  EXPECT_EQ(p.data.universe, 7);
  EXPECT_EQ(p.data.start_code, 0x00);
  EXPECT_EQ(Bytes(p.data.slots.begin(), p.data.slots.end()), (Bytes{0xFF, 0x80, 0x00, 0x10}));
  // The first slot is at offset 126, and its address is compared, not its value: the datagram must
  // outlive any use of the slots.
  EXPECT_EQ(p.data.slots.data(), kDataPacket.data() + 126);  // a view, not a copy
}

TEST(SacnWire, TheBuilderWritesTheDataPacketAndAWholeUniverseIs638Bytes) {
  DataPacketBytes out;
  // A non-zero filling, so that the check of the tail below proves the builder clears the rest of
  // the buffer itself; starting from zeros it would pass either way.
  out.fill(0xEE);
  const Bytes slots = {0xFF, 0x80, 0x00, 0x10};
  // The sync address, options and start code are left out, so the comparison also checks that
  // their defaults are 0, as in the table.
  const std::size_t n = BuildDataPacket({.cid = kCid,
                                         .source_name = "Desk A",
                                         .priority = 150,
                                         .sequence = 0x2A,
                                         .universe = 7},
                                        slots, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), kDataPacket);
  EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(),
                          [](std::uint8_t b) { return b == 0; }));

  // 512 slots (more are cut), a name of 70 bytes (63 sent and a NUL), the
  // options and the sync address where they belong.
  std::array<std::uint8_t, 600> many{};
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>(i);
  const std::string long_name(70, 'x');
  const std::size_t full = BuildDataPacket({.cid = kCid,
                                            .source_name = long_name,
                                            .priority = 200,
                                            .sync_address = 63999,
                                            .sequence = 255,
                                            .options = kOptionStreamTerminated,
                                            .universe = 63999,
                                            .start_code = 0xDD},
                                           many, out);
  ASSERT_EQ(full, 638u);
  // The three layer lengths and the value count, two bytes each: 638 - 16 = 622 is 0x26E, 638 - 38
  // = 600 is 0x258 and 638 - 115 = 523 is 0x20B, with the flags 7 in front; 512 slots and the
  // start code make 513, 0x201.
  EXPECT_EQ((Bytes{out[16], out[17], out[38], out[39], out[115], out[116], out[123], out[124]}),
            (Bytes{0x72, 0x6E, 0x72, 0x58, 0x72, 0x0B, 0x02, 0x01}));
  Packet p;
  ASSERT_EQ(ParseDatagram(std::span<const std::uint8_t>(out.data(), full), &p), DropReason::kNone);
  EXPECT_EQ(SourceNameText(p.data.source_name), std::string(63, 'x'));
  // The name field is 64 bytes, and its last one stays NUL even for a name of 70 bytes, so that a
  // receiver finds the end.
  EXPECT_EQ(out[kSourceName + 63], 0);
  EXPECT_EQ(p.data.sync_address, 63999);
  EXPECT_TRUE(p.data.stream_terminated());
  EXPECT_EQ(p.data.start_code, 0xDD);
  ASSERT_EQ(p.data.slots.size(), 512u);
  EXPECT_EQ(p.data.slots[511], static_cast<std::uint8_t>(511));
}

// A whole universe as an independent sender writes it (npm `sacn` 4.6.2's
// Packet: universe 7, sequence 42, priority 150, "Desk A", the CID above,
// slots 1, 2 and 4 at 255, 128 and 16): its first 130 bytes, the other 508
// slots being 0.
constexpr std::string_view kPeerPacketHead =
    "001000004153432d45312e3137000000726e000000044a962b107c554e0b9f12"
    "d36e0188a43c7258000000024465736b20410000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000009600002a000007720b02a100000001020100ff80"
    "0010";

Bytes PeerPacket() {
  Bytes b(638, 0);
  // Two hex digits make a byte, so the 260 digits fill the first 130 bytes, and the zeros set
  // above remain as the other 508 slots.
  for (std::size_t i = 0; i < kPeerPacketHead.size() / 2; ++i) {
    b[i] = static_cast<std::uint8_t>(std::stoi(std::string(kPeerPacketHead.substr(2 * i, 2)), nullptr, 16));
  }
  return b;
}

TEST(SacnWire, APeersWholeUniverseReadsAndOursIsTheSameBytes) {
  const Bytes peer = PeerPacket();
  Packet p;
  ASSERT_EQ(ParseDatagram(peer, &p), DropReason::kNone);
  EXPECT_EQ(p.cid, kCid);
  EXPECT_EQ(SourceNameText(p.data.source_name), "Desk A");
  EXPECT_EQ(p.data.priority, 150);
  EXPECT_EQ(p.data.sequence, 42);
  EXPECT_EQ(p.data.universe, 7);
  ASSERT_EQ(p.data.slots.size(), 512u);
  EXPECT_EQ((Bytes{p.data.slots[0], p.data.slots[1], p.data.slots[2], p.data.slots[3]}),
            (Bytes{255, 128, 0, 16}));

  // Indexes count from 0, so slot 4 is frame[3]. The comparison of all 638 bytes below relies on a
  // new DmxFrame holding 0 in the slots that are not set here.
  dmx::DmxFrame frame;
  frame[0] = 255;
  frame[1] = 128;
  frame[3] = 16;
  DataPacketBytes out;
  const std::size_t n = BuildDataPacket(
      {.cid = kCid, .source_name = "Desk A", .priority = 150, .sequence = 42, .universe = 7},
      frame.ch, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), peer);
}

TEST(SacnWire, DiscoveryAndSynchronizationReadAndDiscoveryBuilds) {
  // One Packet serves both datagrams. Its kind says which of data, discovery and sync the last
  // parse filled, so the kind is checked before those fields are read.
  Packet p;
  ASSERT_EQ(ParseDatagram(kDiscoveryPacket, &p), DropReason::kNone);
  EXPECT_EQ(p.kind, PacketKind::kDiscovery);
  EXPECT_EQ(p.cid, kCid);
  EXPECT_EQ(SourceNameText(p.discovery.source_name), "Desk A");
  EXPECT_EQ(p.discovery.page, 0);
  EXPECT_EQ(p.discovery.last_page, 0);
  ASSERT_EQ(p.discovery.universe_count(), 2u);
  EXPECT_EQ(p.discovery.universe(0), 1);
  EXPECT_EQ(p.discovery.universe(1), 7);

  const std::array<std::uint16_t, 2> universes = {1, 7};
  DiscoveryPacketBytes out;
  const std::size_t n = BuildDiscoveryPacket(
      {.cid = kCid, .source_name = "Desk A", .universes = universes}, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), kDiscoveryPacket);

  ASSERT_EQ(ParseDatagram(kSyncPacket, &p), DropReason::kNone);
  EXPECT_EQ(p.kind, PacketKind::kSync);
  EXPECT_EQ(p.sync.sequence, 9);
  EXPECT_EQ(p.sync.sync_address, 7);
}

TEST(SacnWire, MulticastGroupOfAUniverse) {
  // The universe number takes the low 16 bits under 239.255: in 0x1234 the last two parts are 0x12
  // = 18 and 0x34 = 52. The result is a plain number with 239 in its top byte, so it needs htonl
  // before it goes into a socket address.
  EXPECT_EQ(MulticastAddress(1), 0xEFFF0001u);             // 239.255.0.1
  EXPECT_EQ(MulticastAddress(0x1234), 0xEFFF1234u);        // 239.255.18.52
  EXPECT_EQ(MulticastAddress(kDiscoveryUniverse), 0xEFFFFAD6u);  // 239.255.250.214
}

// One way to damage a good datagram, with the reason the parser must give for dropping it. The
// packet pointer leads to one of the shared const tables, so the test copies the bytes before it
// changes them.
struct Breakage {
  const char* name;
  const Bytes* packet;
  std::size_t offset;
  Bytes bytes;           // written at offset; empty: the datagram is cut to offset
  // True where the size changes but a wrong length should not be what is noticed. Left false,
  // cutting one byte off the data packet gives kBadRootLength, since the root still says 114 while
  // 113 bytes remain.
  bool fix_lengths;      // every layer's length set to the new size afterwards
  DropReason expected;
};

TEST(SacnWire, EachBrokenFieldIsDroppedForItsReason) {
  const Bytes* d = &kDataPacket;
  const Bytes* u = &kDiscoveryPacket;
  const Bytes* s = &kSyncPacket;
  // Rows are picked so that the expected rule is the one that fails. A list of 0 and 7 still
  // ascends, so its range is wrong; 8 and 7 are both in range, so their order is; 1 and 64000
  // ascend, so the upper limit is passed. In the data packet sent as extended, framing vector 2
  // also means discovery, so the parser goes on to offset 112 and finds the options and the first
  // universe byte, both 0, where discovery's flags and length belong.
  const std::vector<Breakage> rows = {
      {"shorter than a framing vector", d, 43, {}, false, DropReason::kTooShort},
      {"preamble size 0x0011", d, 0, {0x00, 0x11}, false, DropReason::kBadPreambleSize},
      {"postamble size 1", d, 2, {0x00, 0x01}, false, DropReason::kBadPostambleSize},
      {"identifier ASC-E1.18", d, 12, {'8'}, false, DropReason::kBadPacketId},
      {"identifier without its last zero", d, 15, {' '}, false, DropReason::kBadPacketId},
      {"root flags 0x6", d, 16, {0x60}, false, DropReason::kBadRootFlags},
      {"root length one more", d, 16, {0x70, 0x73}, false, DropReason::kBadRootLength},
      {"a byte cut off the end", d, 129, {}, false, DropReason::kBadRootLength},
      {"root vector 5", d, 21, {0x05}, false, DropReason::kUnknownRootVector},
      {"framing flags 0x5", d, 38, {0x50}, false, DropReason::kBadFramingFlags},
      {"framing length one less", d, 38, {0x70, 0x5B}, false, DropReason::kBadFramingLength},
      {"framing vector 3", d, 43, {0x03}, false, DropReason::kUnknownFramingVector},
      {"priority 201", d, 108, {201}, false, DropReason::kBadPriority},
      {"sync address 64000", d, 109, {0xFA, 0x00}, false, DropReason::kBadSyncAddress},
      {"universe 0", d, 113, {0x00, 0x00}, false, DropReason::kBadUniverse},
      {"universe 64000", d, 113, {0xFA, 0x00}, false, DropReason::kBadUniverse},
      {"discovery's universe 64214 in a data packet", d, 113, {0xFA, 0xD6}, false,
       DropReason::kBadUniverse},
      {"cut to the universe", d, 115, {}, true, DropReason::kTooShort},
      {"DMP flags 0x6", d, 115, {0x60}, false, DropReason::kBadDmpFlags},
      {"DMP length one more", d, 115, {0x70, 0x10}, false, DropReason::kBadDmpLength},
      {"DMP vector 1", d, 117, {0x01}, false, DropReason::kBadDmpVector},
      {"address and data type 0xA2", d, 118, {0xA2}, false, DropReason::kBadAddressDataType},
      {"first property address 1", d, 119, {0x00, 0x01}, false, DropReason::kBadFirstAddress},
      {"address increment 2", d, 121, {0x00, 0x02}, false, DropReason::kBadAddressIncrement},
      {"value count one less", d, 123, {0x00, 0x04}, false, DropReason::kBadValueCount},
      {"value count 0 with no start code", d, 125, {}, true, DropReason::kTooShort},
      {"a data packet sent as extended", d, 21, {0x08}, false, DropReason::kBadDiscoveryFlags},
      {"discovery cut inside its layer", u, 119, {}, true, DropReason::kTooShort},
      {"discovery flags 0x6", u, 112, {0x60}, false, DropReason::kBadDiscoveryFlags},
      {"discovery length one less", u, 112, {0x70, 0x0B}, false, DropReason::kBadDiscoveryLength},
      {"discovery vector 2", u, 117, {0x02}, false, DropReason::kBadDiscoveryVector},
      {"discovery page 1 of 0", u, 118, {0x01}, false, DropReason::kBadDiscoveryPage},
      {"discovery list descending", u, 120, {0x00, 0x08}, false, DropReason::kBadDiscoveryList},
      {"discovery list with 0", u, 120, {0x00, 0x00}, false, DropReason::kBadDiscoveryList},
      {"discovery list with 64000", u, 122, {0xFA, 0x00}, false, DropReason::kBadDiscoveryList},
      {"discovery list of odd length", u, 124, {0x00}, true, DropReason::kBadDiscoveryList},
      {"extended vector 3", u, 43, {0x03}, false, DropReason::kUnknownFramingVector},
      {"sync address 64000", s, 45, {0xFA, 0x00}, false, DropReason::kBadSyncAddress},
      {"sync cut short", s, 48, {}, true, DropReason::kTooShort},
  };
  for (const Breakage& row : rows) {
    Bytes b = *row.packet;
    if (row.bytes.empty()) {
      b.resize(row.offset);
    } else {
      // Writing past the end lengthens the datagram first, or the copy would write outside the
      // vector. The odd-length discovery row needs this: offset 124 in a packet of 124 bytes grows
      // it to 125, which leaves five bytes for a list of two-byte numbers.
      if (b.size() < row.offset + row.bytes.size()) b.resize(row.offset + row.bytes.size());
      std::copy(row.bytes.begin(), row.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(row.offset));
    }
    if (row.fix_lengths) {
      // The third layer begins at a different place in each kind: at 112 in discovery and at 115
      // in a data packet. Synchronization has none, and 0 makes WithLengthsOf leave it out.
      b = WithLengthsOf(b, row.packet == s   ? 0
                           : row.packet == u ? kDiscoveryFlagsLength
                                             : kDmpFlagsLength);
    }
    Packet p;
    // An EXPECT lets the remaining rows run after a failure, and the row's name tells which one it
    // was.
    EXPECT_EQ(ParseDatagram(b, &p), row.expected) << row.name;
    EXPECT_FALSE(DropReasonName(row.expected).empty()) << row.name;
  }
}

TEST(SacnWire, SizesAtTheEdgesOfTheValueCount) {
  // 513 values (start code and 512 slots) is a universe; 514 is one too many.
  Bytes b = kDataPacket;
  // The table's four slots stay and the added ones are 0. 126 + 512 makes 638 bytes, and the count
  // 0x0201 is 513.
  b.resize(kSlots + 512);
  b[kPropertyValueCount] = 0x02;
  b[kPropertyValueCount + 1] = 0x01;
  Packet p;
  EXPECT_EQ(ParseDatagram(WithLengthsOf(b, kDmpFlagsLength), &p), DropReason::kNone);
  // The slots pointed into the temporary that WithLengthsOf returned, which is gone by now: their
  // number can be read here, their values cannot.
  EXPECT_EQ(p.data.slots.size(), 512u);
  b.push_back(0);
  // 0x0202 is 514. The lengths are set again for 639 bytes, so the count agrees with the size and
  // the limit of 513 is the one rule broken.
  b[kPropertyValueCount + 1] = 0x02;
  EXPECT_EQ(ParseDatagram(WithLengthsOf(b, kDmpFlagsLength), &p), DropReason::kBadValueCount);
  // A start code alone (no slot) is a packet.
  b.resize(kSlots);
  // The datagram now has 126 bytes and ends with the start code, so a count of 1 is right and the
  // empty slot span is no error.
  b[kPropertyValueCount] = 0x00;
  b[kPropertyValueCount + 1] = 0x01;
  EXPECT_EQ(ParseDatagram(WithLengthsOf(b, kDmpFlagsLength), &p), DropReason::kNone);
  EXPECT_TRUE(p.data.slots.empty());
}

TEST(SacnWire, OptionsAndStartCodesAreTheReceiversToJudge) {
  // The three high bits one at a time, then the five low ones together. The parser must hand them
  // on unchanged, because dropping a packet here would take the decision from the receiver.
  for (const std::uint8_t options : {std::uint8_t{0x80}, std::uint8_t{0x40}, std::uint8_t{0x20},
                                     std::uint8_t{0x1F}}) {
    Bytes b = kDataPacket;
    b[kOptions] = options;
    b[kStartCode] = 0x17;
    Packet p;
    // Streamed as an int because a std::uint8_t would print as a character.
    ASSERT_EQ(ParseDatagram(b, &p), DropReason::kNone) << int{options};
    EXPECT_EQ(p.data.options, options);
    EXPECT_EQ(p.data.start_code, 0x17);
  }
}

TEST(SacnWire, ASourceNameWithoutItsNulIsAll64Bytes) {
  Bytes b = kDataPacket;
  // All 64 bytes of the name, 44 to 107, are overwritten, so the field holds no NUL and
  // SourceNameText has to stop at its end. The byte after it is the priority, 150, which must not
  // appear in the text.
  std::fill(b.begin() + kSourceName, b.begin() + kSourceName + 64, 'n');
  Packet p;
  ASSERT_EQ(ParseDatagram(b, &p), DropReason::kNone);
  EXPECT_EQ(SourceNameText(p.data.source_name), std::string(64, 'n'));
}

}  // namespace
}  // namespace veltrane::sacn
