// SPDX-License-Identifier: MIT
// The end-to-end benchmark judges every receiver by the floor's figures and
// by "ended on the last frame sent", so the floor must take exactly the
// datagrams a node takes, and the load generator's report must name the
// frames it really sent last. Both run here as the harness runs them: as
// programs in two namespaces joined by a veth pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"

namespace veltrane::testing {
namespace {

constexpr char kRxIp[] = "2.16.0.1";
constexpr char kRxMac[] = "02:56:54:00:00:01";
constexpr char kTxMac[] = "02:56:54:00:00:02";

std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string word;
  in >> word;  // the line's kind
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

// Lines of `path` that start with `kind` followed by a blank, parsed.
std::vector<std::map<std::string, std::string>> Lines(const std::string& path,
                                                      const std::string& kind) {
  std::vector<std::map<std::string, std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(kind + " ", 0) == 0) out.push_back(Fields(line));
  }
  return out;
}

bool WaitFor(const std::function<bool()>& done) {
  // Waits for another process, bounded: 10 s.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The receiver and sender namespaces, with the floor running in the first.
class E2eTools : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(InPrivateNetns(&why)) << why;
    ASSERT_TRUE(MakeVethPair(rx_, "vrx", std::string(kRxIp) + "/8", tx_, "vtx", "2.16.0.2/8",
                             kRxMac, kTxMac));
    ASSERT_EQ(tx_.Run("ip addr add 2.16.0.3/8 brd + dev vtx"), 0);
    // Static neighbours: no datagram waits for ARP.
    ASSERT_EQ(tx_.Run(std::string("ip neigh replace ") + kRxIp + " lladdr " + kRxMac +
                      " dev vtx nud permanent"),
              0);
    ASSERT_EQ(rx_.Run(std::string("ip neigh replace 2.16.0.2 lladdr ") + kTxMac +
                      " dev vrx nud permanent && ip neigh replace 2.16.0.3 lladdr " + kTxMac +
                      " dev vrx nud permanent"),
              0);
    char tmpl[] = "/tmp/e2e-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    {
      InNetNs in(rx_);  // the child is born in the receiver's namespace
      floor_ = ::fork();
      if (floor_ == 0) {
        const std::string log = dir_ + "/floor.log";
        (void)!std::freopen(log.c_str(), "w", stdout);
        const std::string report = dir_ + "/report";
        if (Sacn()) {
          ::execl(VELTRANE_E2E_FLOOR, VELTRANE_E2E_FLOOR, "--ip", kRxIp, "--report", report.c_str(),
                  "--sacn", "1", static_cast<char*>(nullptr));
        }
        ::execl(VELTRANE_E2E_FLOOR, VELTRANE_E2E_FLOOR, "--ip", kRxIp, "--report", report.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
    }
    ASSERT_GT(floor_, 0);
    ASSERT_TRUE(WaitFor([&] { return !Lines(dir_ + "/floor.log", "floor").empty(); }))
        << "the floor did not start";
  }

  void TearDown() override {
    if (floor_ > 0) {
      ::kill(floor_, SIGTERM);
      ::waitpid(floor_, nullptr, 0);
    }
    if (!dir_.empty()) RunCommand("rm -rf " + dir_);
  }

  // 20 datagrams per millisecond from each sender: batches of 10 frames in
  // one GSO message, so the report must count frames, not messages. The
  // count ends the flood (after 0.3 s); the time bound is only a safety net.
  // `args` add to the load generator's; `subuni` is the low byte of the
  // universe each frame is reported on.
  void FloodEndsOnTheLastFrameOfEachSender(const std::string& args, const std::string& subuni) {
    const std::string out = dir_ + "/loadgen";
    ASSERT_EQ(
        tx_.Run(std::string(VELTRANE_E2E_LOADGEN) + " --to " + kRxIp +
                " --from 2.16.0.2,2.16.0.3 --rate 20000 --count 6000 --seconds 5 --tick-us 1000" +
                " --seq-base 1000 --poll-ms 50 " + args + " > " + out),
        0);
    const auto senders = Lines(out, "sender");
    ASSERT_EQ(senders.size(), 2u);
    const auto totals = Lines(out, "total");
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].at("sent"), "6000");
    const auto polls = Lines(out, "poll");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_GT(std::stoi(polls[0].at("sent")), 0);
    EXPECT_EQ(polls[0].at("lost"), "0");

    const std::string report = Report();
    const auto frames = Lines(report, "frame");
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& s : senders) {
      SCOPED_TRACE("sender " + s.at("id"));
      EXPECT_EQ(s.at("sent"), "3000");
      EXPECT_EQ(s.at("first_seq"), "1000");
      EXPECT_EQ(s.at("last_seq"), "3999");
      // Frame 3999 = 0x00000f9f in slots 1-4, then the sender in slot 5.
      EXPECT_EQ(s.at("frame").substr(0, 10), "00000f9f0" + s.at("id"));
      bool found = false;
      for (const auto& f : frames) {
        if (f.at("src") != s.at("from")) continue;
        found = true;
        EXPECT_EQ(f.at("count"), "3000");
        EXPECT_EQ(f.at("hex"), s.at("frame"));
        EXPECT_EQ(f.at("subuni"), subuni);
      }
      EXPECT_TRUE(found);
    }
    const auto floor = Lines(report, "floor");
    ASSERT_EQ(floor.size(), 1u);
    EXPECT_EQ(floor[0].at("dmx"), "6000");
    EXPECT_EQ(floor[0].at("polls"), polls[0].at("sent"));
  }

  // Whether the floor takes sACN universe 1 besides the polls.
  virtual bool Sacn() const { return false; }

  // Asks the floor for its report and returns the file's path.
  std::string Report() {
    std::string path = dir_ + "/report";
    std::remove(path.c_str());
    ::kill(floor_, SIGUSR1);
    EXPECT_TRUE(WaitFor([&] { return std::ifstream(path).good(); })) << "no report";
    return path;
  }

  NetNs rx_;
  NetNs tx_;
  std::string dir_;
  pid_t floor_ = -1;
};

TEST_F(E2eTools, FloorEndsOnTheLastFrameOfEachSenderAndAnswersEveryPoll) {
  FloodEndsOnTheLastFrameOfEachSender("", "0");
}

// One good ArtDmx, then single-field breakages that a node must refuse.
TEST_F(E2eTools, FloorTakesOnlyWellFormedArtDmxAndAnswersOnlyFullPolls) {
  std::vector<std::uint8_t> good = {
      'A',  'r',  't', '-', 'N', 'e', 't', 0,  // ID
      0x00, 0x50,                              // OpCode ArtDmx, low byte first
      0,    14,                                // ProtVer
      1,    0,                                 // Sequence, Physical
      0x00, 0,                                 // SubUni, Net
      0x02, 0x00,                              // Length 512, high byte first
  };
  for (int i = 0; i < 512; ++i) good.push_back(static_cast<std::uint8_t>(i * 3));
  struct Case {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;  // written at offset
    std::size_t size;                 // datagram size sent
  };
  const std::vector<Case> broken = {
      {"eighth ID byte not zero", 7, {' '}, 530},
      {"OpCode high byte first", 8, {0x50, 0x00}, 530},
      {"shorter than the header of ArtDmx", 0, {}, 17},
      {"Length above 512", 16, {0x02, 0x01}, 531},
      {"datagram shorter than 18 + Length", 0, {}, 529},
  };

  int tx = -1;
  int listener = -1;
  {
    InNetNs in(tx_);
    tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ASSERT_GE(tx, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(6454);  // where a node answers polls
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  timeval tv{5, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  local.sin_port = 0;
  ::inet_pton(AF_INET, "2.16.0.2", &local.sin_addr);
  ASSERT_EQ(::bind(tx, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(6454);
  ::inet_pton(AF_INET, kRxIp, &to.sin_addr);
  auto send = [&](const std::vector<std::uint8_t>& d, std::size_t size) {
    ASSERT_EQ(::sendto(tx, d.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(size));
  };

  send(good, good.size());
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> d = good;
    d.resize(std::max(d.size(), c.size));
    std::copy(c.bytes.begin(), c.bytes.end(), d.begin() + static_cast<long>(c.offset));
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (i >= 18) d[i] = 0xEE;  // would show in the frame if copied
    }
    send(d, c.size);
  }
  // A short ArtDmx is taken: Length 2 writes slots 1 and 2 only.
  std::vector<std::uint8_t> two(good.begin(), good.begin() + 20);
  two[16] = 0x00;
  two[17] = 0x02;
  two[18] = 0xAA;
  two[19] = 0xBB;
  send(two, two.size());

  const std::vector<std::uint8_t> poll = {'A', 'r',  't',  '-', 'N', 'e',  't',
                                          0,   0x00, 0x20, 0,   14,  0x01, 0};
  send(poll, 13);  // one byte short: ignored (the report counts one poll answered)
  send(poll, 14);
  std::array<std::uint8_t, 1500> buf{};
  const ssize_t n = ::recv(listener, buf.data(), buf.size(), 0);
  ASSERT_EQ(n, 239);
  EXPECT_EQ(buf[8], 0x00);  // OpCode ArtPollReply, low byte first
  EXPECT_EQ(buf[9], 0x21);
  EXPECT_EQ((std::vector<std::uint8_t>(buf.begin() + 10, buf.begin() + 16)),
            (std::vector<std::uint8_t>{2, 16, 0, 1, 0x36, 0x19}));  // IP, port 6454

  const std::string report = Report();
  const auto floor = Lines(report, "floor");
  ASSERT_EQ(floor.size(), 1u);
  EXPECT_EQ(floor[0].at("dmx"), "2");
  EXPECT_EQ(floor[0].at("polls"), "1");
  EXPECT_EQ(floor[0].at("ignored"), std::to_string(broken.size() + 1));
  const auto frames = Lines(report, "frame");
  ASSERT_EQ(frames.size(), 1u);
  std::vector<std::uint8_t> want = {0xAA, 0xBB};
  want.insert(want.end(), good.begin() + 20, good.end());
  EXPECT_EQ(frames[0].at("hex"), Hex(want));
  EXPECT_EQ(frames[0].at("src"), "2.16.0.2");
  ::close(tx);
  ::close(listener);
}

class E2eToolsSacn : public E2eTools {
 protected:
  bool Sacn() const override { return true; }
};

// The sACN flood as the harness sends it: two sources on universe 1's group
// out of their own addresses, frames counted, the last of each reported,
// the polls answered meanwhile.
TEST_F(E2eToolsSacn, FloorEndsOnTheLastSacnFrameOfEachSender) {
  FloodEndsOnTheLastFrameOfEachSender("--sacn 1", "1");  // universe 1's low byte
}

// One good level packet to the group, then single-field breakages that a
// receiver must refuse at each layer.
TEST_F(E2eToolsSacn, FloorTakesOnlyWellFormedSacnLevels) {
  std::vector<std::uint8_t> good = {
      0x00, 0x10, 0x00, 0x00,                                      // preamble, postamble sizes
      'A',  'S',  'C',  '-',  'E', '1', '.', '1', '7', 0,  0,  0,  // ACN packet identifier
      0x72, 0x6e,                                                  // flags and length: 622
      0x00, 0x00, 0x00, 0x04,                                      // root vector: data
      1,    2,    3,    4,    5,   6,   7,   8,   9,   10, 11, 12, 13, 14, 15, 16,  // CID
      0x72, 0x58,              // flags and length: 600
      0x00, 0x00, 0x00, 0x02,  // framing vector: data packet
  };
  good.resize(108);  // source name: empty
  const std::vector<std::uint8_t> framing_tail = {
      100,                     // priority
      0x00, 0x00,              // synchronization address
      7,                       // sequence
      0x00,                    // options
      0x00, 0x01,              // universe 1
      0x72, 0x0b,              // DMP flags and length: 523
      0x02, 0xa1,              // vector, address and data type
      0x00, 0x00, 0x00, 0x01,  // first property address, address increment
      0x02, 0x01,              // property value count: 513
      0x00,                    // start code: levels
  };
  good.insert(good.end(), framing_tail.begin(), framing_tail.end());
  ASSERT_EQ(good.size(), 126u);
  for (int i = 0; i < 512; ++i) good.push_back(static_cast<std::uint8_t>(i * 3));
  struct Case {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;  // written at offset
  };
  const std::vector<Case> broken = {
      {"ACN identifier", 4, {'a'}},
      {"root vector extended", 21, {0x08}},
      {"framing length one short", 39, {0x57}},
      {"address and data type", 118, {0xa0}},
      {"start code of per-channel priorities", 125, {0xdd}},
      {"Preview_Data", 112, {0x80}},
      {"property value count", 124, {0x00}},
  };

  int tx = -1;
  {
    InNetNs in(tx_);
    tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ASSERT_GE(tx, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, "2.16.0.2", &local.sin_addr);
  ASSERT_EQ(::bind(tx, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ip_mreqn out_of{};
  out_of.imr_address = local.sin_addr;
  ASSERT_EQ(::setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &out_of, sizeof out_of), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5568);
  ::inet_pton(AF_INET, "239.255.0.1", &to.sin_addr);
  auto send = [&](const std::vector<std::uint8_t>& d) {
    ASSERT_EQ(::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  };

  send(good);
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> d = good;
    std::copy(c.bytes.begin(), c.bytes.end(), d.begin() + static_cast<long>(c.offset));
    for (std::size_t i = 126; i < d.size(); ++i) d[i] = 0xEE;  // would show if copied
    send(d);
  }
  // Two slots: the three layers' lengths and the value count say so.
  std::vector<std::uint8_t> two(good.begin(), good.begin() + 128);
  for (std::size_t at : {16, 38, 115}) two[at] = 0x70;
  two[17] = 0x70;   // 112
  two[39] = 0x5a;   // 90
  two[116] = 0x0d;  // 13
  two[123] = 0x00;
  two[124] = 0x03;
  two[126] = 0xAA;
  two[127] = 0xBB;
  send(two);

  const std::string report = Report();
  const auto floor = Lines(report, "floor");
  ASSERT_EQ(floor.size(), 1u);
  EXPECT_EQ(floor[0].at("dmx"), "2");
  EXPECT_EQ(floor[0].at("ignored"), std::to_string(broken.size()));
  const auto frames = Lines(report, "frame");
  ASSERT_EQ(frames.size(), 1u);
  std::vector<std::uint8_t> want = {0xAA, 0xBB};
  want.insert(want.end(), good.begin() + 128, good.end());
  EXPECT_EQ(frames[0].at("hex"), Hex(want));
  ::close(tx);
}

}  // namespace
}  // namespace veltrane::testing
