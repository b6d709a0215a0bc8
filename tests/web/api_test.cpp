// SPDX-License-Identifier: MIT
// veltraned's JSON API, black box, in network namespaces: the service runs
// in the node's namespace with virtual devices and a settings file; curl
// asks it from that namespace's loopback and from a controller's namespace
// joined by a veth pair (a client on the network).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sacn/wire.h"
#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_files.h"

namespace veltrane::web {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using veltrane::testing::ArtDmxUniverse3;
using veltrane::testing::Child;
using veltrane::testing::CommandOutput;
using veltrane::testing::Eventually;
using veltrane::testing::ReadAll;
using veltrane::testing::SendTo;
using veltrane::testing::TempDir;
using veltrane::testing::WriteAll;

constexpr char kNodeIp[] = "2.173.104.22";
constexpr char kNodeMac[] = "00:0A:95:9D:68:16";
constexpr char kDevice1[] = "VTX0000000000001";

struct Answer {
  int status = 0;
  std::string body;
  std::string headers;
};

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
    ASSERT_TRUE(veltrane::testing::MakeVethPair(node_, "art0", std::string(kNodeIp) + "/8",
                                                controller_, "ctl0", "2.0.0.9/8", kNodeMac));
  }
  // `env`: more VAR=value words for the service's environment.
  void StartService(const std::string& args = "", const std::string& env = "") {
    service_ = std::make_unique<Child>(
        "cd " + dir_.path() + " && exec " + node_.Prefix() +
        " env TARVEX_VIRTUAL_DEVICES=2 TARVEX_CONTROL_SOCKET=" + socket_ + " " + env +
        " " VELTRANED_EXE " --settings " + ini_ + " " + args + " 2>>" + log_);
  }
  // A run of veltraned that is to end by itself: its exit status, its
  // stderr in `err`.
  int RunVeltraned(const std::string& args, std::string& err) {
    const std::string file = dir_.File("run.err");
    const int status = veltrane::testing::RunCommand(
        "cd " + dir_.path() + " && " + node_.Prefix() + " " VELTRANED_EXE " " + args + " 2>" +
        file + " </dev/null");
    err = ReadAll(file);
    return status;
  }
  void StopService() {
    ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
    EXPECT_EQ(service_->WaitExit(20s), 0) << ReadAll(log_);
  }
  // One request with curl from `ns`; `extra` are more curl arguments.
  Answer Request(const veltrane::testing::NetNs& ns, const std::string& method,
                 const std::string& url, const std::string& body = "",
                 const std::string& extra = "") {
    std::string command = ns.Prefix() + " curl -s --max-time 10 -X " + method + " -D " +
                          dir_.File("headers") + " -o " + dir_.File("body") +
                          " -w '%{http_code}' " + extra;
    if (!body.empty()) {
      WriteAll(dir_.File("request"), body);
      command += " -H 'Content-Type: application/json' --data-binary @" + dir_.File("request");
    }
    command += " '" + url + "'";
    Answer a;
    a.status = std::atoi(CommandOutput(command).c_str());
    a.body = ReadAll(dir_.File("body"));
    a.headers = ReadAll(dir_.File("headers"));
    return a;
  }
  Answer Local(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& extra = "") {
    return Request(node_, method, "http://127.0.0.1:6454" + path, body, extra);
  }
  Answer Remote(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& extra = "") {
    return Request(controller_, method, std::string("http://") + kNodeIp + ":6454" + path, body,
                   extra);
  }
  // Once the service answers on both addresses.
  void WaitServing() {
    ASSERT_TRUE(Eventually(20s, [&] {
      return Local("GET", "/api/v1/node").status == 200 &&
             Remote("GET", "/api/v1/node").status == 200;
    })) << ReadAll(log_);
  }

  veltrane::testing::NetNs node_;
  veltrane::testing::NetNs controller_;
  TempDir dir_;
  std::string ini_ = dir_.File("veltrane.ini");
  std::string log_ = dir_.File("veltraned.log");
  std::string socket_ = dir_.File("tarvex.sock");
  std::unique_ptr<Child> service_;
};

TEST_F(Api, ReadsAndChangesFromLoopbackAndKeepsItOverARestart) {
  WriteAll(ini_, "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n");
  StartService();
  WaitServing();

  const Answer node = Local("GET", "/api/v1/node");
  EXPECT_THAT(node.headers, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(node.body, HasSubstr(R"("mac":"00:0A:95:9D:68:16","address":"2.173.104.22")"));
  EXPECT_THAT(node.body, HasSubstr(R"("health":{"ok":true)"));
  EXPECT_THAT(node.body, HasSubstr(R"("port":4,"device":null)"));
  EXPECT_THAT(Local("GET", "/api/v1/devices").body,
              HasSubstr(R"({"serial":"VTX0000000000001","name":"VTX0000000000001","port":null})"));
  for (const char* path :
       {"/api/v1/ports/0", "/api/v1/ports/5", "/api/v1/ports/5/dmx", "/api/v1/nothing",
        "/nothing.html", "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd"}) {
    EXPECT_EQ(Local("GET", path).status, 404) << path;
  }
  EXPECT_EQ(Local("DELETE", "/api/v1/ports/1").status, 405);

  // A patch binds the device, which then takes the network's data.
  Answer patched = Local("PATCH", "/api/v1/ports/1",
                         R"({"device":"VTX0000000000001","mode":6,"outputUniverse":3})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_THAT(patched.body, HasSubstr(R"("device":"VTX0000000000001","bound":true,"mode":6,)"
                                      R"("outputUniverse":3,"inputUniverse":0,"portAddress":3)"));
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket_;
  EXPECT_TRUE(Eventually(10s, [&] {
    SendTo(fd, kNodeIp, ArtDmxUniverse3());
    return CommandOutput(ctl + " get-output VTX0000000000001 1 3") == "11 22 33";
  }));
  ::close(fd);
  EXPECT_TRUE(Eventually(5s, [&] {
    return Local("GET", "/api/v1/ports/1/dmx").body.starts_with(R"({"output":[11,22,33,0,)");
  })) << Local("GET", "/api/v1/ports/1/dmx").body;

  // Bad bodies change nothing and name their field.
  struct Bad {
    std::string body;
    int status;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"mode":9})", 400, R"x({"error":"mode: 9 is out of range (0..7)"})x"},
      {R"({"outputUniverse":4,"mode":99})", 400, "mode: 99"},
      {R"({"outputUniverse":"4"})", 400, "outputUniverse: must be a whole number"},
      {R"({"speed":1})", 400, R"(\"speed\": no such field)"},
      {R"({"mode":)", 400, "no JSON"},
      {"{\"device\":\"VTX000000000000\xff\"}", 400, "no JSON"},
      {"{\"x\":\"" + std::string(70 * 1024, 'a') + "\"}", 413, "larger than 64 KiB"},
  };
  for (const Bad& b : bad) {
    const Answer a = Local("PATCH", "/api/v1/ports/1", b.body);
    EXPECT_EQ(a.status, b.status) << b.body.substr(0, 40);
    EXPECT_THAT(a.body, HasSubstr(b.error));
  }
  EXPECT_THAT(Local("GET", "/api/v1/ports/1").body, HasSubstr(R"("mode":6,"outputUniverse":3)"));

  ASSERT_EQ(Local("PATCH", "/api/v1/node", R"({"shortName":"Rack 7"})").status, 200);
  EXPECT_THAT(Local("GET", "/api/v1/node").body, HasSubstr(R"("shortName":"Rack 7")"));

  // Saved at once, and found again after a restart.
  EXPECT_THAT(ReadAll(ini_), HasSubstr("Uni1OutIndex=3\n"));
  StopService();
  StartService();
  WaitServing();
  EXPECT_THAT(Local("GET", "/api/v1/ports/1").body,
              HasSubstr(R"("device":"VTX0000000000001","bound":true,"mode":6,"outputUniverse":3)"));
  EXPECT_THAT(Local("GET", "/api/v1/node").body, HasSubstr(R"("shortName":"Rack 7")"));
  StopService();
}

// The failsafe: GET shows it, PATCH sets it (saved at once), a bad value is
// refused with a sentence and changes nothing.
TEST_F(Api, TheFailsafeIsShownSetAndABadValueRefused) {
  WriteAll(ini_, "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n");
  StartService();
  WaitServing();
  EXPECT_THAT(Local("GET", "/api/v1/node").body,
              HasSubstr(R"("failsafe":"hold","failsafeSeconds":10,"failsafeScene":false)"));
  EXPECT_THAT(Local("GET", "/api/v1/ports/1").body, HasSubstr(R"("failsafe":false)"));

  const Answer zero = Local("PATCH", "/api/v1/node", R"({"failsafe":"zero","failsafeSeconds":3})");
  ASSERT_EQ(zero.status, 200) << zero.body;
  EXPECT_THAT(zero.body, HasSubstr(R"("failsafe":"zero","failsafeSeconds":3)"));
  EXPECT_THAT(ReadAll(ini_), HasSubstr("Failsafe=zero\n"));
  EXPECT_THAT(ReadAll(ini_), HasSubstr("FailsafeSeconds=3\n"));

  struct Bad {
    std::string body;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"failsafe":"blackout"})",
       R"x({"error":"failsafe: must be \"hold\", \"zero\", \"full\" or \"scene\""})x"},
      {R"({"failsafe":"full","failsafeSeconds":0})", "failsafeSeconds: 0 is out of range (1..60)"},
      {R"({"failsafe":2})", "failsafe: must be"},
  };
  for (const Bad& b : bad) {
    const Answer a = Local("PATCH", "/api/v1/node", b.body);
    EXPECT_EQ(a.status, 400) << b.body;
    EXPECT_THAT(a.body, HasSubstr(b.error)) << b.body;
  }
  EXPECT_THAT(Local("GET", "/api/v1/node").body,
              HasSubstr(R"("failsafe":"zero","failsafeSeconds":3)"));
  EXPECT_THAT(ReadAll(log_), HasSubstr("failsafe: zero after 3 s without data"));
  StopService();
}

TEST_F(Api, ChangesFromTheNetworkNeedTheOperatorPassword) {
  StartService();
  WaitServing();
  const std::string change = R"({"outputUniverse":2})";
  // No password yet: refused, and told how to set one.
  Answer a = Remote("PATCH", "/api/v1/ports/2", change);
  EXPECT_EQ(a.status, 403);
  EXPECT_THAT(a.body, HasSubstr("--set-password"));
  EXPECT_EQ(Remote("POST", "/api/v1/login", R"({"password":"x"})").status, 403);
  // A loopback client that asked for another site's name (DNS rebinding)
  // is judged as one from the network.
  EXPECT_EQ(Local("PATCH", "/api/v1/ports/2", change, "-H 'Host: rebound.example:6454'").status,
            403);

  // Set while it runs: seen without a restart.
  ASSERT_EQ(
      veltrane::testing::RunCommand("printf 'organ pipe 7\\n' | " VELTRANED_EXE " --settings " +
                                    ini_ + " --set-password 2>/dev/null"),
      0);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("veltraned.password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(ReadAll(dir_.File("veltraned.password")), HasSubstr("$argon2id$"));
  EXPECT_THAT(ReadAll(dir_.File("veltraned.password")), Not(HasSubstr("organ")));

  EXPECT_EQ(Remote("PATCH", "/api/v1/ports/2", change).status, 401);
  EXPECT_EQ(Remote("POST", "/api/v1/login", R"({"password":"organ pipe 8"})").status, 401);
  const std::string jar = " -b " + dir_.File("jar") + " -c " + dir_.File("jar");
  a = Remote("POST", "/api/v1/login", R"({"password":"organ pipe 7"})", jar);
  ASSERT_EQ(a.status, 204);
  EXPECT_THAT(a.headers, HasSubstr("HttpOnly"));
  EXPECT_THAT(a.headers, HasSubstr("SameSite=Strict"));
  EXPECT_EQ(Remote("PATCH", "/api/v1/ports/2", change, jar).status, 200);
  // The Origin rule: another origin never; the node's own and none pass.
  EXPECT_EQ(
      Remote("PATCH", "/api/v1/ports/2", change, jar + " -H 'Origin: http://evil.example'").status,
      403);
  EXPECT_EQ(
      Remote("PATCH", "/api/v1/ports/2", change, jar + " -H 'Origin: http://2.173.104.22:6454'")
          .status,
      200);
  EXPECT_EQ(Local("PATCH", "/api/v1/ports/2", change, "-H 'Origin: http://evil.example'").status,
            403);
  EXPECT_EQ(Remote("POST", "/api/v1/logout", "", jar).status, 204);
  EXPECT_EQ(Remote("PATCH", "/api/v1/ports/2", change, jar).status, 401);
  // Loopback changes without a login.
  EXPECT_EQ(Local("PATCH", "/api/v1/ports/2", change).status, 200);
  StopService();
  EXPECT_THAT(ReadAll(log_), Not(HasSubstr("organ")));
  EXPECT_THAT(ReadAll(ini_), Not(HasSubstr("organ")));
}

TEST_F(Api, RdmRoutesAnswerAndChangesNeedALogin) {
  StartService();
  WaitServing();
  // RDM is on in the service; no line carries it here, so the tables are empty.
  Answer a = Local("GET", "/api/v1/ports/1/rdm");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"port":1,"enabled":true,"discovering":false,"fixtures":[]})");
  EXPECT_EQ(Local("GET", "/api/v1/ports/5/rdm").status, 404);
  EXPECT_EQ(Local("DELETE", "/api/v1/ports/1/rdm").status, 405);
  EXPECT_EQ(Local("GET", "/api/v1/ports/1/rdm/discover").status, 405);
  EXPECT_EQ(Remote("POST", "/api/v1/ports/1/rdm/discover").status, 403);  // no password set
  EXPECT_EQ(Local("POST", "/api/v1/ports/1/rdm/discover").status, 202);
  EXPECT_THAT(ReadAll(log_), HasSubstr("HTTP: RDM discovery on port 1 started by 127.0.0.1"));
  EXPECT_EQ(Local("GET", "/api/v1/rdm/7A70:00000001").status, 404);
  EXPECT_EQ(Local("GET", "/api/v1/rdm/7A70-00000001").status, 404);
  EXPECT_EQ(Local("PATCH", "/api/v1/rdm/7A70:00000001", R"({"startAddress":1})").status, 404);
  a = Local("PATCH", "/api/v1/rdm/7A70:00000001", R"({"startAddress":600})");
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, HasSubstr("startAddress"));
  EXPECT_EQ(Remote("PATCH", "/api/v1/rdm/7A70:00000001", R"({"identify":true})").status, 403);
  StopService();
  // The switch at its default is not written.
  EXPECT_THAT(ReadAll(ini_), Not(HasSubstr("Rdm=")));
}

TEST_F(Api, RdmFixturesOfAVirtualDeviceAreListedAndReaddressed) {
  WriteAll(ini_,
           "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n[Port Control]\nUni1OutIndex=3\n"
           "If1Serial=VTX0000000000001\nIf1ModeIndex=2\n");
  StartService();
  WaitServing();
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket_;
  // Two fixtures whose footprints share slots 3 and 4.
  ASSERT_EQ(veltrane::testing::RunCommand(ctl + " rdm-add VTX0000000000001 7A70:00000001 4 1"), 0);
  ASSERT_EQ(veltrane::testing::RunCommand(ctl + " rdm-add VTX0000000000001 7A70:00000002 2 3"), 0);
  EXPECT_EQ(Local("POST", "/api/v1/ports/1/rdm/discover").status, 202);
  EXPECT_TRUE(Eventually(15s,
                         [&] {
                           const std::string body = Local("GET", "/api/v1/ports/1/rdm").body;
                           return body.find(R"("uid":"7A70:00000002")") != std::string::npos &&
                                  body.find(R"("startAddress":3,"footprint":2)") !=
                                      std::string::npos;
                         }))
      << Local("GET", "/api/v1/ports/1/rdm").body << ReadAll(log_);
  const std::string listed = Local("GET", "/api/v1/ports/1/rdm").body;
  EXPECT_THAT(listed, HasSubstr(R"("overlaps":["7A70:00000002"])"));
  EXPECT_THAT(listed, HasSubstr(R"("overlaps":["7A70:00000001"])"));
  EXPECT_THAT(ReadAll(log_), HasSubstr("port 1: RDM fixture 7A70:00000001 found"));

  // A new address, set over RDM and read back.
  EXPECT_EQ(Local("PATCH", "/api/v1/rdm/7A70:00000002", R"({"startAddress":101})").status, 202);
  EXPECT_TRUE(Eventually(10s, [&] {
    return CommandOutput(ctl + " rdm-show VTX0000000000001 7A70:00000002").find("address=101") !=
           std::string::npos;
  }));
  EXPECT_TRUE(Eventually(10s, [&] {
    return Local("GET", "/api/v1/rdm/7A70:00000002").body.find(R"("startAddress":101)") !=
           std::string::npos;
  }));
  EXPECT_THAT(Local("GET", "/api/v1/ports/1/rdm").body, Not(HasSubstr(R"("overlaps":["7A70)")));

  // DMX still reaches the line.
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Eventually(10s, [&] {
    SendTo(fd, kNodeIp, ArtDmxUniverse3());
    return CommandOutput(ctl + " get-output VTX0000000000001 1 3") == "11 22 33";
  }));
  ::close(fd);

  // A fixture that leaves the line leaves the table.
  ASSERT_EQ(veltrane::testing::RunCommand(ctl + " rdm-remove VTX0000000000001 7A70:00000001"), 0);
  EXPECT_TRUE(Eventually(25s, [&] {
    return Local("GET", "/api/v1/ports/1/rdm").body.find("7A70:00000001") == std::string::npos;
  }));
  EXPECT_THAT(ReadAll(log_), HasSubstr("port 1: RDM fixture 7A70:00000001 left"));
  StopService();
}

TEST_F(Api, TheEventStreamCarriesLevelsLogLinesAndState) {
  WriteAll(ini_, "[Port Control]\nUni1OutIndex=3\nIf1Serial=VTX0000000000001\nIf1ModeIndex=6\n");
  StartService();
  WaitServing();
  EXPECT_EQ(Local("GET", "/api/v1/events?ports=9").status, 400);
  Child stream("exec " + node_.Prefix() + " curl -s -N --max-time 8 -o " + dir_.File("events") +
               " 'http://127.0.0.1:6454/api/v1/events?ports=1'");
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Eventually(8s, [&] {
    SendTo(fd, kNodeIp, ArtDmxUniverse3());
    return ReadAll(dir_.File("events")).find(R"(data: {"port":1,"output":[11,22,33,)") !=
           std::string::npos;
  })) << ReadAll(dir_.File("events")).substr(0, 400);
  ::close(fd);
  const std::string events = ReadAll(dir_.File("events"));
  EXPECT_THAT(events, HasSubstr("event: node\ndata: {\"shortName\""));
  EXPECT_THAT(events, HasSubstr("event: log\ndata: {\"seq\":"));
  EXPECT_THAT(events, Not(HasSubstr(R"("port":2,"output")")));
  stream.WaitExit(15s);
  StopService();
}

// What the node shows is what its core merges: two sACN consoles on port 1
// are listed with protocol, name, priority and CID, merging, with the output
// flowing; an Art-Net console on port 2 is listed by the ShortName it
// announced in an ArtPollReply.
TEST_F(Api, SourcesOfBothProtocolsAreListedByName) {
  ASSERT_EQ(node_.Run("ip route add 224.0.0.0/4 dev art0"), 0);
  ASSERT_EQ(controller_.Run("ip route add 224.0.0.0/4 dev ctl0"), 0);
  WriteAll(ini_,
           "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n[Port Control]\n"
           "If1Serial=VTX0000000000001\nIf1ModeIndex=6\nUni1ProtocolIndex=1\n"
           "Uni2OutIndex=3\nIf2Serial=VTX0000000000002\nIf2ModeIndex=6\n");
  StartService();
  WaitServing();
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5568);
  group.sin_addr.s_addr = htonl(0xEFFF0001);  // 239.255.0.1, universe 1
  std::array<std::uint8_t, 2> sequences{};
  const auto sacn = [&](std::uint8_t cid, const char* name, std::array<std::uint8_t, 3> levels) {
    sacn::DataPacketFields f;
    f.cid.fill(cid);
    f.source_name = name;
    f.priority = 100;
    f.sequence = sequences[cid & 1]++;
    f.universe = 1;
    sacn::DataPacketBytes bytes{};
    const std::size_t n = sacn::BuildDataPacket(f, levels, bytes);
    ::sendto(fd, bytes.data(), n, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
  };
  // Another node's ArtPollReply: "Art-Net", OpCode 0x2100, ShortName at 26.
  std::vector<std::uint8_t> reply(239, 0);
  const std::string head = "Art-Net";
  std::copy(head.begin(), head.end(), reply.begin());
  reply[9] = 0x21;
  const std::string desk_c = "Desk C";
  std::copy(desk_c.begin(), desk_c.end(), reply.begin() + 26);
  Answer port1;
  Answer port2;
  const bool listed = Eventually(10s, [&] {
    sacn(0xA1, "Desk A", {10, 20, 30});
    sacn(0xB2, "Desk B", {40, 5, 60});
    SendTo(fd, kNodeIp, ArtDmxUniverse3());
    SendTo(fd, kNodeIp, reply);
    port1 = Local("GET", "/api/v1/ports/1");
    port2 = Local("GET", "/api/v1/ports/2");
    return port1.body.find("Desk B") != std::string::npos &&
           port1.body.find("Desk A") != std::string::npos &&
           port2.body.find("Desk C") != std::string::npos &&
           port1.body.find(R"("flowing":true)") != std::string::npos;
  });
  ::close(fd);
  EXPECT_TRUE(listed) << port1.body << "\n" << port2.body << "\n" << ReadAll(log_);
  EXPECT_THAT(port1.body,
              HasSubstr(R"({"protocol":"sacn","address":"2.0.0.9","name":"Desk A","priority":100,)"
                        R"("cid":"a1a1a1a1-a1a1-a1a1-a1a1-a1a1a1a1a1a1"})"));
  EXPECT_THAT(port1.body,
              HasSubstr(R"({"protocol":"sacn","address":"2.0.0.9","name":"Desk B","priority":100,)"
                        R"("cid":"b2b2b2b2-b2b2-b2b2-b2b2-b2b2b2b2b2b2"})"));
  EXPECT_THAT(port1.body, HasSubstr(R"("merging":true)"));
  EXPECT_THAT(port1.body,
              HasSubstr(R"("output":{"enabled":true,"flowing":true,"failsafe":false})"));
  EXPECT_THAT(port2.body, HasSubstr(R"("sources":[{"protocol":"artnet","address":"2.0.0.9",)"
                                    R"("name":"Desk C","priority":100}])"));
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket_;
  EXPECT_EQ(CommandOutput(ctl + " get-output VTX0000000000001 1 3"), "40 20 60");  // HTP
  StopService();
}

TEST_F(Api, ListensWhereItIsToldOrNowhere) {
  WriteAll(ini_, "[Service Control]\nHttp=127.0.0.1:8080\n");
  StartService();
  ASSERT_TRUE(Eventually(20s, [&] {
    return Request(node_, "GET", "http://127.0.0.1:8080/api/v1/ports").status == 200;
  })) << ReadAll(log_);
  EXPECT_EQ(Local("GET", "/api/v1/node").status, 0);  // nothing on 6454
  EXPECT_EQ(Remote("GET", "/api/v1/node").status, 0);
  StopService();
  StartService("--http off");
  ASSERT_TRUE(
      Eventually(20s, [&] { return ReadAll(log_).find("HTTP: off") != std::string::npos; }));
  EXPECT_EQ(Request(node_, "GET", "http://127.0.0.1:8080/api/v1/ports").status, 0);
  EXPECT_EQ(Local("GET", "/api/v1/node").status, 0);
  StopService();
}

// A TCP connection from the calling thread's namespace to the node's HTTP
// port that sends `text`, each read waiting at most `wait`; -1 on failure.
int Connect(const std::string& text, std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(6454);
  ::inet_pton(AF_INET, kNodeIp, &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the connection (a read ends or is reset;
// nothing came), rather than the read waiting in vain.
bool Closed(int fd) {
  char c = 0;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Clients that send half a request and never the rest take their own
// connections only: one address gets no more than its share, the node goes
// on answering polls and other clients, and the half requests are cut off.
TEST_F(Api, SlowAndGreedyClientsLeaveTheNodeServing) {
  // The default 15 s is not waited out; 6 s leaves the 64 connections time
  // to be made on a slow (sanitized) build before the first is cut off.
  StartService("", "VELTRANED_HTTP_TIMEOUT=6");
  WaitServing();
  std::vector<int> held;
  {
    veltrane::testing::InNetNs in(controller_);
    for (int i = 0; i < 64; ++i) {
      const int fd = Connect("GET /api/v1/node HTTP/1.1\r\nHost: x\r\n", 100ms);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
    }
    // One address's share is taken: the next is closed unanswered.
    const int more = Connect("GET /api/v1/node HTTP/1.1\r\nHost: x\r\n\r\n", 30000ms);
    ASSERT_GE(more, 0);
    EXPECT_TRUE(Closed(more));
    ::close(more);
  }
  EXPECT_EQ(Local("GET", "/api/v1/node").status, 200);
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Eventually(5s, [&] {
    SendTo(fd, kNodeIp, veltrane::testing::kArtPoll);
    for (auto d = veltrane::testing::Receive(fd); !d.empty(); d = veltrane::testing::Receive(fd)) {
      if (veltrane::testing::IsOpCode(d, 0x00, 0x21)) return true;
    }
    return false;
  }));
  ::close(fd);
  // The half requests time out and are closed.
  EXPECT_TRUE(Eventually(20s, [&] { return Closed(held.front()); }));
  for (const int h : held) ::close(h);
  EXPECT_EQ(Remote("GET", "/api/v1/node").status, 200);
  StopService();
}

// An address that is not four plain numbers is never read as another one
// (inet_pton refuses leading zeros; a zeroed address would be 0.0.0.0, every
// adapter): the start is refused, naming it, from the option and the file.
TEST_F(Api, AnHttpAddressThatIsNoPlainDottedQuadStopsTheStart) {
  std::string err;
  EXPECT_EQ(RunVeltraned("--settings " + ini_ + " --http 010.0.0.5:8080", err), 2);
  EXPECT_THAT(err, HasSubstr("--http 010.0.0.5:8080"));
  EXPECT_THAT(err, HasSubstr("no leading zeros"));
  WriteAll(ini_, "[Service Control]\nHttp=10.0.0.05:8080\n");
  EXPECT_EQ(RunVeltraned("--settings " + ini_, err), 2);
  EXPECT_THAT(err, HasSubstr("Http=10.0.0.05:8080"));
  EXPECT_THAT(ReadAll(ini_), Not(HasSubstr("ShortName")));  // it never ran
}

// The node's address answers only connections that come through its own
// adapter: a client on a second network, routed to the node's address
// through the node's second adapter, is refused, though it reaches the
// address (ping) and the node's own network still gets the page.
TEST_F(Api, ConnectionsThroughAnotherAdapterAreRefused) {
  veltrane::testing::NetNs other;
  ASSERT_TRUE(veltrane::testing::MakeVethPair(node_, "lan0", "10.0.0.1/8", other, "oth0",
                                              "10.0.0.9/8"));
  ASSERT_EQ(other.Run("ip route add 2.0.0.0/8 via 10.0.0.1"), 0);
  WriteAll(ini_, "[ArtNet Control]\nNICName=art0\nNetworkIndex=0\n");
  StartService();
  WaitServing();
  // Refused, not lost: the node's kernel got the connection through lan0
  // and answered it with a reset, as for a port where nothing listens.
  for (const char* address : {kNodeIp, "10.0.0.1"}) {
    veltrane::testing::InNetNs in(other);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6454);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    errno = 0;
    EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << address;
    EXPECT_EQ(errno, ECONNREFUSED) << address << ": " << std::strerror(errno);
    ::close(fd);
  }
  const std::string url = std::string("http://") + kNodeIp + ":6454/api/v1/node";
  EXPECT_EQ(Request(other, "GET", url).status, 0);
  EXPECT_EQ(Remote("GET", "/api/v1/node").status, 200);
  EXPECT_EQ(Local("GET", "/api/v1/node").status, 200);
  StopService();
}

// Test levels over a console's data: the channels set go out above it, the
// rest stays the console's, and ending the test gives the console back.
TEST_F(Api, TestLevelsGoOutAboveAConsoleUntilEnded) {
  WriteAll(ini_, "[Port Control]\nUni1OutIndex=3\nIf1Serial=VTX0000000000001\nIf1ModeIndex=6\n");
  StartService();
  WaitServing();
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket_;
  const auto output_is = [&](const std::string& want) {
    return Eventually(10s, [&] {
      SendTo(fd, kNodeIp, ArtDmxUniverse3());
      return CommandOutput(ctl + " get-output VTX0000000000001 1 4") == want;
    });
  };
  ASSERT_TRUE(output_is("11 22 33 0"));

  // From the network without a session: refused, nothing set.
  EXPECT_EQ(Remote("PUT", "/api/v1/ports/1/test", R"({"from":2,"levels":[200,201,202]})").status,
            403);
  EXPECT_EQ(Local("PUT", "/api/v1/ports/1/test", R"({"from":511,"levels":[1,2,3]})").status, 400);
  EXPECT_EQ(Local("GET", "/api/v1/ports/1/test").status, 405);
  const Answer put = Local("PUT", "/api/v1/ports/1/test", R"({"from":2,"levels":[200,201,202]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_THAT(put.body, HasSubstr(R"("test":true,"testLevels":{"from":2,"levels":[200,201,202]})"));
  EXPECT_TRUE(output_is("11 200 201 202"));
  EXPECT_TRUE(Local("GET", "/api/v1/ports/1/dmx").body.starts_with(R"({"output":[11,200,201,202,)"));
  EXPECT_THAT(Local("GET", "/api/v1/node").body, HasSubstr(R"("test":true)"));

  const Answer ended = Local("DELETE", "/api/v1/ports/1/test");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_THAT(ended.body, HasSubstr(R"("test":false,"testLevels":null)"));
  EXPECT_TRUE(output_is("11 22 33 0"));
  ::close(fd);
  StopService();
  const std::string log = ReadAll(log_);
  EXPECT_THAT(log, HasSubstr("port 1: testing channels 2-4, set from 127.0.0.1: above every "
                             "source until ended or 10 minutes without a change"));
  EXPECT_THAT(log, HasSubstr("port 1: testing ended (ended from 127.0.0.1); the sources' levels "
                             "go out again"));
}

TEST_F(Api, TheNodeTellsItsVersionUptimeAndTheTimeOfEachLogLine) {
  StartService();
  WaitServing();
  const std::string node = Local("GET", "/api/v1/node").body;
  EXPECT_THAT(node, ::testing::ContainsRegex(R"("version":"[0-9]+\.[0-9]+\.[0-9]+[^"]*","uptime":[0-9]+,)"));
  const std::string log = Local("GET", "/api/v1/log").body;
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       R"(\{"seq":1,"time":"20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:)"
                       R"([0-6][0-9]\.[0-9][0-9][0-9]Z","priority":"info","text":")"));
  // Who may change: loopback without a login, the network with one.
  EXPECT_EQ(Local("GET", "/api/v1/login").body, R"({"loggedIn":false,"needed":false})");
  EXPECT_EQ(Remote("GET", "/api/v1/login").body, R"({"loggedIn":false,"needed":true})");
  StopService();
}

// A PATCH of the node from the network without a session changes nothing;
// a session of an older password no longer counts.
TEST_F(Api, TheNodeIsChangedFromTheNetworkOnlyWithASessionOfTheCurrentPassword) {
  StartService("", "VELTRANED_LOGIN_WAIT=100");
  WaitServing();
  ASSERT_EQ(veltrane::testing::RunCommand("printf 'organ pipe 7\\n' | " VELTRANED_EXE
                                          " --settings " + ini_ + " --set-password 2>/dev/null"),
            0);
  const std::string rename = R"({"shortName":"Hijacked"})";
  EXPECT_EQ(Remote("PATCH", "/api/v1/node", rename).status, 401);
  EXPECT_EQ(Remote("PATCH", "/api/v1/node", rename, "-b 'veltraned-session=0123abcd'").status, 401);
  const std::string jar = " -b " + dir_.File("jar") + " -c " + dir_.File("jar");
  ASSERT_EQ(Remote("POST", "/api/v1/login", R"({"password":"organ pipe 7"})", jar).status, 204);
  EXPECT_EQ(Remote("GET", "/api/v1/login", "", jar).body, R"({"loggedIn":true,"needed":true})");
  ASSERT_EQ(veltrane::testing::RunCommand("printf 'stage left 9\\n' | " VELTRANED_EXE
                                          " --settings " + ini_ + " --set-password 2>/dev/null"),
            0);
  EXPECT_EQ(Remote("PATCH", "/api/v1/node", rename, jar).status, 401);
  EXPECT_THAT(Local("GET", "/api/v1/node").body, Not(HasSubstr("Hijacked")));
  // Wrong passwords are answered after a growing wait, capped low here.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Remote("POST", "/api/v1/login", R"({"password":"organ pipe 7"})", jar).status, 401);
  }
  ASSERT_EQ(Remote("POST", "/api/v1/login", R"({"password":"stage left 9"})", jar).status, 204);
  EXPECT_EQ(Remote("PATCH", "/api/v1/node", rename, jar).status, 200);
  StopService();
}

// --set-password with a terminal: asked twice, without echo; the two must
// match and have 8 characters or more. `lines` are typed after each prompt.
struct TerminalRun {
  int status = -1;
  std::string screen;  // everything the program wrote to the terminal
};
TerminalRun SetPasswordOnATerminal(const std::string& settings,
                                   const std::vector<std::string>& lines) {
  TerminalRun run;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    ::execl(VELTRANED_EXE, VELTRANED_EXE, "--settings", settings.c_str(), "--set-password",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::size_t typed = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // the program ended: the terminal is gone
      run.screen.append(buf, static_cast<std::size_t>(n));
    }
    // A line is typed once its prompt is on the screen.
    const std::size_t prompts = [&] {
      std::size_t count = 0;
      for (std::size_t at = run.screen.find(": "); at != std::string::npos;
           at = run.screen.find(": ", at + 2)) {
        ++count;
      }
      return count;
    }();
    if (typed < lines.size() && prompts > typed) {
      const std::string line = lines[typed++] + "\n";
      if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  ::close(master);
  return run;
}

TEST(SetPassword, OnATerminalItIsAskedTwiceAndMustBeLongEnough) {
  TempDir dir;
  const std::string ini = dir.File("veltrane.ini");
  const std::string file = dir.File("veltraned.password");

  TerminalRun run = SetPasswordOnATerminal(ini, {"organ pipe 7", "organ pipe 8"});
  EXPECT_EQ(run.status, 2) << run.screen;
  EXPECT_THAT(run.screen, HasSubstr("Operator password: "));
  EXPECT_THAT(run.screen, HasSubstr("The same again: "));
  EXPECT_THAT(run.screen, HasSubstr("the two passwords differ; nothing changed"));
  EXPECT_THAT(run.screen, Not(HasSubstr("organ")));  // no echo
  EXPECT_NE(::access(file.c_str(), F_OK), 0);

  run = SetPasswordOnATerminal(ini, {"seven77"});
  EXPECT_EQ(run.status, 2) << run.screen;
  EXPECT_THAT(run.screen, HasSubstr("the password has 7 characters; it needs 8 or more"));
  EXPECT_NE(::access(file.c_str(), F_OK), 0);

  run = SetPasswordOnATerminal(ini, {"organ pipe 7", "organ pipe 7"});
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_THAT(run.screen, HasSubstr("operator password stored in " + file));
  EXPECT_THAT(run.screen, HasSubstr("the installed service reads /var/lib/veltrane/veltraned.password"));
  EXPECT_THAT(ReadAll(file), HasSubstr("$argon2id$"));

  // From a pipe: asked once; the rules hold all the same.
  EXPECT_EQ(veltrane::testing::RunCommand("printf 'short\\n' | " VELTRANED_EXE " --settings " +
                                          ini + " --set-password 2>/dev/null"),
            2);
}

// Root without --settings sets the installed service's password, in its
// state folder (here a private, empty /var/lib of a mount namespace of the
// test's own), and the folder is made when the service never ran.
TEST(SetPassword, RootWithoutSettingsWritesWhereTheServiceReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir dir;
  const std::string out = dir.File("out");
  const int status = veltrane::testing::RunCommand(
      "cd " + dir.path() + " && unshare --mount sh -c 'mount -t tmpfs tmpfs /var/lib && "
      "printf \"organ pipe 7\\n\" | " VELTRANED_EXE " --set-password && "
      "stat -c %a /var/lib/veltrane && head -c 10 /var/lib/veltrane/veltraned.password' >" +
      out + " 2>&1");
  EXPECT_EQ(status, 0) << ReadAll(out);
  EXPECT_THAT(ReadAll(out),
              HasSubstr("operator password stored in /var/lib/veltrane/veltraned.password"));
  EXPECT_THAT(ReadAll(out), HasSubstr("700\n$argon2id$"));
  EXPECT_NE(::access(dir.File("veltraned.password").c_str(), F_OK), 0);
}

// A PATCH's answer says what became of it: another port's device is refused
// with that port named and nothing changed (409); a serial not connected is
// in force and waited for, which the port's state, the health and the log
// say; a change the file kept says "saved".
TEST_F(Api, AnswersSayWhatBecameOfTheDevice) {
  WriteAll(ini_, "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n");
  StartService();
  WaitServing();
  Answer a = Local("PATCH", "/api/v1/ports/1", R"({"device":"VTX0000000000001","mode":6})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr(R"("deviceState":"bound")"));
  EXPECT_THAT(a.body, HasSubstr(R"("saved":true)"));
  EXPECT_THAT(ReadAll(ini_), HasSubstr("If1Serial=VTX0000000000001\n"));

  a = Local("PATCH", "/api/v1/ports/2", R"({"device":"VTX0000000000001","mode":2})");
  EXPECT_EQ(a.status, 409);
  EXPECT_THAT(a.body, HasSubstr("device VTX0000000000001 is on port 1"));
  EXPECT_THAT(Local("GET", "/api/v1/ports/2").body,
              HasSubstr(R"("device":null,"bound":false,"mode":0)"));
  EXPECT_THAT(Local("GET", "/api/v1/ports/1").body,
              HasSubstr(R"("device":"VTX0000000000001","bound":true,"mode":6)"));

  a = Local("PATCH", "/api/v1/ports/2", R"({"device":"VTX0000000000009"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr(R"("deviceState":"waiting")"));
  EXPECT_THAT(Local("GET", "/api/v1/node").body,
              HasSubstr(R"("health":{"ok":false,"text":"Port 2: device VTX0000000000009 is not )"
                        R"(connected")"));
  EXPECT_THAT(ReadAll(log_), HasSubstr("port 2: device VTX0000000000009 is not connected; it is "
                                       "bound when it appears"));
  StopService();
}

// A settings folder the service may not write (a read-only bind mount in a
// mount namespace of the service's own): the change is in force and the
// answer says it was not saved, and why; the log says the file could not be
// written, not that a console's programming is lost.
TEST_F(Api, AChangeTheFileCannotKeepIsInForceAndSaysSo) {
  const std::string conf = dir_.File("conf");
  ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
  const std::string ini = conf + "/veltrane.ini";
  WriteAll(ini, "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n");
  service_ = std::make_unique<Child>(
      "cd " + dir_.path() + " && exec " + node_.Prefix() +
      " unshare --mount --propagation private sh -c 'mount --bind " + conf + " " + conf +
      " && mount -o remount,bind,ro " + conf +
      " && exec env TARVEX_VIRTUAL_DEVICES=2 TARVEX_CONTROL_SOCKET=" + socket_ +
      " " VELTRANED_EXE " --settings " + ini + "' 2>>" + log_);
  WaitServing();
  const std::size_t before = ReadAll(log_).size();
  const Answer a = Local("PATCH", "/api/v1/node", R"({"shortName":"Rack 9"})");
  ASSERT_EQ(a.status, 200) << a.body << ReadAll(log_);
  EXPECT_THAT(a.body, HasSubstr(R"("shortName":"Rack 9")"));
  EXPECT_THAT(a.body, HasSubstr(R"("saved":false,"warning":"The change is in force, but it was )"
                                R"(not saved (the settings file )"));
  EXPECT_THAT(a.body, HasSubstr("is read-only): it is lost when the service restarts."));
  EXPECT_THAT(Local("GET", "/api/v1/node").body, HasSubstr(R"("shortName":"Rack 9")"));
  const std::string after = ReadAll(log_).substr(before);
  EXPECT_THAT(after, HasSubstr("settings not saved: the settings file " + ini + " is read-only"));
  EXPECT_THAT(after, Not(HasSubstr("consoles")));
  EXPECT_THAT(ReadAll(ini), Not(HasSubstr("Rack 9")));
  StopService();
}

// An emulated USB Pro widget that stops taking data: the port's state is
// "hung" (API, health, a warning naming the serial and the terminal, the
// library's own line in the log) until it takes data again, then "bound".
TEST_F(Api, AWidgetThatHangsIsShownHungUntilItTakesDataAgain) {
  const std::string link = dir_.File("widget");
  const std::string control = dir_.File("emu.sock");
  Child emulator("exec " + std::string(DMXPRO_EMU_EXE) + " --link " + link + " --control " +
                 control + " > " + dir_.File("emu.out") + " < /dev/null");
  ASSERT_TRUE(Eventually(10s, [&] { return ReadAll(dir_.File("emu.out")).starts_with("pty "); }));
  WriteAll(ini_, "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n");
  service_ = std::make_unique<Child>(
      "cd " + dir_.path() + " && exec " + node_.Prefix() +
      " env TARVEX_VIRTUAL_DEVICES=2 TARVEX_USB_DISCOVERY=0 TARVEX_SERIAL_DEVICES=" + link +
      " TARVEX_CONTROL_SOCKET=" + socket_ + " " VELTRANED_EXE " --settings " + ini_ + " 2>>" +
      log_);
  WaitServing();
  // The widget's serial: the device that is no virtual one.
  std::string serial;
  ASSERT_TRUE(Eventually(10s, [&] {
    const std::string body = Local("GET", "/api/v1/devices").body;
    for (std::size_t at = body.find(R"("serial":")"); at != std::string::npos;
         at = body.find(R"("serial":")", at + 1)) {
      const std::string s = body.substr(at + 10, 16);
      if (!s.starts_with("VTX")) serial = s;
    }
    return !serial.empty();
  })) << ReadAll(log_);
  Answer a = Local("PATCH", "/api/v1/ports/1",
                   R"({"device":")" + serial + R"(","mode":2,"outputUniverse":3})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr(R"("deviceState":"bound")"));

  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  const auto state_is = [&](const std::string& state) {
    return Eventually(20s, [&] {
      SendTo(fd, kNodeIp, ArtDmxUniverse3());
      return Local("GET", "/api/v1/ports/1").body.find(R"("deviceState":")" + state + "\"") !=
             std::string::npos;
    });
  };
  const std::string send = std::string(DMXPRO_EMU_EXE) + " --send " + control + " ";
  CommandOutput(send + "stall");
  EXPECT_TRUE(state_is("hung")) << ReadAll(log_);
  EXPECT_THAT(Local("GET", "/api/v1/node").body,
              HasSubstr(R"("health":{"ok":false,"text":"Port 1: device )" + serial +
                        " takes no data (hung?)"));
  EXPECT_THAT(ReadAll(log_), HasSubstr("port 1: device " + serial + " takes no data (hung?) at "));
  EXPECT_THAT(ReadAll(log_), HasSubstr("driver library: "));
  CommandOutput(send + "resume");
  EXPECT_TRUE(state_is("bound")) << ReadAll(log_);
  EXPECT_THAT(ReadAll(log_), HasSubstr("port 1: device " + serial + " takes data again"));
  ::close(fd);
  StopService();
}

}  // namespace
}  // namespace veltrane::web
