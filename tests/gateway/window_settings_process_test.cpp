// SPDX-License-Identifier: MIT
// The real veltrane, black box, on the cases the service also meets: devices
// listed in the other order after a restart, settings values a box cannot
// take, and a device unplugged and plugged back (which the window leaves to
// the user to bind again). Started inside network namespaces under Xvfb;
// its operator's log is its stderr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_files.h"

namespace veltrane::gateway {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using veltrane::testing::ArtDmxUniverse3;
using veltrane::testing::Child;
using veltrane::testing::CommandOutput;
using veltrane::testing::Eventually;
using veltrane::testing::ReadAll;
using veltrane::testing::SendTo;
using veltrane::testing::WriteAll;

// Each test writes a settings file, starts the program on simulated devices, waits for lines in
// its log and ends it with SIGTERM, whose exit status must be 0. The log is both the result under
// test and the only sign of how far the program has come, so a test waits for one line before it
// looks at anything else. SetUp has to come first, because Start builds its command from the
// namespace and the display made there. Two tests also read the settings file after the exit, to
// see what was written back.
constexpr char kNodeIp[] = "2.173.104.22";
constexpr char kNodeMac[] = "00:0A:95:9D:68:16";

class WindowSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
    ASSERT_TRUE(veltrane::testing::MakeVethPair(node_, "art0", std::string(kNodeIp) + "/8",
                                                controller_, "ctl0", "2.0.0.9/8", kNodeMac));
    xvfb_ = std::make_unique<veltrane::testing::XServer>(node_.Prefix(), dir_.path());
    display_ = xvfb_->WaitDisplay(30s);
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
  }
  // veltrane with `devices` (TARVEX_VIRTUAL_DEVICES) and the file `ini`.
  void Start(const std::string& devices, const std::string& ini) {
    WriteAll(ini_, ini);
    // `exec` replaces the shell, so no shell stays in front of the command to take the SIGTERM
    // from Stop. The `2>` empties the log first, so it holds this run only.
    veltrane_ = std::make_unique<Child>("cd " + dir_.path() + " && exec " + node_.Prefix() +
                                        " env DISPLAY=" + display_ +
                                        " QT_QPA_PLATFORM=xcb TARVEX_VIRTUAL_DEVICES=" + devices +
                                        " TARVEX_CONTROL_SOCKET=" + socket_ + " " +
                                        veltrane::testing::SanitizerOptionsForWindows(dir_.path()) +
                                        " " VELTRANE_EXE " --settings " + ini_ + " 2>" + log_);
  }
  // Each poll reads the whole log again, so a line written before the call counts too.
  bool LogSays(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return Eventually(limit, [&] { return ReadAll(log_).find(text) != std::string::npos; });
  }
  // Needs an earlier Start, since veltrane_ is null until then. A signal that cannot be sent gives
  // -1, which fails the callers' check for 0.
  int Stop() {
    if (::kill(veltrane_->pid(), SIGTERM) != 0) return -1;
    return veltrane_->WaitExit(20s);
  }

  veltrane::testing::NetNs node_;
  veltrane::testing::NetNs controller_;
  // Must stay above the paths below, whose initialisers call dir_.File: members are built in the
  // order they are declared.
  veltrane::testing::TempDir dir_;
  std::unique_ptr<veltrane::testing::XServer> xvfb_;
  std::unique_ptr<Child> veltrane_;
  std::string display_;
  std::string ini_ = dir_.File("veltrane.ini");
  std::string log_ = dir_.File("veltrane.log");
  std::string socket_ = dir_.File("tarvex.sock");
  // The path has to equal socket_, which Start passes on as TARVEX_CONTROL_SOCKET.
  std::string ctl_ = std::string(TARVEXCTL_EXE) + " -s " + dir_.File("tarvex.sock");
};

TEST_F(WindowSettings, DevicesInTheOtherOrderStayOnTheirPorts) {
  // Both ports have SelIndex 1 and the device list is reversed, so only the serials can tell which
  // device belongs to which port.
  Start("VTX0000000000002,VTX0000000000001",
        "[Port Control]\nUni1OutIndex=3\nUni2OutIndex=4\n"
        "If1SelIndex=1\nIf1Serial=VTX0000000000001\nIf1ModeIndex=2\n"
        "If2SelIndex=1\nIf2Serial=VTX0000000000002\nIf2ModeIndex=2\n");
  ASSERT_TRUE(LogSays("port 2: device VTX0000000000002 in mode 2")) << ReadAll(log_);
  EXPECT_THAT(ReadAll(log_), ::testing::HasSubstr("port 1: device VTX0000000000001 in mode 2"));
  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller_);
    // A socket keeps the network namespace it was created in, so it still sends from the
    // controller's side after this block.
    fd = veltrane::testing::ControllerSocket(200ms);
  }
  ASSERT_GE(fd, 0);
  // A datagram may be lost, so the frame is sent again on every poll until the device shows it.
  EXPECT_TRUE(Eventually(10s, [&] {
    SendTo(fd, kNodeIp, ArtDmxUniverse3());
    return CommandOutput(ctl_ + " get-output VTX0000000000001 1 3") == "11 22 33";
  }));
  // Port 2 has output index 4, so universe 3 must not reach its device; with the ports swapped, 11
  // 22 33 would turn up here.
  EXPECT_EQ(CommandOutput(ctl_ + " get-output VTX0000000000002 1 3"), "0 0 0");
  ::close(fd);
  EXPECT_EQ(Stop(), 0) << ReadAll(log_);
}

TEST_F(WindowSettings, BadValuesAreToldAndNeverWrittenBack) {
  Start("2",
        "[ArtNet Control]\nNICIndex=99\nSubnetIndex=16\n"
        "[Port Control]\nUni1InIndex=-1\nIf1SelIndex=1\nIf1ModeIndex=42\n");
  // The log is read once after this wait, so the other three complaints must have been written
  // before this one.
  ASSERT_TRUE(LogSays("If1ModeIndex=42 is not one of 0..7")) << ReadAll(log_);
  const std::string log = ReadAll(log_);
  EXPECT_THAT(log, ::testing::HasSubstr("NICIndex=99 is not one of 0..0"));
  EXPECT_THAT(log, ::testing::HasSubstr("SubnetIndex=16 is not one of 0..15"));
  EXPECT_THAT(log, ::testing::HasSubstr("Uni1InIndex=-1 is not one of 0..15"));
  EXPECT_EQ(Stop(), 0) << ReadAll(log_);
  const std::string file = ReadAll(ini_);
  // The search covers the whole file, so no key at all may hold -1.
  EXPECT_EQ(file.find("-1"), std::string::npos) << file;
  EXPECT_THAT(file, ::testing::HasSubstr("NICIndex=0\n"));
}

TEST_F(WindowSettings, ADeviceUnpluggedReleasesItsPortForTheUserToBindAgain) {
  Start("1", "[Port Control]\nIf1Serial=VTX0000000000001\nIf1ModeIndex=2\n");
  ASSERT_TRUE(LogSays("port 1: device VTX0000000000001 in mode 2")) << ReadAll(log_);
  ASSERT_EQ(std::system((ctl_ + " unplug VTX0000000000001").c_str()), 0);
  ASSERT_TRUE(
      LogSays("port 1: released, its device VTX0000000000001 went away; bind it again "
              "in the window"))
      << ReadAll(log_);
  ASSERT_EQ(std::system((ctl_ + " plug VTX0000000000001").c_str()), 0);
  ASSERT_TRUE(LogSays("device VTX0000000000001 plugged in")) << ReadAll(log_);
  // Checked only after the plug-in line has appeared; before it, the absence of a new binding
  // would prove nothing.
  EXPECT_THAT(ReadAll(log_), ::testing::Not(::testing::HasSubstr("bound again")));
  EXPECT_EQ(Stop(), 0) << ReadAll(log_);
  // The choice is kept for the next start, which finds the device again.
  EXPECT_THAT(ReadAll(ini_), ::testing::HasSubstr("If1Serial=VTX0000000000001\n"));
}

}  // namespace
}  // namespace veltrane::gateway
