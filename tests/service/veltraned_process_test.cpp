// veltraned, black box, in network namespaces: started with a settings file
// and virtual devices, it answers ArtPoll, forwards ArtDmx to the bound
// device and saves the file on SIGTERM; it says why and exits non-zero when
// it cannot serve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_files.h"

namespace veltrane::service {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using veltrane::testing::ArtDmxUniverse3;
using veltrane::testing::Child;
using veltrane::testing::IsOpCode;
using veltrane::testing::kArtPoll;
using veltrane::testing::ReadAll;
using veltrane::testing::Receive;
using veltrane::testing::SendTo;
using veltrane::testing::TempDir;
using veltrane::testing::WriteAll;

constexpr char kNodeIp[] = "2.173.104.22";
constexpr char kNodeMac[] = "00:0A:95:9D:68:16";

bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class Veltraned : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
    ASSERT_TRUE(veltrane::testing::MakeVethPair(node_, "art0", std::string(kNodeIp) + "/8",
                                                controller_, "ctl0", "2.0.0.9/8", kNodeMac));
  }
  // The service in the node's namespace, its stderr in `log`.
  std::unique_ptr<Child> Start(const std::string& args) {
    return std::make_unique<Child>("cd " + dir_.path() + " && exec " + node_.Prefix() +
                                   " env TARVEX_VIRTUAL_DEVICES=2 TARVEX_CONTROL_SOCKET=" +
                                   socket_ + " " VELTRANED_EXE " " + args + " 2>" + log_);
  }

  veltrane::testing::NetNs node_;
  veltrane::testing::NetNs controller_;
  TempDir dir_;
  std::string log_ = dir_.File("veltraned.log");
  std::string socket_ = dir_.File("tarvex.sock");
};

TEST_F(Veltraned, ServesFromItsSettingsAndSavesThemOnSigterm) {
  const std::string ini = dir_.File("node.ini");
  WriteAll(ini,
           "[ArtNet Control]\nNICIndex=0\nNetworkIndex=0\n"
           "[Port Control]\nUni1OutIndex=3\nIf1SelIndex=1\nIf1ModeIndex=6\n");
  auto service = Start("--settings " + ini);
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Eventually(20s, [&] {
    SendTo(fd, kNodeIp, kArtPoll);
    for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
      if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 && d[190] == 3) return true;  // SwOut 1
    }
    return false;
  })) << ReadAll(log_);
  const std::string ctl = std::string(TARVEXCTL_EXE) + " -s " + socket_;
  SendTo(fd, kNodeIp, ArtDmxUniverse3());
  EXPECT_TRUE(Eventually(10s, [&] {
    return Output(ctl + " get-output VTX0000000000001 1 3") == "11 22 33";
  })) << Output(ctl + " get-output VTX0000000000001 1 3");
  ::close(fd);

  ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
  EXPECT_EQ(service->WaitExit(20s), 0) << ReadAll(log_);
  const std::string file = ReadAll(ini);
  EXPECT_THAT(file, ::testing::HasSubstr("Uni1OutIndex=3\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("If1ModeIndex=6\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("If4ModeIndex=0\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("If1Serial=VTX0000000000001\n"));
  const std::string log = ReadAll(log_);
  EXPECT_THAT(log, ::testing::HasSubstr("listening on UDP port 6454 as 2.173.104.22"));
  EXPECT_THAT(log, ::testing::HasSubstr("settings saved to " + ini));
}

TEST_F(Veltraned, APortTakenIsToldInOneLineWithANonZeroExit) {
  Child blocker("exec " + node_.Prefix() + " python3 -c \"import socket,time; "
                "s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('0.0.0.0', 6454)); "
                "open('" + dir_.File("bound") + "','w').close(); time.sleep(60)\"");
  ASSERT_TRUE(Eventually(10s, [&] { return ::access(dir_.File("bound").c_str(), F_OK) == 0; }));
  auto service = Start("");
  EXPECT_EQ(service->WaitExit(20s), 1);
  const std::string log = ReadAll(log_);
  EXPECT_THAT(log, ::testing::HasSubstr("6454"));
  EXPECT_THAT(log, ::testing::HasSubstr("Address already in use"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(VeltranedAlone, WithoutAnAdapterItSaysSoAndExitsNonZero) {
  std::string why;
  ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
  veltrane::testing::NetNs lonely;  // loopback only: no adapter with a hardware address
  TempDir dir;
  Child service("cd " + dir.path() + " && exec " + lonely.Prefix() + " " VELTRANED_EXE " 2>" +
                dir.File("log"));
  EXPECT_EQ(service.WaitExit(20s), 1);
  EXPECT_THAT(ReadAll(dir.File("log")), ::testing::HasSubstr("no network adapter"));
}

}  // namespace
}  // namespace veltrane::service
