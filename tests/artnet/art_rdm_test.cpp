// SPDX-License-Identifier: MIT
// RDM over Art-Net: the ArtTodData blocks, the ArtRdm gate (a table of
// single-field breakages, each dropped and counted, none on a line), the
// transaction queue and its time-outs on a stepped clock, the tables kept by
// discovery, and the reply's RDM bits with AcRdmEnable/AcRdmDisable.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artnet/rdm_node.h"
#include "artnet/rdm_wire.h"
#include "tests/artnet/node_fakes.h"

namespace veltrane::artnet::testing {
namespace {

using std::chrono::milliseconds;

// GET DEVICE_INFO from 7A70:00000002 to 7654:00000001, as ArtRdm carries it
// to universe 0 (Net 0, sub-net 0).
const std::vector<std::uint8_t> kArtRdmGet = {
    'A', 'r', 't', '-', 'N', 'e', 't', 0x00,   // ID
    0x00, 0x83,                                // OpCode ArtRdm, low byte first
    0x00, 0x0E,                                // ProtVer 14
    0x01,                                      // RdmVer 1
    0x00,                                      // Filler2
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Spare, FifoAvail, FifoMax
    0x00,                                      // Net
    0x00,                                      // Command ArProcess
    0x00,                                      // Address: sub-net 0, universe 0
    // The RDM message from the sub-START Code: SC_SUB_MESSAGE, length 24
    0x01, 0x18, 0x76, 0x54, 0x00, 0x00, 0x00, 0x01,  // destination UID
    0x7A, 0x70, 0x00, 0x00, 0x00, 0x02,              // source UID
    0x00, 0x01, 0x00,                                // transaction, port ID, message count
    0x00, 0x00,                                      // sub-device: root
    0x20,                                            // GET_COMMAND
    0x00, 0x60,                                      // DEVICE_INFO
    0x00,                                            // PDL
    0x03, 0x1D};                                     // checksum, START Code 0xCC counted

// A fixture's GET_RESPONSE to it as the line returns it, START Code first:
// DMX_START_ADDRESS 42.
const std::vector<std::uint8_t> kLineResponse = {
    0xCC, 0x01, 0x1A, 0x7A, 0x70, 0x00, 0x00, 0x00, 0x02, 0x76, 0x54, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0xF0, 0x02, 0x00, 0x2A, 0x03, 0xDB};

// Builds a well-formed ArtTodRequest: 12 header bytes and nine zeros put Net at byte 21, the
// command at 22 and the address count at 23. The count is taken from the list, so a test that
// wants a malformed packet overwrites a field or pops bytes afterwards.
std::vector<std::uint8_t> TodRequest(std::uint8_t net, std::vector<std::uint8_t> addresses) {
  std::vector<std::uint8_t> d = {'A',  'r', 't', '-', 'N', 'e', 't', 0x00, 0x00, 0x80, 0x00,
                                 0x0E, 0,   0,   0,   0,   0,   0,   0,    0,    0};
  d.push_back(net);
  d.push_back(kTodFull);
  d.push_back(static_cast<std::uint8_t>(addresses.size()));
  d.insert(d.end(), addresses.begin(), addresses.end());
  return d;
}

// Net, command and address fall at bytes 21 to 23, which makes 24 bytes. Unlike a TodRequest this
// carries a single address and no count, so dropping the last byte is enough to make it too short.
std::vector<std::uint8_t> TodControl(std::uint8_t net, std::uint8_t command, std::uint8_t address) {
  return {'A', 'r', 't', '-', 'N', 'e', 't', 0x00, 0x00, 0x82, 0x00,    0x0E,
          0,   0,   0,   0,   0,   0,   0,   0,    0,    net,  command, address};
}

// The manufacturer half is fixed, so these UIDs sort by n alone, which the table-order checks rely
// on. The ArtRdm fixture is addressed to 7654:00000001, a UID outside this range, and is still
// expected on the line: the Port-Address picks the port, not the table's content.
rdm::Uid Uid(std::uint32_t n) {
  return rdm::Uid{0x7A70, n};
}

// Stands in for the RDM lines and records what it is asked to do, even for an unavailable port. It
// never calls back: a test ends a transaction or a discovery itself through OnLineResponse,
// OnLineNoResponse or OnDiscoveryDone. Ports are 1 to 4, the array index is port - 1.
class FakeLines final : public RdmLines {
 public:
  bool Available(int port) const override { return available[static_cast<std::size_t>(port - 1)]; }
  bool SendRequest(int port, std::span<const std::uint8_t> frame) override {
    // The bytes are copied because the span is a view that need not outlive the call, while the
    // tests compare the frame later.
    sent.push_back({port, {frame.begin(), frame.end()}});
    return available[static_cast<std::size_t>(port - 1)];
  }
  bool StartDiscovery(int port, bool full) override {
    discoveries.push_back({port, full});
    return available[static_cast<std::size_t>(port - 1)];
  }

  std::array<bool, 4> available{true, true, true, true};
  std::vector<std::pair<int, std::vector<std::uint8_t>>> sent;
  // Port and the `full` flag: true for a discovery from scratch, false for an incremental one.
  std::vector<std::pair<int, bool>> discoveries;
};

// Time stands still until a test moves `now`. Moving it does nothing by itself: a time-out or an
// interval is acted on when the test then calls RunDue, or when a line event makes the node look
// at the clock.
class SteppedClock final : public RdmClock {
 public:
  RdmTimePoint Now() const override { return now; }
  RdmTimePoint now{std::chrono::seconds(100)};
};

// Keeps fixture changes in the order they were told, so a test can check that order too. For the
// node's own requests it keeps the tag and whether a frame came; an empty optional is recorded as
// unanswered.
class RecordingObserver final : public RdmObserver {
 public:
  void FixtureAppeared(int port, const rdm::Uid& uid) override { log.push_back({port, uid, true}); }
  void FixtureLeft(int port, const rdm::Uid& uid) override { log.push_back({port, uid, false}); }
  void OwnAnswer(int port, std::uint32_t tag,
                 std::optional<std::span<const std::uint8_t>> frame) override {
    answers.push_back({port, tag, frame.has_value()});
  }
  struct Change {
    int port;
    rdm::Uid uid;
    bool appeared;
  };
  struct Answer {
    int port;
    std::uint32_t tag;
    bool answered;
  };
  std::vector<Change> log;
  std::vector<Answer> answers;
};

constexpr std::uint32_t kController = Ip(2, 0, 0, 9);

// Attaches an RdmNode to the node of NodeTest, with fake lines, a stepped clock and a recording
// observer. Packets enter through the node's own dispatch, and the test plays the line's side by
// calling the RdmNode directly.
class RdmTest : public NodeTest {
 protected:
  RdmTest() : rdm(node.state(), sender, lines, clock, &observer) {}

  void SetUp() override {
    NodeTest::SetUp();
    // Without the handler the node reports the RDM OpCodes as kUnknownOpCode, as the plain node in
    // WithRdmOffTheReplyIsTheNodesOwnByteForByte does.
    node.SetRdmHandler(&rdm);
  }

  // RDM on for `port` with these fixtures found by its first discovery.
  void Enable(int port, const std::vector<rdm::Uid>& uids) {
    // Switching RDM on begins a discovery, and requests wait while one runs, so it is ended here
    // at once. Both steps leave traces in the sender, the lines and the observer; tests that count
    // those clear them after this call.
    rdm.SetRdmEnabled(port, true);
    rdm.OnDiscoveryDone(port, uids);
  }

  // The result is the node's verdict, not the RDM part's. An ArtRdm refused by the gate still
  // comes back as kNone, so the reason has to be read from rdm.DropCount.
  DropReason Receive(const std::vector<std::uint8_t>& d, std::uint32_t from = kController) {
    return node.DispatchPacket(from, d);
  }

  // The datagrams sent with this OpCode.
  std::vector<SentDatagram> SentWith(RdmOpCode op) const {
    // Filtering by OpCode keeps poll replies and other traffic out of the counts, and the order of
    // sending is kept. The length is tested before the OpCode is read, so a shorter datagram is
    // skipped.
    std::vector<SentDatagram> out;
    for (const SentDatagram& s : sender.sent) {
      if (s.bytes.size() >= kHeaderLen &&
          ReadU16Le(s.bytes, kOpCodeOffset) == static_cast<std::uint16_t>(op)) {
        out.push_back(s);
      }
    }
    return out;
  }

  FakeLines lines;
  SteppedClock clock;
  RecordingObserver observer;
  // Declared after lines, clock and observer because it is constructed with references to them:
  // members are built in this order and destroyed in reverse.
  RdmNode rdm;
};

TEST(RdmWireTest, ArtTodDataOfTwoUidsByteForByte) {
  // 0x0102 has two different non-zero bytes, so the expected 01 02 at the end shows that the
  // device part goes out high byte first.
  const std::array<rdm::Uid, 2> uids = {Uid(1), Uid(0x0102)};
  ArtTodDataBytes out{};
  out.fill(0xEE);  // every byte of the length is written
  // The arguments are port, Net, address, the table's total, the block's index and the block's
  // UIDs. The fields before the UIDs take 28 bytes, so two UIDs of 6 bytes give a length of 40.
  const std::size_t length = BuildArtTodData(3, 0x05, 0x21, 2, 0, uids, out);
  const std::vector<std::uint8_t> expected = {'A',  'r',  't',  '-',  'N',  'e',  't', 0x00,  // ID
                                              0x00, 0x81,  // OpCode ArtTodData
                                              0x00, 0x0E,  // ProtVer
                                              0x01,        // RdmVer
                                              0x03,        // Port 3
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Spare
                                              0x01,        // BindIndex: the root
                                              0x05,        // Net
                                              0x00,        // CommandResponse TodFull
                                              0x21,        // Address: sub-net 2, universe 1
                                              0x00, 0x02,  // UidTotal, high byte first
                                              0x00,        // BlockCount
                                              0x02,        // UidCount
                                              0x7A, 0x70, 0x00, 0x00, 0x00, 0x01,  // UIDs
                                              0x7A, 0x70, 0x00, 0x00, 0x01, 0x02};
  ASSERT_EQ(length, expected.size());
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(length)),
            expected);
}

TEST(RdmWireTest, TheFixturesChecksumsCountTheStartCode) {
  // The span runs from the sub-START Code up to, but without, the two checksum bytes. Its bytes
  // add up to 593; the START Code 0xCC put in front adds 204, giving 797, which is 0x031D, the
  // value the fixture ends with.
  const std::span<const std::uint8_t> message(kArtRdmGet.data() + kArtRdmPacket,
                                              kArtRdmGet.size() - kArtRdmPacket - 2);
  std::vector<std::uint8_t> frame = {rdm::kStartCode};
  frame.insert(frame.end(), message.begin(), message.end());
  EXPECT_EQ(rdm::Checksum(frame), 0x031D);
  EXPECT_EQ(CheckRdmResponse(kLineResponse), RdmDropReason::kNone);
}

TEST_F(RdmTest, ATableOfMoreThan200UidsGoesInBlocks) {
  std::vector<rdm::Uid> uids;
  // Uid(1000) down to Uid(551), the reverse of the order in which the table is expected to go out.
  for (std::uint32_t n = 0; n < 450; ++n) uids.push_back(Uid(1000 - n));  // any order
  Enable(1, uids);
  ClearRecords();
  EXPECT_EQ(Receive(TodRequest(0, {0x00})), DropReason::kNone);
  const auto tod = SentWith(RdmOpCode::kTodData);
  ASSERT_EQ(tod.size(), 3u);
  const std::size_t counts[] = {200, 200, 50};
  std::vector<rdm::Uid> carried;
  for (std::size_t b = 0; b < tod.size(); ++b) {
    const auto& bytes = tod[b].bytes;
    EXPECT_EQ(tod[b].destination, "2.0.0.9");  // the requester
    // The total is that of the whole table and is the same in the three blocks, while the block
    // count is the index from 0. A receiver can therefore tell when it holds the complete table.
    EXPECT_EQ(ReadU16Be(bytes, kTodDataUidTotal), 450);
    EXPECT_EQ(bytes[kTodDataBlockCount], b);
    EXPECT_EQ(bytes[kTodDataUidCount], counts[b]);
    EXPECT_EQ(bytes[kTodDataPort], 1);
    // A block ends right after its last UID without padding: 28 + 200 * 6 = 1228 bytes for the
    // first two and 28 + 50 * 6 = 328 for the last.
    ASSERT_EQ(bytes.size(), kTodDataTod + counts[b] * rdm::kUidSize);
    for (std::size_t u = 0; u < counts[b]; ++u) {
      carried.push_back(rdm::UidFromBytes(
          std::span<const std::uint8_t>(bytes).subspan(kTodDataTod + u * rdm::kUidSize)));
    }
  }
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(carried, uids);  // every UID once, in order
}

TEST_F(RdmTest, TodRequestAnswersOnlyTheUniversesTheNodeHasWithRdmOn) {
  // Port 2 is the one port with RDM on and moves to universe 3. That separates the two ways to
  // miss: universe 5 belongs to no port, universe 0 to a port whose RDM is off.
  Enable(2, {Uid(7)});
  config.ports[1].output_universe = 3;
  UseLocal();
  ClearRecords();
  Receive(TodRequest(0, {0x05, 0x00}));  // port 1 has universe 0 but RDM off
  EXPECT_TRUE(SentWith(RdmOpCode::kTodData).empty());
  // One drop for the packet, though two of its addresses found no port.
  EXPECT_EQ(rdm.DropCount(RdmDropReason::kNoPort), 1u);
  Receive(TodRequest(0, {0x05, 0x03, 0x03}));
  ASSERT_EQ(SentWith(RdmOpCode::kTodData).size(), 1u);  // once, though asked twice
  // Universe 5 in the same request does not spoil the answer for universe 3.
  EXPECT_EQ(SentWith(RdmOpCode::kTodData)[0].bytes[kTodDataAddress], 0x03);
  Receive(TodRequest(1, {0x03}));  // another Net
  EXPECT_EQ(rdm.DropCount(RdmDropReason::kOtherNet), 1u);
  // Still the one block of the request before, as the records were not cleared in between: a
  // foreign Net is refused although universe 3 exists here.
  EXPECT_EQ(SentWith(RdmOpCode::kTodData).size(), 1u);
}

TEST_F(RdmTest, AnEmptyTableIsStillOneBlock) {
  Enable(1, {});
  ClearRecords();
  Receive(TodRequest(0, {0x00}));
  const auto tod = SentWith(RdmOpCode::kTodData);
  ASSERT_EQ(tod.size(), 1u);
  // Just the 28 bytes before the UIDs with a total of 0, so the requester learns that the table is
  // empty instead of hearing nothing.
  EXPECT_EQ(tod[0].bytes.size(), kTodDataTod);
  EXPECT_EQ(ReadU16Be(tod[0].bytes, kTodDataUidTotal), 0);
}

TEST_F(RdmTest, ArtRdmGoesToTheLineAndItsResponseBackToTheRequester) {
  Enable(1, {Uid(1)});
  ClearRecords();
  ASSERT_EQ(Receive(kArtRdmGet), DropReason::kNone);
  ASSERT_EQ(lines.sent.size(), 1u);
  EXPECT_EQ(lines.sent[0].first, 1);
  // On the line with its START Code.
  std::vector<std::uint8_t> on_line = {rdm::kStartCode};
  // ArtRdm leaves out the START Code and a line frame begins with it. The 25 message bytes,
  // checksum included, become 26 on the line.
  on_line.insert(on_line.end(), kArtRdmGet.begin() + kArtRdmPacket, kArtRdmGet.end());
  EXPECT_EQ(lines.sent[0].second, on_line);

  rdm.OnLineResponse(1, kLineResponse);
  const auto back = SentWith(RdmOpCode::kRdm);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].destination, "2.0.0.9");
  const auto& b = back[0].bytes;
  // The way back drops the START Code again: 24 bytes of ArtRdm header and 27 of the 28 response
  // bytes make 51.
  ASSERT_EQ(b.size(), kArtRdmPacket + kLineResponse.size() - 1);
  EXPECT_EQ(b[kArtRdmRdmVer], 1);
  EXPECT_EQ(b[kArtRdmAddress], 0x00);
  EXPECT_TRUE(
      std::equal(kLineResponse.begin() + 1, kLineResponse.end(), b.begin() + kArtRdmPacket));
}

TEST_F(RdmTest, OneTransactionAtATimeWithAQueueAndATimeOut) {
  Enable(1, {Uid(1)});
  ClearRecords();
  for (int k = 0; k < 3; ++k) Receive(kArtRdmGet);
  EXPECT_EQ(lines.sent.size(), 1u);  // the others wait

  // The line stays silent: at the time-out the next goes, and nothing
  // answers the first.
  clock.now += RdmNode::kLineTimeout - milliseconds(1);
  // One millisecond before the time-out nothing may change, and NextDeadline must name the
  // remaining millisecond, since a caller may sleep until then.
  rdm.RunDue();
  EXPECT_EQ(lines.sent.size(), 1u);
  ASSERT_TRUE(rdm.NextDeadline().has_value());
  EXPECT_EQ(*rdm.NextDeadline(), clock.now + milliseconds(1));
  clock.now += milliseconds(1);
  rdm.RunDue();
  EXPECT_EQ(rdm.TransactionsTimedOut(), 1u);
  EXPECT_EQ(lines.sent.size(), 2u);
  EXPECT_TRUE(SentWith(RdmOpCode::kRdm).empty());

  // A late answer to the first is not taken for the second's.
  rdm.OnLineNoResponse(1);
  // The line's report of no response ended the transaction then on the line, the second, so the
  // third went out without the clock moving to another time-out.
  EXPECT_EQ(lines.sent.size(), 3u);
  // The third waited 1 s: sent. Its answer goes out; a late duplicate does not.
  rdm.OnLineResponse(1, kLineResponse);
  rdm.OnLineResponse(1, kLineResponse);
  // The first response closed the transaction; the repeated one finds none open on the port and is
  // not forwarded.
  EXPECT_EQ(SentWith(RdmOpCode::kRdm).size(), 1u);
}

TEST_F(RdmTest, RequestsThatWaitedPastTheControllersTimeOutAreNotSent) {
  Enable(1, {Uid(1)});
  ClearRecords();
  Receive(kArtRdmGet);
  Receive(kArtRdmGet);
  // A request's age is looked at when its turn comes, not on arrival. The second is one
  // millisecond past the limit when the first ends, so it is counted as stale and the line stays
  // unused.
  clock.now += RdmNode::kControllerTimeout + milliseconds(1);
  rdm.OnLineNoResponse(1);  // the first ends late; the second is stale
  EXPECT_EQ(lines.sent.size(), 1u);
  EXPECT_EQ(rdm.DropCount(RdmDropReason::kStale), 1u);
}

TEST_F(RdmTest, TheQueueIsBounded) {
  Enable(1, {Uid(1)});
  // With a depth of 8 this sends 11 requests: the first leaves the queue for the line at once, the
  // next 8 fill it and the last 2 are refused. The clock stands still, so none leaves by time-out.
  for (std::size_t k = 0; k < RdmNode::kQueueDepth + 3; ++k) Receive(kArtRdmGet);
  EXPECT_EQ(lines.sent.size(), 1u);
  EXPECT_EQ(rdm.DropCount(RdmDropReason::kQueueFull), 2u);  // one on the line, eight waiting
}

// One way to spoil the ArtRdm fixture, with the counter expected to rise. A row either overwrites
// bytes or cuts the datagram; a row with a cut has no bytes, so the copy step does nothing for it.
struct Breakage {
  const char* name;
  std::size_t offset;               // where the bytes go (ignored with a cut)
  std::vector<std::uint8_t> bytes;  // written over the fixture
  std::optional<std::size_t> cut;   // or: the fixture cut to this length
  RdmDropReason reason;
};

TEST_F(RdmTest, BrokenArtRdmIsDroppedAndCountedNeverPutOnALine) {
  // The message in the datagram starts without the START Code, so a line-frame offset lands one
  // byte earlier. The sub-START Code is byte 1 of a frame: 23 + 1 = 24, the first message byte.
  const std::size_t m = kArtRdmPacket - 1;  // rdm/wire.h offsets count the START Code
  std::vector<std::uint8_t> longer = kArtRdmGet;
  longer.push_back(0x00);
  const Breakage rows[] = {
      {"header only", 0, {}, 12, RdmDropReason::kTooShort},
      {"message cut", 0, {}, kArtRdmGet.size() - 1, RdmDropReason::kTooShort},
      {"RdmVer 2", kArtRdmRdmVer, {0x02}, {}, RdmDropReason::kBadRdmVer},
      {"command 1", kArtRdmCommand, {0x01}, {}, RdmDropReason::kBadCommand},
      {"Net 1", kArtRdmNet, {0x01}, {}, RdmDropReason::kOtherNet},
      {"universe 1", kArtRdmAddress, {0x01}, {}, RdmDropReason::kNoPort},
      {"sub-net 1", kArtRdmAddress, {0x10}, {}, RdmDropReason::kNoPort},
      {"sub-START Code 2", m + rdm::kSubStartCodeAt, {0x02}, {}, RdmDropReason::kBadSubStartCode},
      {"length 25", m + rdm::kMessageLengthAt, {0x19}, {}, RdmDropReason::kBadLength},
      {"PDL 1", m + rdm::kPdlAt, {0x01}, {}, RdmDropReason::kBadLength},
      {"checksum", kArtRdmGet.size() - 1, {0x1E}, {}, RdmDropReason::kBadChecksum},
      // DISC_UNIQUE_BRANCH with its checksum put right: refused as discovery.
      {"discovery", m + rdm::kCommandClassAt, {0x10}, {}, RdmDropReason::kBadChecksum},
      {"response class", m + rdm::kCommandClassAt, {0x21}, {}, RdmDropReason::kBadChecksum},
  };
  Enable(1, {Uid(1)});
  for (const Breakage& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> d = kArtRdmGet;
    if (row.cut) d.resize(*row.cut);
    std::copy(row.bytes.begin(), row.bytes.end(), d.begin() + static_cast<long>(row.offset));
    // Several rows share a reason, so the rise is checked and not the total. Because the rest of
    // the fixture stays valid, the counter that moves names the check that refused it. A changed
    // length counts as a bad length, not a bad checksum, so the length is tested first.
    const std::uint64_t before = rdm.DropCount(row.reason);
    Receive(d);
    EXPECT_EQ(rdm.DropCount(row.reason), before + 1);
    EXPECT_TRUE(lines.sent.empty());
  }
  // The class fields again, their checksums mended.
  for (const auto& [cc, reason] : {std::pair{std::uint8_t{0x10}, RdmDropReason::kDiscovery},
                                   std::pair{std::uint8_t{0x21}, RdmDropReason::kNotRequest}}) {
    std::vector<std::uint8_t> d = kArtRdmGet;
    d[m + rdm::kCommandClassAt] = cc;
    // The command class is judged after the checksum, so the sum must be right for these packets
    // to get that far. Class 0x10 in place of 0x20 lowers it from 0x031D to 0x030D, and 0x21
    // raises it to 0x031E.
    std::vector<std::uint8_t> frame = {rdm::kStartCode};
    frame.insert(frame.end(), d.begin() + kArtRdmPacket, d.end() - 2);
    WriteU16Be(d, d.size() - 2, rdm::Checksum(frame));
    Receive(d);
    EXPECT_EQ(rdm.DropCount(reason), 1u);
  }
  Receive(longer);
  // Two come from the rows with length 25 and PDL 1, the third from the byte appended after the
  // checksum: the message must fill the datagram exactly.
  EXPECT_EQ(rdm.DropCount(RdmDropReason::kBadLength), 3u);
  std::vector<std::uint8_t> huge(kArtRdmMaxLen + 1, 0);
  // The real header lets the node recognise the OpCode and pass the packet on. The rest is zeros,
  // which would fail other checks too, so the size must be tested before the content.
  std::copy(kArtRdmGet.begin(), kArtRdmGet.begin() + kArtRdmPacket, huge.begin());
  Receive(huge);
  EXPECT_EQ(rdm.DropCount(RdmDropReason::kOversize), 1u);
  EXPECT_TRUE(lines.sent.empty());
  // And the fixture itself goes through.
  Receive(kArtRdmGet);
  EXPECT_EQ(lines.sent.size(), 1u);
}

TEST_F(RdmTest, BrokenTodRequestsAndControlsAreDroppedAndCounted) {
  Enable(1, {Uid(1)});
  ClearRecords();
  // With no addresses the packet is 24 bytes and ends in the address count, so removing one byte
  // removes the count itself.
  std::vector<std::uint8_t> cut = TodRequest(0, {});
  cut.pop_back();
  std::vector<std::uint8_t> bad_command = TodRequest(0, {0x00});
  bad_command[kTodRequestCommand] = 0x01;
  std::vector<std::uint8_t> overcount = TodRequest(0, {0x00});
  // 33 is one above the 32 addresses the packet has room for. It is counted as a bad length
  // although the addresses are missing as well, so the bound on the count is tested before the
  // bytes present.
  overcount[kTodRequestAdCount] = 33;
  std::vector<std::uint8_t> short_list = TodRequest(0, {0x00, 0x01});
  short_list.pop_back();
  // 24 + 32 bytes is the largest request; the byte added next is one too many.
  std::vector<std::uint8_t> oversize = TodRequest(0, std::vector<std::uint8_t>(32, 0x00));
  oversize.push_back(0x00);
  const std::pair<std::vector<std::uint8_t>, RdmDropReason> rows[] = {
      {cut, RdmDropReason::kTooShort},
      {bad_command, RdmDropReason::kBadCommand},
      {overcount, RdmDropReason::kBadLength},
      {short_list, RdmDropReason::kTooShort},
      {oversize, RdmDropReason::kOversize},
      {TodControl(0, kAtcFlush, 0x00), RdmDropReason::kNone},
  };
  for (const auto& [d, reason] : rows) {
    const std::uint64_t before = rdm.DropCount(reason);
    Receive(d);
    if (reason != RdmDropReason::kNone) {
      EXPECT_EQ(rdm.DropCount(reason), before + 1);
    }
  }
  // The well-formed flush in the last row began a discovery that is still running, and the table
  // is not sent before it ends.
  EXPECT_TRUE(SentWith(RdmOpCode::kTodData).empty());
  std::vector<std::uint8_t> cut_control = TodControl(0, kAtcFlush, 0x00);
  cut_control.pop_back();
  Receive(cut_control);
  // The third after the cut request and the one with a short address list.
  EXPECT_EQ(rdm.DropCount(RdmDropReason::kTooShort), 3u);
  Receive(TodControl(2, kAtcFlush, 0x00));
  EXPECT_EQ(rdm.DropCount(RdmDropReason::kOtherNet), 1u);
}

TEST_F(RdmTest, FlushDiscoversAfreshAndSendsTheTableChangedOrNot) {
  Enable(1, {Uid(1), Uid(2)});
  ClearRecords();
  // Forgets the discovery that Enable set off, so the one counted below is the flush's.
  lines.discoveries.clear();
  Receive(TodControl(0, kAtcFlush, 0x00));
  ASSERT_EQ(lines.discoveries.size(), 1u);
  EXPECT_EQ(lines.discoveries[0], (std::pair{1, true}));
  // The table is served as it was until the discovery ends.
  Receive(TodRequest(0, {0x00}));
  EXPECT_EQ(ReadU16Be(SentWith(RdmOpCode::kTodData).back().bytes, kTodDataUidTotal), 2);
  ClearRecords();
  // The same two UIDs in another order, hence an unchanged table. After a flush it is sent all the
  // same, and to the broadcast address instead of the controller that asked.
  rdm.OnDiscoveryDone(1, std::vector<rdm::Uid>{Uid(2), Uid(1)});
  const auto tod = SentWith(RdmOpCode::kTodData);
  ASSERT_EQ(tod.size(), 1u);
  EXPECT_EQ(tod[0].destination, kFixtureBroadcast);
}

TEST_F(RdmTest, IncrementalDiscoveryKeepsTheTableAndTellsChanges) {
  Enable(1, {Uid(1), Uid(2)});
  // The first discovery tells its fixtures as changes too: both appeared on an empty table.
  ASSERT_EQ(observer.log.size(), 2u);
  observer.log.clear();
  ClearRecords();
  lines.discoveries.clear();
  clock.now += RdmNode::kIncrementalInterval;
  rdm.RunDue();
  ASSERT_EQ(lines.discoveries.size(), 1u);
  EXPECT_FALSE(lines.discoveries[0].second);  // incremental
  // Nothing changed: nothing sent.
  rdm.OnDiscoveryDone(1, std::vector<rdm::Uid>{Uid(1), Uid(2)});
  EXPECT_TRUE(sender.sent.empty());
  // Fixture 2 left, 3 came: told, and the table broadcast.
  clock.now += RdmNode::kIncrementalInterval;
  rdm.RunDue();
  rdm.OnDiscoveryDone(1, std::vector<rdm::Uid>{Uid(3), Uid(1)});
  ASSERT_EQ(observer.log.size(), 2u);
  // Fixtures that left are told before those that came.
  EXPECT_EQ(observer.log[0].uid, Uid(2));
  EXPECT_FALSE(observer.log[0].appeared);
  EXPECT_EQ(observer.log[1].uid, Uid(3));
  EXPECT_TRUE(observer.log[1].appeared);
  // The discovery gave 3 before 1; the table is kept sorted.
  EXPECT_EQ(rdm.Tod(1), (std::vector<rdm::Uid>{Uid(1), Uid(3)}));
  EXPECT_EQ(SentWith(RdmOpCode::kTodData).size(), 1u);
  // The line goes away: its fixtures leave the table.
  lines.available[0] = false;
  clock.now += RdmNode::kLineCheckInterval;  // the lines are looked at once a second
  rdm.RunDue();
  // The table empties on the line check alone, without a discovery reporting that nothing is
  // there.
  EXPECT_TRUE(rdm.Tod(1).empty());
}

TEST_F(RdmTest, RequestsWaitForADiscoveryToEnd) {
  Enable(1, {Uid(1)});
  Receive(TodControl(0, kAtcFlush, 0x00));
  Receive(kArtRdmGet);
  // The line carries no transaction here; the discovery alone holds the request in the queue. The
  // clock does not move, so the request is still fresh when the discovery ends and releases it.
  EXPECT_TRUE(lines.sent.empty());
  rdm.OnDiscoveryDone(1, std::vector<rdm::Uid>{Uid(1)});
  EXPECT_EQ(lines.sent.size(), 1u);
}

TEST_F(RdmTest, APortOnSacnTakesRdmTheSameWay) {
  // The protocol chooses where the port's DMX comes from. RDM is still addressed by the port's
  // Art-Net universe, so the fixture for universe 0 reaches port 1.
  config.ports[0].protocol = config::Protocol::kSacn;
  Enable(1, {Uid(1)});
  Receive(kArtRdmGet);
  EXPECT_EQ(lines.sent.size(), 1u);
}

TEST_F(RdmTest, TheNodesOwnRequestsAreAnsweredToItAlone) {
  Enable(1, {Uid(1)});
  ClearRecords();
  std::vector<std::uint8_t> own = {rdm::kStartCode};
  own.insert(own.end(), kArtRdmGet.begin() + kArtRdmPacket, kArtRdmGet.end());
  // Own requests share the port's queue with those of controllers. Number 7 goes on the line at
  // once and 8 when 7 is answered, so the 8 is the one that meets the time-out below.
  ASSERT_TRUE(rdm.QueueOwnRequest(1, 7, own));
  ASSERT_TRUE(rdm.QueueOwnRequest(1, 8, own));
  rdm.OnLineResponse(1, kLineResponse);
  clock.now += RdmNode::kLineTimeout;
  rdm.RunDue();
  ASSERT_EQ(observer.answers.size(), 2u);
  EXPECT_EQ(observer.answers[0].tag, 7u);
  EXPECT_TRUE(observer.answers[0].answered);
  EXPECT_EQ(observer.answers[1].tag, 8u);
  EXPECT_FALSE(observer.answers[1].answered);
  EXPECT_TRUE(SentWith(RdmOpCode::kRdm).empty());
  // Refused when it is queued, so the caller learns it from the result and need not wait for an
  // answer with tag 9.
  EXPECT_FALSE(rdm.QueueOwnRequest(2, 9, own));  // RDM off on port 2
}

// --- The reply's bits and the ArtAddress commands ------------------------------

std::vector<std::uint8_t> ArtAddressCommand(std::uint8_t command) {
  // Besides the command, the switches and the priority are set to leave things as they are, so a
  // difference in the reply comes from the command alone.
  std::vector<std::uint8_t> d(kArtAddressMinLen, 0);
  const std::uint8_t header[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0x00, 0x00, 0x60, 0x00, 0x0E};
  std::copy(std::begin(header), std::end(header), d.begin());
  for (std::size_t p = 0; p < 4; ++p) {
    d[kArtAddressSwIn + p] = 0x7F;  // no change
    d[kArtAddressSwOut + p] = 0x7F;
  }
  d[kArtAddressNetSwitch] = 0x7F;
  d[kArtAddressSubSwitch] = 0x7F;
  d[kArtAddressAcnPriority] = kAcnPriorityNoChange;
  d[kArtAddressCommand] = command;
  return d;
}

TEST_F(RdmTest, ReplyBitsFollowAcRdmEnableAndDisable) {
  struct Row {
    std::uint8_t command;
    std::uint8_t status1_rdm;
    std::array<std::uint8_t, 4> good_output_b;
  };
  // One after the other, from RDM off on every port.
  const Row rows[] = {
      {0xC0, 0x02, {0x00, 0x80, 0x80, 0x80}},  // AcRdmEnable0: port 1
      {0xC3, 0x02, {0x00, 0x80, 0x80, 0x00}},  // port 4
      {0xD0, 0x02, {0x80, 0x80, 0x80, 0x00}},  // AcRdmDisable0: port 1
      {0xD3, 0x00, {0x00, 0x00, 0x00, 0x00}},  // the last off: the bytes of a node without RDM
      {0xC4, 0x00, {0x00, 0x00, 0x00, 0x00}},  // no port 5
  };
  // The rows build on each other and must keep their order. Status1 shows RDM while at least one
  // port has it on. In that state 0x80 in GoodOutputB marks a port with RDM off; when the last
  // port goes off, the four bytes drop to zero instead of showing 0x80.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    ClearRecords();
    Receive(ArtAddressCommand(row.command));
    const auto& reply = Last().bytes;
    ASSERT_EQ(reply.size(), kArtPollReplyLen);
    EXPECT_EQ(reply[kPollReplyStatus1] & kStatus1RdmCapable, row.status1_rdm);
    for (std::size_t p = 0; p < 4; ++p)
      EXPECT_EQ(reply[kPollReplyGoodOutputB + p], row.good_output_b[p]);
  }
}

TEST_F(RdmTest, WithRdmOffTheReplyIsTheNodesOwnByteForByte) {
  // The same node without the RDM part, started the same way.
  RecordingSender plain_sender;
  RecordingDisplay plain_display;
  config::NodeConfig plain_config;
  dmx::PortFrames plain_frames;
  dmx::Core plain_core(plain_frames);
  // A second node with its own core, sender and display, so the datagrams of the two do not mix.
  // It gets the same adapter MAC as the fixture, since address and MAC are part of the reply being
  // compared.
  Node plain(plain_core, plain_sender, plain_display, plain_config);
  plain.ClearInputCopies();
  FixedAdapterLister adapters(std::string(kFixtureMac) + "\n");
  StartNode(plain, plain_config, ListAdapters(adapters), plain_display);
  ClearRecords();
  // Start-up may have sent something already; the comparison is to be between the two answers to
  // the poll.
  plain_sender.sent.clear();
  Receive(NodeTest::ArtPoll(0));
  plain.DispatchPacket(kController, NodeTest::ArtPoll(0));
  ASSERT_FALSE(plain_sender.sent.empty());
  EXPECT_EQ(Last().bytes, plain_sender.sent.back().bytes);
  // And the RDM OpCodes, which a node without RDM does not know.
  EXPECT_EQ(plain.DispatchPacket(kController, kArtRdmGet), DropReason::kUnknownOpCode);
  // The same packet gets past this node's dispatch because the handler is attached, and the RDM
  // part then finds no port with RDM on for universe 0.
  EXPECT_EQ(Receive(kArtRdmGet), DropReason::kNone);
  EXPECT_EQ(rdm.DropCount(RdmDropReason::kNoPort), 1u);
  EXPECT_TRUE(lines.sent.empty());
}

TEST_F(RdmTest, DmxKeepsFlowingBesideRdm) {
  // The node drops ArtDmx for a port without an active output, so this must be set for the levels
  // to arrive.
  frames.PortOutActive[0] = true;
  Enable(1, {Uid(1)});
  Receive(kArtRdmGet);
  // The RDM request is still unanswered on the line at this point, and the frame is output without
  // waiting for it.
  Receive(ArtDmx(0x00, {1, 2, 3}));
  EXPECT_EQ(frames.PortOutFrame[0][0], 1);
  EXPECT_EQ(frames.PortOutFrame[0][2], 3);
  rdm.OnLineResponse(1, kLineResponse);
  Receive(ArtDmx(0x00, {4, 5, 6}));
  EXPECT_EQ(frames.PortOutFrame[0][0], 4);
}

}  // namespace
}  // namespace veltrane::artnet::testing
