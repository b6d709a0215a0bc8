// The real veltrane program with an emulated "DMX USB Pro" widget on a
// pseudo-terminal: started in a network namespace of its own under Xvfb,
// with a veltrane.ini that binds port 1 to the widget in mode 6, driven by
// Art-Net from a controller in a second namespace. ArtDmx reaches the widget's
// DMX output, DMX at its input reaches the network, and unplugging the widget
// releases the port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/tarvex/usbpro/emulator_process.h"

namespace {

using namespace std::chrono_literals;
using usbpro_testing::EmulatorProcess;
using usbpro_testing::TempDir;
using usbpro_testing::WaitUntil;

constexpr char kNodeIp[] = "2.173.104.22";  // primary network of the MAC below, OemCode 0x0410
constexpr char kNodeMac[] = "02:00:00:9d:68:16";

// A child process started by `sh -c`, ended by the guard if still running.
class Child {
 public:
  explicit Child(const std::string& command) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int ControllerSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(6454);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void SendTo(int fd, const std::vector<std::uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(6454);
  ::inet_pton(AF_INET, kNodeIp, &to.sin_addr);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<std::uint8_t> Receive(int fd) {
  std::vector<std::uint8_t> buf(1500);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

bool IsOpCode(const std::vector<std::uint8_t>& d, std::uint8_t lo, std::uint8_t hi) {
  return d.size() >= 10 && std::equal(d.begin(), d.begin() + 8, "Art-Net\0") && d[8] == lo &&
         d[9] == hi;
}

const std::vector<std::uint8_t> kArtPoll = {'A',  'r', 't', '-',  'N',
                                            'e',  't', 0,   0x00, 0x20,  // OpCode ArtPoll
                                            0,    14,                    // ProtVer
                                            0x00, 0x00};                 // TalkToMe, Priority

// ArtDmx for universe 3 of sub-net 0: 11, 22, 33, zeros, channel 512 at 200.
std::vector<std::uint8_t> ArtDmxUniverse3() {
  std::vector<std::uint8_t> p = {'A',  'r',  't', '-',  'N',
                                 'e',  't',  0,   0x00, 0x50,  // OpCode ArtDmx
                                 0,    14,                     // ProtVer
                                 1,                            // Sequence
                                 0,                            // Physical
                                 0x03, 0x00,                   // SubUni, Net
                                 0x02, 0x00};                  // Length 512, high byte first
  p.resize(18 + 512, 0);
  p[18] = 11;
  p[19] = 22;
  p[20] = 33;
  p[18 + 511] = 200;
  return p;
}

// Port 1's GoodOutput byte of the latest poll reply, or -1.
int PollGoodOutput1(int fd) {
  SendTo(fd, kArtPoll);
  int good = -1;
  for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
    if (IsOpCode(d, 0x00, 0x21) && d.size() == 239) good = d[182];
  }
  return good;
}

TEST(UsbProVeltrane, ArtDmxToTheWidgetAndItsInputToTheNetworkThenUnplugReleasesThePort) {
  std::string why;
  ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
  veltrane::testing::NetNs node;
  veltrane::testing::NetNs controller;
  ASSERT_TRUE(veltrane::testing::MakeVethPair(node, "art0", std::string(kNodeIp) + "/8", controller,
                                              "ctl0", "2.0.0.9/8", kNodeMac));
  TempDir dir;
  const std::string link = dir.path() + "/widget";
  auto widget = std::make_unique<EmulatorProcess>(
      std::vector<std::string>{"--serial", "12345678", "--lines", "split", "--link", link});
  ASSERT_FALSE(widget->pty().empty());
  std::ofstream(dir.path() + "/veltrane.ini") << "[ArtNet Control]\n"
                                                 "NICIndex=0\n"
                                                 "NetworkIndex=0\n"
                                                 "[Port Control]\n"
                                                 "Uni1OutIndex=3\n"
                                                 "Uni1InIndex=5\n"
                                                 "If1SelIndex=1\n"
                                                 "If1ModeIndex=6\n";

  Child xvfb("exec " + node.Prefix() + " Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>" +
             dir.path() + "/display 2>/dev/null");
  ASSERT_TRUE(WaitUntil([&] { return !ReadAll(dir.path() + "/display").empty(); }, {}, 30s))
      << "Xvfb did not start";
  std::string display = ReadAll(dir.path() + "/display");
  display = ":" + display.substr(0, display.find('\n'));
  const std::string log = dir.path() + "/veltrane.log";
  Child veltrane("cd " + dir.path() + " && exec " + node.Prefix() + " env DISPLAY=" + display +
                 " QT_QPA_PLATFORM=xcb TARVEX_VIRTUAL_DEVICES= TARVEX_USB_DISCOVERY=0"
                 " TARVEX_SERIAL_DEVICES=" +
                 link + "@split " VELTRANE_EXE " 2>" + log);

  int fd = -1;
  {
    veltrane::testing::InNetNs in(controller);
    fd = ControllerSocket();
  }
  ASSERT_GE(fd, 0);

  // Loaded with port 1 bound to the widget: computer data goes to its output.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int good = PollGoodOutput1(fd);
        return good >= 0 && (good & 0x80) != 0;
      },
      {}, 20s))
      << ReadAll(log);

  // ArtDmx from the controller reaches the widget's DMX output.
  std::string out;
  EXPECT_TRUE(WaitUntil(
      [&] {
        SendTo(fd, ArtDmxUniverse3());
        out = widget->Command("out");
        return out.find(" 0 512 0b1621") != std::string::npos && out.ends_with("c8");
      },
      {}, 10s))
      << out;

  // DMX at the widget's input goes to the network as ArtDmx of universe 5.
  ASSERT_EQ(widget->Command("in 2a2b2c"), "ok");
  std::vector<std::uint8_t> input;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (auto d = Receive(fd); !d.empty(); d = Receive(fd)) {
          if (IsOpCode(d, 0x00, 0x50) && d.size() == 530 && d[14] == 0x05 && d[18] == 0x2A) {
            input = d;
            return true;
          }
        }
        return false;
      },
      {}, 10s));
  if (!input.empty()) {
    EXPECT_EQ(input[19], 0x2B);
    EXPECT_EQ(input[20], 0x2C);
    EXPECT_EQ(input[21], 0x00);
  }

  // Unplugged: the port lets go of it and no longer reports output.
  widget->Terminate();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int good = PollGoodOutput1(fd);
        return good >= 0 && (good & 0x80) == 0;
      },
      {}, 10s))
      << ReadAll(log);
  ::close(fd);
}

}  // namespace
