// SPDX-License-Identifier: MIT
// The control socket and tarvexctl, against a server in this process.
#include "tarvex/src/control_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "rdm/wire.h"
#include "tarvex/src/registry.h"
#include "tarvex/src/serial.h"
#include "tarvex/src/virtual_device.h"
#include "tests/support/netns.h"

namespace tarvex {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;

// Drives a control server over its Unix socket, both with a raw stream client and by running
// tarvexctl in a shell. The fixture starts a backend with one virtual device on a registry and
// then listens in a fresh temporary directory, so the tests can compare reply lines, printed
// output and exit statuses. Server and test share that registry, which lets a responder added by
// tarvexctl answer a job started in this process. The device clock is stopped, so RDM jobs advance
// through Step and are reported through Dispatch, both called by the test.
class Client {
 public:
  explicit Client(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the whole test program.
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next reply line; "" after 5 s (a safety net, not a timing check).
  std::string Line() {
    // Buffered text is searched before the socket is read, since one recv may bring several
    // replies. If two arrive together, the first is returned and the second waits in pending_;
    // polling first would wait for bytes that had already come.
    for (;;) {
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return "";
      char buf[8192];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

struct Result {
  int status;
  std::string out;
};

// Runs a shell command, with standard error joined to the output.
Result Shell(const std::string& command) {
  // The redirection lands at the end of the line, so in a pipeline it covers the last command
  // only, which is also the one whose exit status the shell returns.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  Result r{-1, ""};
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
    char dir_template[] = "/tmp/tarvex-control-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir = dir_template;
    path = dir + "/control";
    backend.Start(registry);
    backend.SetClockRunning(false);
    ASSERT_TRUE(server.Listen(path, registry, backend));
  }
  void TearDown() override {
    // Stopped before the backend, so no command can arrive for a backend that has already ended.
    server.Stop();
    backend.Stop();
    unlink(path.c_str());
    unlink((dir + "/file").c_str());
    rmdir(dir.c_str());
  }
  // The arguments go to the shell unquoted and are split at spaces: a label such as Front truss
  // left reaches tarvexctl as three words.
  std::string Ctl(const std::string& args) { return TARVEXCTL_PATH " -s " + path + " " + args; }

  std::string dir;
  std::string path;
  Registry registry;
  VirtualBackend backend{"VTX0000000000001"};
  ControlServer server;
};

TEST_F(ControlServerTest, AnswersEachLineInOrder) {
  Client c(path);
  ASSERT_TRUE(c.connected());
  // Two commands in one write, then one split across writes.
  c.Send("plug VTX0000000000002\nget-mode VTX0000000000002\n");
  EXPECT_EQ(c.Line(), "ok");
  // 0 is the new device's mode, which can be read only if the plug before it has already taken
  // effect.
  EXPECT_EQ(c.Line(), "ok 0");
  c.Send("get-ver");
  // The server has to hold the first half until the newline comes, and drop the carriage return,
  // which would otherwise end up in the serial.
  c.Send("sion VTX0000000000002\r\n");
  EXPECT_EQ(c.Line(), "ok 0x0104 (v1.04)");
  c.Send("bogus\n");
  EXPECT_EQ(c.Line(), "error: unknown command \"bogus\" (try help)");
  // Set-input of all 512 channels fits in one line.
  std::string line = "set-input VTX0000000000002 1";
  // Each value adds 4 bytes, so the line is 28 + 512 * 4 = 2076 bytes, below the 4096 the next
  // test runs into.
  for (int i = 0; i < 512; ++i) line += " 255";
  c.Send(line + "\n");
  EXPECT_EQ(c.Line(), "ok");
}

TEST_F(ControlServerTest, SurvivesOverlongLinesGarbageAndVanishingClients) {
  {
    Client gone(path);
    gone.Send("plug VTX00000");  // and leaves mid-line
  }
  Client c(path);
  c.Send(std::string(100000, 'x') + "\n");
  // One error answers the whole line. If the rest of the 100000 bytes were taken as further lines,
  // their replies would be read by the checks below.
  EXPECT_EQ(c.Line(), "error: line longer than 4096 bytes");
  // A NUL, a control byte and two high bytes before the text; the s literal keeps all 12.
  c.Send("\0\x01\xfe\xff garbage"s + "\n");
  EXPECT_THAT(c.Line(), HasSubstr("error: unknown command"));
  c.Send("\n");
  EXPECT_THAT(c.Line(), HasSubstr("error: empty command"));
  c.Send("list\n");
  // Only the first device is listed, so the half-sent plug was dropped when its client closed.
  EXPECT_EQ(c.Line(), "ok VTX0000000000001 virtual unlinked mode=0 loopback=on");
}

TEST_F(ControlServerTest, RefusesAPathThatIsNoSocketOrIsServed) {
  const std::string file = dir + "/file";
  std::ofstream(file) << "keep me";
  ControlServer other;
  EXPECT_FALSE(other.Listen(file, registry, backend));
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
  EXPECT_FALSE(other.Listen(path, registry, backend));  // live server
  // 147 characters in all, more than sun_path holds on Linux (108 bytes); the path must be
  // refused, not cut short.
  EXPECT_FALSE(other.Listen(dir + "/" + std::string(120, 'p'), registry, backend));
}

TEST_F(ControlServerTest, ReplacesAStaleSocketFile) {
  // bind fails if the path exists, so its success below also shows that Stop removed the server's
  // own socket file.
  server.Stop();
  // A socket file without a server behind it, as a killed process leaves.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(server.Listen(path, registry, backend));
  Client c(path);
  c.Send("get-mode VTX0000000000001\n");
  EXPECT_EQ(c.Line(), "ok 0");
}

TEST_F(ControlServerTest, TarvexctlRunsCommandsAndReportsErrors) {
  Result r = Shell(Ctl("plug VTX0000000000002"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");

  r = Shell(Ctl("list"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "VTX0000000000001 virtual unlinked mode=0 loopback=on\n"
            "VTX0000000000002 virtual unlinked mode=0 loopback=on\n");

  r = Shell(Ctl("set-input VTX0000000000002 1 10 20 30"));
  EXPECT_EQ(r.status, 0) << r.out;
  r = Shell(Ctl("get-input VTX0000000000002 1 4"));
  EXPECT_EQ(r.out, "10 20 30 0\n");

  r = Shell(Ctl("get-mode NOSUCHDEVICE0000"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "tarvexctl: error: no virtual device NOSUCHDEVICE0000\n");

  // Commands from standard input, one reply each; the status tells of errors.
  r = Shell(R"(printf 'get-mode VTX0000000000001\nfrob\nunplug VTX0000000000002\n' | )" + Ctl(""));
  // The error does not stop the run: get-mode prints 0, frob prints the error, unplug succeeds
  // silently, and the list below shows that the device went.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "0\ntarvexctl: error: unknown command \"frob\" (try help)\n");
  EXPECT_EQ(Shell(Ctl("list")).out, "VTX0000000000001 virtual unlinked mode=0 loopback=on\n");
}

TEST_F(ControlServerTest, TarvexctlSaysWhenNoProgramListens) {
  const Result r = Shell(TARVEXCTL_PATH " -s " + dir + "/nothing list");
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.out, HasSubstr("cannot reach " + dir + "/nothing"));
  const Result none = Shell("env -u TARVEX_CONTROL_SOCKET " TARVEXCTL_PATH " list");
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.out, HasSubstr("no socket"));
}

namespace rdm_over_socket {

std::vector<std::vector<std::uint8_t>> answers;
void OnRdm(void* /*context*/, std::uint32_t /*ticket*/, std::int32_t status,
           const unsigned char* data, std::int32_t length) {
  answers.emplace_back(data, data + length);
  // A job that got no response still counts as an entry, but an empty one, so a size check on it
  // fails.
  if (status != TARVEX_RDM_RESPONSE) answers.back().clear();
}

}  // namespace rdm_over_socket

// Responders added, changed and inspected by tarvexctl are the ones the
// device's line answers with, both ways.
TEST_F(ControlServerTest, TarvexctlAddsSetsInspectsAndRemovesResponders) {
  namespace rdm = veltrane::rdm;
  using rdm_over_socket::answers;
  const std::string dev = "VTX0000000000001 ";
  EXPECT_EQ(Shell(Ctl("rdm-add " + dev + "4154:00000001 6 17")).status, 0);
  EXPECT_EQ(Shell(Ctl("rdm-add " + dev + "4154:00000002")).status, 0);
  Result r = Shell(Ctl("rdm-add " + dev + "4154:00000002"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "tarvexctl: error: 4154:00000002 is already on the line\n");
  r = Shell(Ctl("rdm-add " + dev + "4154:1"));
  EXPECT_EQ(r.out, "tarvexctl: error: \"4154:1\" is not a UID (MMMM:DDDDDDDD, hexadecimal)\n");
  EXPECT_EQ(Shell(Ctl("rdm-add " + dev + "4154:FFFFFFFF")).out,
            "tarvexctl: error: \"4154:FFFFFFFF\" is a broadcast UID\n");
  EXPECT_EQ(Shell(Ctl("rdm-set " + dev + "4154:00000002 label Front truss left")).status, 0);
  EXPECT_EQ(Shell(Ctl("rdm-set " + dev + "4154:00000002 address 0")).out,
            "tarvexctl: error: address \"0\" is not 1..512\n");
  // The refused address 0 changed nothing: the second responder keeps the defaults it was added
  // with, address 1 and footprint 1.
  EXPECT_EQ(Shell(Ctl("rdm-list VTX0000000000001")).out,
            "4154:00000001 address=17 footprint=6 identify=off\n"
            "4154:00000002 address=1 footprint=1 identify=off\n");

  // The program discovers and sets the address over the line...
  answers.clear();
  RdmJob discover;
  discover.kind = RdmJob::Kind::kDiscoverFull;
  const Serial serial = *ParseSerial("VTX0000000000001");
  ASSERT_GT(registry.RdmStart(serial, discover, rdm_over_socket::OnRdm, nullptr), 0);
  rdm::Message m;
  m.destination = rdm::Uid{0x4154, 2};
  m.source = rdm::Uid{0x7A70, 1};
  m.port_or_response = 1;
  m.command_class = rdm::CommandClass::kSet;
  m.pid = rdm::pid::kDmxStartAddress;
  const std::uint8_t address[] = {0x01, 0x2C};  // 300
  m.data = address;
  rdm::FrameBuffer frame;
  RdmJob set;
  // BuildFrame runs before assign copies, as arguments are evaluated first; only the length it
  // returns is taken, not the whole buffer.
  set.request.assign(frame.begin(), frame.begin() + static_cast<long>(rdm::BuildFrame(m, frame)));
  ASSERT_GT(registry.RdmStart(serial, set, rdm_over_socket::OnRdm, nullptr), 0);
  // Both jobs are queued already. The limit of 200 periods makes a lost answer fail the count
  // below instead of hanging the test.
  for (int i = 0; i < 200 && answers.size() < 2; ++i) {
    backend.Step(1);
    registry.Dispatch();
  }
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_EQ(answers[0].size(), 12U);  // two UIDs
  // ... and tarvexctl sees it, with the mute flag discovery left.
  EXPECT_EQ(Shell(Ctl("rdm-show " + dev + "4154:00000002")).out,
            "uid=4154:00000002 model=0x0001 category=0x0101 footprint=1 personality=1/1 "
            "address=300 subdevices=0 identify=off muted=on label=Front truss left\n");

  EXPECT_EQ(Shell(Ctl("rdm-remove " + dev + "4154:00000001")).status, 0);
  EXPECT_EQ(Shell(Ctl("rdm-show " + dev + "4154:00000001")).out,
            "tarvexctl: error: no responder 4154:00000001\n");
}

}  // namespace
}  // namespace tarvex
