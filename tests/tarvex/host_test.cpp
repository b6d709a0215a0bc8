// SPDX-License-Identifier: MIT
// A separate program that loads libtarvex.so (tools/tarvexhost), configured
// through the environment and driven by tarvexctl over the control socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/netns.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
    char dir_template[] = "/tmp/tarvex-host-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir = dir_template;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  // Waits (bounded: 10 s) until the program's output holds `text`; returns
  // the output as last read.
  std::string WaitForOutput(const std::string& text) {
    std::string out;
    for (int i = 0; i < 1000; ++i) {
      out = ReadFile(dir + "/out");
      if (out.find(text) != std::string::npos) break;
      usleep(10000);
    }
    return out;
  }

  // Starts tarvexhost with `env` (NAME=value words) and its output in dir/out.
  pid_t Start(const std::string& env, const std::string& args) {
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string command = "exec env -u TARVEX_CONTROL_SOCKET -u TARVEX_VIRTUAL_DEVICES " +
                                  env + " " TARVEXHOST_PATH " " + args + " >" + dir + "/out 2>&1";
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir;
};

TEST_F(HostTest, DevicesFromTheEnvironmentAreLinkedWithoutAnInterfaceChange) {
  const pid_t host = Start("TARVEX_VIRTUAL_DEVICES=2", "6 1");
  EXPECT_EQ(Wait(host), 0);
  const std::string out = ReadFile(dir + "/out");
  EXPECT_THAT(out, HasSubstr("linked VTX0000000000001 in mode 6\n"
                             "linked VTX0000000000002 in mode 6\n"));
  // The library's own clock carried the ramp round the loopback cables.
  EXPECT_THAT(out, HasSubstr("input change, block 0: channels 1-4 = 1 2 3 4\n"));
  EXPECT_THAT(out, HasSubstr("done\n"));
  // Devices present at load time were not plugged in during the run.
  EXPECT_THAT(out, Not(HasSubstr("interface change")));
}

TEST_F(HostTest, MalformedSerialsAreReportedAndLeftOut) {
  const pid_t host = Start("TARVEX_VIRTUAL_DEVICES='BAD,ABCDEFGHIJKLMNOP'", "0 1");
  EXPECT_EQ(Wait(host), 0);
  const std::string out = ReadFile(dir + "/out");
  EXPECT_THAT(out, HasSubstr("tarvex: TARVEX_VIRTUAL_DEVICES: \"BAD\" is not a serial"));
  EXPECT_THAT(out, HasSubstr("linked ABCDEFGHIJKLMNOP in mode 0\n"));
}

TEST_F(HostTest, TarvexctlDrivesTheProgramsDevices) {
  const std::string socket = dir + "/control";
  const pid_t host = Start("TARVEX_VIRTUAL_DEVICES=1 TARVEX_CONTROL_SOCKET=" + socket, "4 60");
  struct stat st;
  for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; ++i) usleep(10000);
  ASSERT_EQ(stat(socket.c_str(), &st), 0) << ReadFile(dir + "/out");

  const std::string ctl = TARVEXCTL_PATH " -s " + socket + " ";
  EXPECT_EQ(std::system((ctl + "set-input VTX0000000000001 65 200 >/dev/null").c_str()), 0);
  EXPECT_EQ(std::system((ctl + "plug VTXSECOND0000002 >/dev/null").c_str()), 0);
  // Both reach the program on their own paths: the plug at its next dispatch,
  // the input only once the library's frame clock has refreshed the device's
  // lines (up to a frame period later, longer on a busy machine). So neither
  // is awaited through the other; the program is stopped once both showed.
  WaitForOutput("linked VTXSECOND0000002");
  WaitForOutput("input change, block 1");
  EXPECT_EQ(std::system((ctl + "get-mode VTXSECOND0000002 | grep -qx 4").c_str()), 0);
  kill(host, SIGTERM);
  EXPECT_EQ(Wait(host), 0);

  const std::string out = ReadFile(dir + "/out");
  EXPECT_THAT(out, HasSubstr("input change, block 1"));  // channel 65
  EXPECT_THAT(out, HasSubstr("interface change\nlinked VTXSECOND0000002 in mode 4\n"));
  EXPECT_THAT(out, HasSubstr("done\n"));
  // The library removed its socket when it unloaded.
  EXPECT_NE(stat(socket.c_str(), &st), 0);
}

}  // namespace
