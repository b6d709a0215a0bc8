// SPDX-License-Identifier: MIT
// veltraned as an operator meets it, black box, in network namespaces: the
// settings file edited while it runs, SIGHUP and the unit's reload command,
// a read-only file, the adapter it takes on a box with two, the journal's
// priorities and the service manager's notifications, the watchdog fed from
// the loop, and the mistakes it finds at the start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_files.h"

namespace veltrane::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using veltrane::testing::Child;
using veltrane::testing::Eventually;
using veltrane::testing::IsOpCode;
using veltrane::testing::kArtPoll;
using veltrane::testing::ReadAll;
using veltrane::testing::Receive;
using veltrane::testing::SendTo;
using veltrane::testing::TempDir;
using veltrane::testing::WriteAll;

constexpr char kNodeIp[] = "2.173.104.22";
constexpr char kNodeMac[] = "00:0A:95:9D:68:16";

// An ArtAddress naming the node and setting port 1's output universe.
std::vector<std::uint8_t> ArtAddress(const std::string& short_name, std::uint8_t universe) {
  std::vector<std::uint8_t> p = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x60, 0, 14, 0, 0};
  std::vector<std::uint8_t> name(18, 0);
  std::copy(short_name.begin(), short_name.end(), name.begin());
  p.insert(p.end(), name.begin(), name.end());  // 14 ShortName
  p.insert(p.end(), 64, 0);                     // 32 LongName: left alone
  p.insert(p.end(), {0x7F, 0x7F, 0x7F, 0x7F});  // 96 SwIn: unchanged
  p.insert(p.end(), {static_cast<std::uint8_t>(0x80 | universe), 0x7F, 0x7F, 0x7F});  // 100 SwOut
  p.insert(p.end(), {0x7F, 0, 0});  // 104 SubSwitch unchanged, SwVideo, Command none
  return p;
}

std::string ShortName(const std::vector<std::uint8_t>& reply) {
  std::string name;
  for (std::size_t i = 26; i < 26 + 18 && reply[i] != 0; ++i) name += static_cast<char>(reply[i]);
  return name;
}

// Writes `text` as an editor that saves safely does: a new file renamed
// over the old one.
void EditorSave(const std::string& path, const std::string& text) {
  WriteAll(path + ".swp", text);
  ASSERT_EQ(::rename((path + ".swp").c_str(), path.c_str()), 0);
}

class Operator : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
  }
  // The node's adapter on the primary Art-Net network, a controller beside.
  void ArtNetAdapter() {
    ASSERT_TRUE(veltrane::testing::MakeVethPair(node_, "art0", std::string(kNodeIp) + "/8",
                                                controller_, "ctl0", "2.0.0.9/8", kNodeMac));
  }
  // The service in the node's namespace, its stderr in `log_`.
  std::unique_ptr<Child> Start(const std::string& args, const std::string& env = "") {
    return std::make_unique<Child>(
        "cd " + dir_.path() + " && exec " + node_.Prefix() +
        " env TARVEX_VIRTUAL_DEVICES=2 TARVEX_CONTROL_SOCKET=" + socket_ + " " + env +
        " " VELTRANED_EXE " " + args + " 2>>" + log_);
  }
  bool Logged(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return Eventually(limit, [&] { return ReadAll(log_).find(text) != std::string::npos; });
  }
  int Controller() {
    veltrane::testing::InNetNs in(controller_);
    return veltrane::testing::ControllerSocket(200ms);
  }
  // A poll reply that satisfies `wanted`, polling until one does.
  bool Replies(int fd, const std::function<bool(const std::vector<std::uint8_t>&)>& wanted) {
    return Eventually(20s, [&] {
      SendTo(fd, kNodeIp, kArtPoll);
      for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
        if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 && wanted(d)) return true;
      }
      return false;
    });
  }

  veltrane::testing::NetNs node_;
  veltrane::testing::NetNs controller_;
  TempDir dir_;
  std::string log_ = dir_.File("veltraned.log");
  std::string socket_ = dir_.File("tarvex.sock");
  std::string ini_ = dir_.File("node.ini");
};

constexpr char kFile[] =
    "; the operator's notes stay\n"
    "[ArtNet Control]\nNICName=art0\nNetworkIndex=0\n"
    "[Port Control]\nUni1OutIndex=3\nUni2OutIndex=4\nIf1Serial=VTX0000000000001\nIf1ModeIndex=6\n";

// An editor's save while the service runs is applied at once, key by key: a
// console's programming that the edit leaves alone stays, a bad value is
// told and its line kept, and the stop keeps the edit.
TEST_F(Operator, AnEditWhileRunningIsAppliedAndSurvivesTheStop) {
  ArtNetAdapter();
  WriteAll(ini_, kFile);
  auto service = Start("--settings " + ini_);
  const int fd = Controller();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Replies(fd, [](const auto& d) { return d[190] == 3 && d[191] == 4; }))
      << ReadAll(log_);
  // A console names the node and moves port 1 to universe 5.
  SendTo(fd, kNodeIp, ArtAddress("Stage left", 5));
  ASSERT_TRUE(
      Replies(fd, [](const auto& d) { return ShortName(d) == "Stage left" && d[190] == 5; }));

  // The operator moves port 2 to universe 7 and types a universe port 3
  // cannot take.
  std::string edited = kFile;
  edited.replace(edited.find("Uni2OutIndex=4"), 14, "Uni2OutIndex=7\nUni3OutIndex=20");
  EditorSave(ini_, edited);
  ASSERT_TRUE(Logged(ini_ + ": Uni2OutIndex=7 applied (was 4)")) << ReadAll(log_);
  EXPECT_TRUE(Logged(ini_ + ": Uni3OutIndex=20 is not one of 0..15; the value in force is kept."));
  // Port 2 follows the edit; port 1 keeps the console's universe, the node
  // its name.
  EXPECT_TRUE(Replies(fd, [](const auto& d) {
    return d[191] == 7 && d[190] == 5 && d[192] == 0 && ShortName(d) == "Stage left";
  })) << ReadAll(log_);
  ::close(fd);

  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0) << ReadAll(log_);
  const std::string file = ReadAll(ini_);
  for (const char* line : {"; the operator's notes stay\n", "Uni2OutIndex=7\n", "Uni3OutIndex=20\n",
                           "Uni1OutIndex=5\n", "ShortName=Stage left\n", "If1ModeIndex=6\n"}) {
    EXPECT_THAT(file, HasSubstr(line));
  }
}

// SIGHUP, as the unit's reload command sends it: an unchanged file changes
// nothing (a console's programming stays), an edit is applied at once, and
// the service goes on.
TEST_F(Operator, TheUnitsReloadReloadsAndKeepsProgramming) {
  ArtNetAdapter();
  WriteAll(ini_, kFile);
  auto service = Start("--settings " + ini_);
  const int fd = Controller();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Replies(fd, [](const auto& d) { return d[190] == 3; })) << ReadAll(log_);
  SendTo(fd, kNodeIp, ArtAddress("Stage left", 5));
  ASSERT_TRUE(Replies(fd, [](const auto& d) { return ShortName(d) == "Stage left"; }));

  // The reload command exactly as the unit has it, with $MAINPID.
  std::string reload;
  {
    std::ifstream unit(VELTRANED_UNIT);
    for (std::string line; std::getline(unit, line);) {
      if (line.starts_with("ExecReload=")) reload = line.substr(11);
    }
  }
  ASSERT_FALSE(reload.empty()) << "no ExecReload= in " VELTRANED_UNIT;
  const std::string run_reload =
      "MAINPID=" + std::to_string(service->pid()) + " sh -c '" + reload + "'";
  ASSERT_EQ(veltrane::testing::RunCommand(run_reload), 0);
  ASSERT_TRUE(Logged("is unchanged since it was last read or written: nothing to apply"))
      << ReadAll(log_);
  EXPECT_TRUE(
      Replies(fd, [](const auto& d) { return ShortName(d) == "Stage left" && d[190] == 5; }));

  // An edit written in place, then the reload: applied, said once.
  std::string edited = kFile;
  edited.replace(edited.find("Uni2OutIndex=4"), 14, "Uni2OutIndex=9");
  WriteAll(ini_, edited);
  ASSERT_EQ(veltrane::testing::RunCommand(run_reload), 0);
  EXPECT_TRUE(Replies(fd, [](const auto& d) { return d[191] == 9 && d[190] == 5; }))
      << ReadAll(log_);
  ::close(fd);
  ASSERT_TRUE(service->Running());
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0) << ReadAll(log_);
  const std::string log = ReadAll(log_);
  std::size_t applied = 0;
  for (auto at = log.find("Uni2OutIndex=9 applied"); at != std::string::npos;
       at = log.find("Uni2OutIndex=9 applied", at + 1)) {
    ++applied;
  }
  EXPECT_EQ(applied, 1u) << log;
  EXPECT_THAT(ReadAll(ini_), HasSubstr("ShortName=Stage left\n"));
}

// A read-only file is the operator's word: told at the start, never
// replaced, the exit still 0.
TEST_F(Operator, AReadOnlyFileIsNeverReplaced) {
  ArtNetAdapter();
  WriteAll(ini_, kFile);
  ASSERT_EQ(::chmod(ini_.c_str(), 0444), 0);
  struct stat before {};
  ASSERT_EQ(::stat(ini_.c_str(), &before), 0);
  auto service = Start("--settings " + ini_);
  ASSERT_TRUE(
      Logged("is read-only: it is never replaced, and programming from consoles will not "
             "be kept"))
      << ReadAll(log_);
  const int fd = Controller();
  ASSERT_GE(fd, 0);
  SendTo(fd, kNodeIp, ArtAddress("Stage left", 5));
  ASSERT_TRUE(Replies(fd, [](const auto& d) { return ShortName(d) == "Stage left"; }));
  ::close(fd);
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0) << ReadAll(log_);
  struct stat after {};
  ASSERT_EQ(::stat(ini_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadAll(ini_), kFile);
}

// No adapter in the file, two adapters: the one on the Art-Net network is
// taken, though another comes first, and the log says why.
TEST_F(Operator, OfTwoAdaptersTheOneInTheArtNetNetworkIsTaken) {
  veltrane::testing::NetNs office;
  ASSERT_TRUE(veltrane::testing::MakeVethPair(node_, "lan0", "192.168.1.50/24", office, "sw0",
                                              "192.168.1.1/24"));
  ArtNetAdapter();
  auto service = Start("--settings " + ini_);
  ASSERT_TRUE(Logged("device VTX0000000000002 connected")) << ReadAll(log_);
  ASSERT_TRUE(Logged("node address 2.173.104.22")) << ReadAll(log_);
  const std::string log = ReadAll(log_);
  EXPECT_THAT(log, HasSubstr("adapter art0 (00:0A:95:9D:68:16) chosen: it holds 2.173.104.22, in "
                             "the primary Art-Net network 2.0.0.0/8"));
  // Nothing said about the adapter it did not take.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("lan0")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("does not hold")));
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0);
  EXPECT_THAT(ReadAll(ini_), HasSubstr("NICName=art0\n"));
}

// On a first start the adapter taken for its address in an Art-Net network
// is answered as on that address (2/8 and 10/8 alike): the poll reply
// carries it, the log says why, and the file keeps it as a custom network.
TEST_F(Operator, TheNodeAnswersAsTheAddressItsAdapterHas) {
  struct Case {
    const char* node;
    const char* controller;
    std::array<std::uint8_t, 4> ip;
  };
  for (const Case& c : {Case{"2.0.0.10", "2.0.0.9", {2, 0, 0, 10}},
                        Case{"10.0.0.10", "10.0.0.9", {10, 0, 0, 10}}}) {
    SCOPED_TRACE(c.node);
    veltrane::testing::NetNs node;
    veltrane::testing::NetNs controller;
    ASSERT_TRUE(veltrane::testing::MakeVethPair(node, "art0", std::string(c.node) + "/8",
                                                controller, "ctl0",
                                                std::string(c.controller) + "/8", kNodeMac));
    ::unlink(ini_.c_str());
    Child service("cd " + dir_.path() + " && exec " + node.Prefix() +
                  " env TARVEX_VIRTUAL_DEVICES=2 TARVEX_CONTROL_SOCKET=" + socket_ +
                  " " VELTRANED_EXE " --settings " + ini_ + " 2>" + log_);
    ASSERT_TRUE(Logged(std::string("node address ") + c.node + " mask 255.0.0.0")) << ReadAll(log_);
    EXPECT_THAT(ReadAll(log_), HasSubstr(std::string("the node answers as ") + c.node +
                                         " mask 255.0.0.0, the address the adapter has"));
    int fd = -1;
    {
      veltrane::testing::InNetNs in(controller);
      fd = veltrane::testing::ControllerSocket(200ms);
    }
    ASSERT_GE(fd, 0);
    // ArtPollReply's IP address, bytes 10..13.
    EXPECT_TRUE(Eventually(20s, [&] {
      SendTo(fd, c.node, kArtPoll);
      for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
        if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 &&
            std::equal(c.ip.begin(), c.ip.end(), d.begin() + 10)) {
          return true;
        }
      }
      return false;
    })) << ReadAll(log_);
    ::close(fd);
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(service.WaitExit(20s), 0);
    const std::string file = ReadAll(ini_);
    EXPECT_THAT(file, HasSubstr("NetworkIndex=2\n"));
    EXPECT_THAT(file, HasSubstr(std::string("CustomIP=") + c.node + "\n"));
  }
}

// With stderr the journal's stream (JOURNAL_STREAM names it), each line
// carries its priority; otherwise the lines are plain.
TEST_F(Operator, LinesCarryTheirPriorityWhenStderrIsTheJournal) {
  ArtNetAdapter();
  WriteAll(ini_, "[Port Control]\nIf3Mode=6\nUni1OutIndex=99\n");
  WriteAll(log_, "");
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    std::string journal_stream;
    const char* info;
    const char* warning;
  };
  for (const Case& c :
       {Case{stream, "<6>veltraned: listening on UDP port 6454\n", "<4>veltraned: "},
        Case{"1:1", "\nveltraned: listening on UDP port 6454\n", "\nveltraned: "}}) {
    SCOPED_TRACE(c.journal_stream);
    ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
    auto service = Start("--settings " + ini_, "JOURNAL_STREAM=" + c.journal_stream);
    ASSERT_TRUE(Logged("listening on UDP port")) << ReadAll(log_);
    ASSERT_TRUE(Logged("If3Mode: did you mean If3ModeIndex?")) << ReadAll(log_);
    ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
    EXPECT_EQ(service->WaitExit(20s), 0);
    const std::string log = "\n" + ReadAll(log_);  // every line after a line feed
    EXPECT_THAT(log, HasSubstr(c.info));
    EXPECT_THAT(log,
                HasSubstr(std::string(c.warning) + ini_ + ": If3Mode: did you mean If3ModeIndex?"));
    EXPECT_THAT(log,
                HasSubstr(std::string(c.warning) + ini_ +
                          ": Uni1OutIndex=99 is not one of 0..15; the start-up choice is kept."));
    if (c.journal_stream == stream) {
      // Every line has one.
      std::size_t lines = 0;
      std::size_t prefixed = 0;
      for (std::size_t at = log.find('\n'); at + 1 < log.size(); at = log.find('\n', at + 1)) {
        ++lines;
        prefixed += log[at + 1] == '<' ? 1 : 0;
      }
      EXPECT_GT(lines, 10u);
      EXPECT_EQ(prefixed, lines) << log;
    } else {
      EXPECT_EQ(log.find("<6>"), std::string::npos) << log;
    }
    // Listening is said once, not twice in other words.
    std::size_t listening = 0;
    for (auto at = log.find("isten"); at != std::string::npos; at = log.find("isten", at + 1)) {
      ++listening;
    }
    EXPECT_EQ(listening, 1u) << log;
  }
}

// A datagram socket standing in for the service manager's.
class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval wait{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~FakeNotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next message, or "" when none came within 200 ms.
  std::string Next() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Waits for a message that holds `text`.
  bool Sees(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return Eventually(limit, [&] {
      for (std::string m = Next(); !m.empty(); m = Next()) {
        seen_.push_back(m);
        if (m.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> seen_;
};

// Under a service manager: READY once it serves, the health line as STATUS
// whenever it changes, WATCHDOG from the loop while it runs, and no more of
// them while the loop stands still.
TEST_F(Operator, TheServiceManagerHearsReadyStatusAndTheWatchdog) {
  ArtNetAdapter();
  WriteAll(ini_, kFile);
  FakeNotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.bound());
  auto service =
      Start("--settings " + ini_, "NOTIFY_SOCKET=" + dir_.File("notify") + " WATCHDOG_USEC=400000");
  ASSERT_TRUE(manager.Sees("READY=1")) << ReadAll(log_);
  EXPECT_THAT(manager.seen().back(),
              HasSubstr("STATUS=Listening on UDP 6454 at 2.173.104.22 (art0)"));
  // Ready only once the settings were applied: the start-up lines are out.
  EXPECT_THAT(ReadAll(log_), HasSubstr("port 1: device VTX0000000000001 in mode 6"));
  ASSERT_TRUE(manager.Sees("WATCHDOG=1"));
  ASSERT_TRUE(manager.Sees("WATCHDOG=1"));

  // The address goes away: the health line changes, and the manager hears it.
  ASSERT_EQ(node_.Run("ip addr del 2.173.104.22/8 dev art0"), 0);
  EXPECT_TRUE(manager.Sees("STATUS=Listening; art0 lacks 2.173.104.22")) << ReadAll(log_);

  // The loop stalls (the whole process stopped): the watchdog is no longer
  // fed, which is what makes a manager restart a hung service.
  ASSERT_EQ(::kill(service->pid(), SIGSTOP), 0);
  while (!manager.Next().empty()) {
  }
  bool fed = false;
  for (int i = 0; i < 10 && !fed; ++i) fed = manager.Next() == "WATCHDOG=1";  // 2 s, 5 periods
  EXPECT_FALSE(fed);
  ASSERT_EQ(::kill(service->pid(), SIGCONT), 0);
  EXPECT_TRUE(manager.Sees("WATCHDOG=1"));

  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_TRUE(manager.Sees("STOPPING=1"));
  EXPECT_EQ(service->WaitExit(20s), 0);
}

// Mistakes found at the start, and a save that fails at the stop.
TEST_F(Operator, AMissingSettingsFolderIsAUsageErrorAndAFailedSaveANonZeroExit) {
  ArtNetAdapter();
  auto wrong = Start("--settings " + dir_.File("no-such-folder/node.ini"));
  EXPECT_EQ(wrong->WaitExit(20s), 2);
  EXPECT_THAT(ReadAll(log_), HasSubstr("the settings folder " + dir_.File("no-such-folder") +
                                       " cannot be used: No such file or directory"));

  const std::string folder = dir_.File("state");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto service = Start("--settings " + folder + "/node.ini");
  ASSERT_TRUE(Logged("listening on UDP port")) << ReadAll(log_);
  ASSERT_EQ(veltrane::testing::RunCommand("rm -rf '" + folder + "'"), 0);
  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 1) << ReadAll(log_);
  EXPECT_THAT(ReadAll(log_), HasSubstr("Could not save the settings"));
}

}  // namespace
}  // namespace veltrane::service
