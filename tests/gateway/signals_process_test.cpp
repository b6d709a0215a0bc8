// SPDX-License-Identifier: MIT
// The real programs, black box: the command line without a display, and the
// signals a session's end or a `kill` sends, which must save the user's
// choices as the window's close button does.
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

namespace veltrane::gateway {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using veltrane::testing::Child;
using veltrane::testing::Eventually;
using veltrane::testing::IsOpCode;
using veltrane::testing::kArtPoll;
using veltrane::testing::Receive;
using veltrane::testing::SendTo;

constexpr char kNodeIp[] = "2.173.104.22";
constexpr char kNodeMac[] = "00:0A:95:9D:68:16";

// Output and exit status of a command.
std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string out;
  int status = -1;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = ::pclose(p);
  }
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ProgramCommandLine, HelpAndVersionWorkWithoutADisplay) {
  struct Case {
    const char* exe;
    const char* args;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {VELTRANE_EXE, "--version", 0, "veltrane " VELTRANE_VERSION "\n"},
      {VELTRANE_BASIC_EXE, "--version", 0, "veltrane-basic " VELTRANE_VERSION "\n"},
      {VELTRANE_EXE, "--help", 0, "Usage: veltrane [--settings FILE"},
      {VELTRANE_BASIC_EXE, "--help", 0, "Usage: veltrane-basic [--help]"},
      // veltrane-basic keeps no settings: the option is not one of its own.
      {VELTRANE_BASIC_EXE, "--settings x.ini 2>&1", 2, "veltrane-basic: unknown option --settings"},
      {VELTRANE_EXE, "--settings 2>&1", 2, "veltrane: --settings needs a file name"},
      // An option no one knows is a usage error, never a window.
      {VELTRANE_EXE, "-V 2>&1", 2, "veltrane: unknown option -V"},
      {VELTRANE_BASIC_EXE, "-platform offscreen --bogus 2>&1", 2,
       "veltrane-basic: unknown option --bogus"},
      {IFPROBE_EXE, "--bogus 2>&1", 2, "ifprobe: unknown option --bogus"},
      // The tools answer without a socket or a device.
      {TARVEXCTL_EXE, "--version", 0, "tarvexctl " VELTRANE_VERSION "\n"},
      {DMXPRO_EMU_EXE, "--help", 0, "usage: dmxpro-emu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + " " + c.args);
    const auto [out, status] = RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "
                                          "-u TARVEX_CONTROL_SOCKET " +
                                          std::string(c.exe) + " " + c.args);
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(out, ::testing::StartsWith(c.output));
  }
}

class Signals : public ::testing::TestWithParam<int> {};

// Each of these signals closes the window as its close button does: the
// settings file is written whole (the keys the file lacked too) and the
// program ends with 0.
TEST_P(Signals, SaveTheSettingsAndExitZero) {
  std::string why;
  ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
  veltrane::testing::NetNs node;
  veltrane::testing::NetNs controller;
  ASSERT_TRUE(veltrane::testing::MakeVethPair(node, "art0", std::string(kNodeIp) + "/8", controller,
                                              "ctl0", "2.0.0.9/8", kNodeMac));
  veltrane::testing::TempDir dir;
  const std::string ini = dir.File("chosen.ini");
  veltrane::testing::WriteAll(ini, "[ArtNet Control]\nSubnetIndex=5\n");
  veltrane::testing::XServer xvfb(node.Prefix(), dir.path());
  const std::string display = xvfb.WaitDisplay(30s);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  Child veltrane("cd " + dir.path() + " && exec " + node.Prefix() + " env DISPLAY=" + display +
                 " QT_QPA_PLATFORM=xcb " +
                 veltrane::testing::SanitizerOptionsForWindows(dir.path()) +
                 " " VELTRANE_EXE " --settings " + ini + " 2>" + dir.File("veltrane.log"));

  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller);
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  // Running with the file loaded: the poll reply carries sub-net 5.
  ASSERT_TRUE(Eventually(20s, [&] {
    SendTo(fd, kNodeIp, kArtPoll);
    for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
      if (IsOpCode(d, 0x00, 0x21) && d.size() == 239 && d[19] == 5) return true;  // SubSwitch
    }
    return false;
  })) << veltrane::testing::ReadAll(dir.File("veltrane.log"));
  ::close(fd);

  ASSERT_EQ(::kill(veltrane.pid(), GetParam()), 0);
  EXPECT_EQ(veltrane.WaitExit(20s), 0) << veltrane::testing::ReadAll(dir.File("veltrane.log"));
  const std::string file = veltrane::testing::ReadAll(ini);
  EXPECT_THAT(file, ::testing::StartsWith("[ArtNet Control]\nSubnetIndex=5\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("NICIndex=0\n"));
  EXPECT_THAT(file, ::testing::EndsWith(
                        "If4ModeIndex=0\nIf1Serial=\nIf2Serial=\nIf3Serial=\nIf4Serial=\n"));
}

INSTANTIATE_TEST_SUITE_P(TermIntHup, Signals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(::sigabbrev_np(param.param));
                         });

}  // namespace
}  // namespace veltrane::gateway
