// SPDX-License-Identifier: MIT
// The send side: data packets per universe with their own sequence, the
// three Stream_Terminated packets of a stop, universe discovery every 10 s;
// and tshark's E1.31 dissector, an independent reader, decoding what it sends.
#include "sacn/sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace veltrane::sacn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives a Sender through its public calls and reads back what it put on the wire, with no socket
// and no clock. The fixture builds the sender on a Recording, which keeps a copy of each queued
// datagram in order; the tests index that list, parse the entries and compare fields, so an
// additional datagram shifts the positions they rely on. Time is a plain value passed into the
// calls. The last test wraps the recorded datagrams in a capture file and has tshark decode them,
// so the sender is not judged by this library's parser alone.
constexpr Cid kCid = {0xC0, 0xFF, 0xEE, 0x00, 0x11, 0x22, 0x43, 0x33,
                      0x84, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};

// Takes the place of the socket. Queue is given a span, which owns nothing, so the bytes are
// copied to keep a packet readable after the call.
struct Recording final : DatagramSender {
  struct Sent {
    std::uint32_t to;
    Bytes bytes;
  };
  void Queue(std::uint32_t destination, std::span<const std::uint8_t> bytes) override {
    sent.push_back({destination, {bytes.begin(), bytes.end()}});
  }
  void Flush() override { ++flushes; }
  std::vector<Sent> sent;
  int flushes = 0;
};

// The parsed slots point into b, so the recorded datagram has to stay in out.sent while they are
// read. The check is an EXPECT because gtest's ASSERT macros return without a value, which a
// function returning a Packet cannot do.
Packet Parse(const Bytes& b) {
  Packet p;
  EXPECT_EQ(ParseDatagram(b, &p), DropReason::kNone);
  return p;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override { sender.SetIdentity(kCid, "Stage left node", 120); }
  Recording out;
  Sender sender{out};
  SenderTimePoint now{seconds(5000)};
};

TEST_F(SenderTest, EachUniverseHasItsSequenceAndAStopSendsThreeTerminations) {
  dmx::DmxFrame frame;
  frame[0] = 255;
  frame[511] = 7;
  ASSERT_TRUE(sender.SendLevels(7, frame.ch, now));
  ASSERT_TRUE(sender.SendLevels(7, frame.ch, now));
  ASSERT_TRUE(sender.SendLevels(300, Bytes{1, 2, 3}, now));
  sender.Stop(7);
  ASSERT_EQ(out.sent.size(), 6u);
  // Universe 7 sends 0 and 1, universe 300 counts from its own 0, and the three terminations of
  // universe 7 carry on with 2, 3 and 4. The index i pairs this array with the next one and with
  // out.sent, so all three must stay equally long.
  const std::uint8_t expected_sequence[] = {0, 1, 0, 2, 3, 4};
  const std::uint16_t expected_universe[] = {7, 7, 300, 7, 7, 7};
  for (std::size_t i = 0; i < out.sent.size(); ++i) {
    const Packet p = Parse(out.sent[i].bytes);
    EXPECT_EQ(out.sent[i].to, MulticastAddress(expected_universe[i])) << i;
    EXPECT_EQ(p.cid, kCid);
    EXPECT_EQ(SourceNameText(p.data.source_name), "Stage left node");
    EXPECT_EQ(p.data.priority, 120);
    EXPECT_EQ(p.data.universe, expected_universe[i]) << i;
    EXPECT_EQ(p.data.sequence, expected_sequence[i]) << i;
    EXPECT_EQ(p.data.stream_terminated(), i >= 3) << i;
    EXPECT_EQ(p.data.start_code, 0);
    EXPECT_EQ(p.data.sync_address, 0);
    EXPECT_FALSE(p.data.preview());
  }
  // 126 bytes come before the first slot, so 512 slots make 638 bytes and three make 129: short
  // levels are not padded to a whole universe.
  EXPECT_EQ(out.sent[0].bytes.size(), 638u);
  EXPECT_EQ(out.sent[2].bytes.size(), 129u);  // three slots as given
  const Packet last = Parse(out.sent[5].bytes);
  EXPECT_EQ(last.data.slots[0], 255);  // the last levels, which a receiver ignores
  EXPECT_EQ(last.data.slots[511], 7);
  EXPECT_FALSE(sender.Sending(7));
  EXPECT_TRUE(sender.Sending(300));
  sender.Stop(7);  // not running: nothing
  EXPECT_EQ(out.sent.size(), 6u);
  // Started again, its sequence starts again.
  sender.SendLevels(7, frame.ch, now);
  EXPECT_EQ(Parse(out.sent.back().bytes).data.sequence, 0);
}

TEST_F(SenderTest, SequenceWrapsAndPriorityIsCutTo200) {
  sender.SetPriority(255);
  // 257 packets are numbered 0 to 255 and then 0 again, so index 256 is the first one after the
  // wrap.
  for (int i = 0; i < 257; ++i) sender.SendLevels(1, Bytes{0}, now);
  EXPECT_EQ(Parse(out.sent[255].bytes).data.sequence, 255);
  EXPECT_EQ(Parse(out.sent[256].bytes).data.sequence, 0);
  EXPECT_EQ(Parse(out.sent[256].bytes).data.priority, 200);
  EXPECT_FALSE(sender.SendLevels(0, Bytes{0}, now));
  EXPECT_FALSE(sender.SendLevels(64000, Bytes{0}, now));
}

TEST_F(SenderTest, DiscoveryEveryTenSecondsListsTheUniversesSentAscending) {
  EXPECT_FALSE(sender.DiscoveryDue(now));
  EXPECT_EQ(sender.NextDeadline(), std::nullopt);  // nothing sent: no discovery
  // Started in the order 9, 3, 7, so that the ascending list below cannot simply be the order of
  // sending.
  sender.SendLevels(9, Bytes{1}, now);
  sender.SendLevels(3, Bytes{1}, now);
  sender.SendLevels(7, Bytes{1}, now);
  out.sent.clear();
  EXPECT_EQ(sender.NextDeadline(), now);  // a new stream is told at once
  ASSERT_TRUE(sender.SendDiscoveryIfDue(now));
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].to, 0xEFFFFAD6u);  // 239.255.250.214
  Packet p = Parse(out.sent[0].bytes);
  ASSERT_EQ(p.kind, PacketKind::kDiscovery);
  EXPECT_EQ(p.cid, kCid);
  EXPECT_EQ(SourceNameText(p.discovery.source_name), "Stage left node");
  EXPECT_EQ(p.discovery.page, 0);
  EXPECT_EQ(p.discovery.last_page, 0);
  ASSERT_EQ(p.discovery.universe_count(), 3u);
  EXPECT_EQ(p.discovery.universe(0), 3);
  EXPECT_EQ(p.discovery.universe(1), 7);
  EXPECT_EQ(p.discovery.universe(2), 9);

  EXPECT_EQ(sender.NextDeadline(), now + seconds(10));
  // One millisecond short of the ten seconds is too early, while exactly ten seconds, below, is
  // already due.
  EXPECT_FALSE(sender.SendDiscoveryIfDue(now + milliseconds(9999)));
  sender.Stop(7);
  out.sent.clear();
  ASSERT_TRUE(sender.SendDiscoveryIfDue(now + seconds(10)));
  p = Parse(out.sent[0].bytes);
  ASSERT_EQ(p.discovery.universe_count(), 2u);
  EXPECT_EQ(p.discovery.universe(1), 9);
  sender.StopAll();
  EXPECT_EQ(sender.NextDeadline(), std::nullopt);
  EXPECT_FALSE(sender.SendDiscoveryIfDue(now + seconds(100)));
}

TEST_F(SenderTest, StreamsPastTheLimitAreNotStarted) {
  // This fills the limit with universes 1 to kMaxStreams. The calls below rest on that: 1000 must
  // lie outside the range to count as a new stream, and 5 inside it to be a running one.
  for (std::uint16_t u = 1; u <= Sender::kMaxStreams; ++u) {
    ASSERT_TRUE(sender.SendLevels(u, Bytes{1}, now));
  }
  EXPECT_FALSE(sender.SendLevels(1000, Bytes{1}, now));
  EXPECT_TRUE(sender.SendLevels(5, Bytes{1}, now));  // a running one still sends
}

// --- tshark -------------------------------------------------------------------

void PutU16Be(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void PutU32Le(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Each datagram as an Ethernet/IPv4/UDP frame from 10.0.0.1:5568 to its
// group, in a pcap file: what a capture of the node's adapter would hold.
bool WritePcap(const std::string& path, const std::vector<Recording::Sent>& datagrams) {
  Bytes f;
  PutU32Le(f, 0xA1B2C3D4);
  f.insert(f.end(), {2, 0, 4, 0});  // version 2.4
  PutU32Le(f, 0);
  PutU32Le(f, 0);
  PutU32Le(f, 65535);
  PutU32Le(f, 1);  // Ethernet
  std::uint32_t second = 1;
  for (const Recording::Sent& d : datagrams) {
    Bytes frame = {0x01, 0x00, 0x5E, static_cast<std::uint8_t>((d.to >> 16) & 0x7F),
                   static_cast<std::uint8_t>(d.to >> 8), static_cast<std::uint8_t>(d.to),
                   0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
    Bytes ip = {0x45, 0x00};
    PutU16Be(ip, static_cast<std::uint16_t>(20 + 8 + d.bytes.size()));
    ip.insert(ip.end(), {0x00, 0x00, 0x40, 0x00, 0x01, 0x11, 0x00, 0x00, 10, 0, 0, 1});
    for (int i = 3; i >= 0; --i) ip.push_back(static_cast<std::uint8_t>(d.to >> (8 * i)));
    // The IPv4 header checksum is summed over 16-bit words while bytes 10 and 11 are still 0 and
    // after the destination is appended. Carries above 16 bits are added back in, and the
    // complement of the result then goes into those two bytes.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < ip.size(); i += 2) sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    frame.insert(frame.end(), ip.begin(), ip.end());
    PutU16Be(frame, kSacnPort);
    PutU16Be(frame, kSacnPort);
    PutU16Be(frame, static_cast<std::uint16_t>(8 + d.bytes.size()));
    PutU16Be(frame, 0);  // no checksum
    frame.insert(frame.end(), d.bytes.begin(), d.bytes.end());
    PutU32Le(f, second++);
    PutU32Le(f, 0);
    PutU32Le(f, static_cast<std::uint32_t>(frame.size()));
    PutU32Le(f, static_cast<std::uint32_t>(frame.size()));
    f.insert(f.end(), frame.begin(), frame.end());
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  return static_cast<bool>(out);
}

std::string Output(const std::string& command) {
  std::string text;
  // A command that cannot be started, or that fails, is not reported: the caller gets empty or
  // partial text, so its checks must not be satisfied by an empty result.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
    ::pclose(p);
  }
  return text;
}

// Data packets of a whole universe and of a few slots, and the terminations:
// every one decoded as E1.31 with our fields and no expert warning. (tshark
// 4.0 marks a valid packet of fewer than 6 slots as malformed, and does not
// decode discovery: those are judged by our own parser above.)
TEST_F(SenderTest, TsharkDecodesEveryDataPacketWithoutAnError) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed (it is in scripts/debian-packages.txt)";
  }
  dmx::DmxFrame frame;
  frame[0] = 0xFF;
  frame[1] = 0x80;
  sender.SendLevels(7, frame.ch, now);
  sender.SendLevels(63999, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, now);
  sender.Stop(7);
  const std::string dir = ::testing::TempDir();
  const std::string pcap = dir + "/veltrane-sacn-" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(WritePcap(pcap, out.sent));
  // The dissector is a heuristic one, off by default, and its E1.31 part a preference.
  const std::string tshark = "tshark -n -r " + pcap +
                             " --enable-heuristic acn -o acn.dmx_enable:TRUE 2>/dev/null";
  const std::string fields = Output(
      tshark +
      " -Y acn -T fields -E separator='|' -e acn.cid -e acn.dmx.source_name -e acn.dmx.priority"
      " -e acn.dmx.seq_number -e acn.dmx.options -e acn.dmx.universe -e acn.dmx.start_code2"
      " -e acn.dmx.count -e _ws.expert -e _ws.malformed");
  const std::string cid = "c0ffee00-1122-4333-8444-5566778899aa";
  // The columns follow the -e order. Options 64 is 0x40, the terminated bit, and the count is the
  // start code plus the slots, hence 513 and 9. The expert and malformed columns are empty, so a
  // line ends in two bare separators.
  EXPECT_EQ(fields, cid + "|Stage left node|120|0|0|7|0|513||\n" +
                        cid + "|Stage left node|120|0|0|63999|0|9||\n" +
                        cid + "|Stage left node|120|1|64|7|0|513||\n" +
                        cid + "|Stage left node|120|2|64|7|0|513||\n" +
                        cid + "|Stage left node|120|3|64|7|0|513||\n");
  // Nothing anywhere in the verbose decode is malformed or an expert's note.
  const std::string verbose = Output(tshark + " -V");
  // Shows that tshark ran and decoded E1.31; without this, the three absences checked below would
  // hold for empty output too.
  EXPECT_NE(verbose.find("Streaming DMX"), std::string::npos);
  for (const char* bad : {"Malformed", "Expert Info", "Error"}) {
    EXPECT_EQ(verbose.find(bad), std::string::npos) << bad;
  }
  if (!HasFailure()) std::filesystem::remove(pcap);
}

}  // namespace
}  // namespace veltrane::sacn
