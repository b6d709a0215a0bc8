// SPDX-License-Identifier: MIT
// The real gateway program, black box, for the soak and fault tests: started
// in a network namespace of its own (its one adapter a veth to a controller
// namespace), with virtual interface devices and their control socket, a
// veltrane.ini in a temporary directory, and either the offscreen platform
// or an Xvfb of its own. The test talks Art-Net from the controller
// namespace and drives the devices over the control socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_files.h"
#include "tests/soak/artnet_packets.h"
#include "tests/soak/x11_client.h"
#include "tests/support/netns.h"
#include "tests/support/program_harness.h"

namespace veltrane::soak {

using Clock = std::chrono::steady_clock;
using veltrane::testing::TempDir;

// The node's adapter: with the default OemCode 0x0410 this MAC gives the
// primary network address 2.173.104.22 (fourth byte 0x9D + 0x10 = 173).
inline constexpr char kNodeIp[] = "2.173.104.22";
inline constexpr char kNodeMac[] = "02:00:00:9d:68:16";

// Polls `ready` every `step` for at most `limit`.
bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& ready,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// A program started directly (no shell) inside a namespace, in a directory,
// with extra environment variables and its output in a file (and, when
// given, descriptor 3 open for writing on `fd3`). It is killed if still
// running when the object goes, and dies with the test.
class Process {
 public:
  Process(const testing::NetNs& ns, const std::string& dir, const std::vector<std::string>& argv,
          const std::map<std::string, std::string>& env, const std::string& log,
          const std::string& fd3 = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Waits at most `limit`; the exit status, 128 + signal, or -1 (still running).
  int WaitExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// Xvfb inside a namespace, listening only on that namespace's abstract socket.
class XServer {
 public:
  XServer(const testing::NetNs& ns, const TempDir& dir);
  // ":N" once the server is ready; empty if it did not start.
  const std::string& display() const { return display_; }

 private:
  testing::XDisplayNumber number_;  // before the server that uses it
  std::unique_ptr<Process> process_;
  std::string display_;
};

// One line per command, one reply line per command (tarvex/README.md).
class DeviceControl {
 public:
  explicit DeviceControl(std::string path) : path_(std::move(path)) {}
  ~DeviceControl();
  bool Connect(std::chrono::milliseconds limit);
  // Sends all lines at once, then reads one reply per line; replies are
  // empty strings where the connection failed.
  std::vector<std::string> AskAll(const std::vector<std::string>& lines);
  std::string Ask(const std::string& line) { return AskAll({line}).front(); }
  // The levels of a device's DMX output line, "ok 11 22 33" as numbers.
  std::vector<int> Output(const std::string& serial, int first, int count);

 private:
  std::string path_;
  int fd_ = -1;
  std::string pending_;
};

// Sockets in the controller namespace: one receiving everything sent to port
// 6454 there (broadcast and unicast), and one sender per source address.
class Controller {
 public:
  Controller(const testing::NetNs& ns, const std::vector<std::string>& source_ips);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  bool ok() const { return ok_; }
  int sender_fd(std::size_t source) const { return tx_.at(source); }
  void Send(std::size_t source, const Bytes& datagram, const char* to = kNodeIp);
  // The next datagram received within `limit`, or nothing.
  std::optional<Bytes> Receive(std::chrono::milliseconds limit);
  // Throws away what has arrived so far.
  void Drain();
  // Sends an ArtPoll (TalkToMe 0) from source 0 until a poll reply for which
  // `accept` holds arrives; that reply, or nothing after `limit`.
  std::optional<Bytes> PollUntil(std::chrono::milliseconds limit,
                                 const std::function<bool(const Bytes&)>& accept);

 private:
  bool ok_ = false;
  int rx_ = -1;
  std::vector<int> tx_;
};

struct GatewaySetup {
  std::string program;        // the executable; VELTRANE_EXE by default
  bool x11 = false;           // Xvfb and the xcb platform, else offscreen
  std::string devices = "4";  // TARVEX_VIRTUAL_DEVICES
  std::string ini;            // veltrane.ini, written when not empty
  // The program's current directory, where it keeps veltrane.ini: this
  // folder of the temporary directory (made by the test), or the temporary
  // directory itself when empty.
  std::string work_dir;
  std::vector<std::string> controller_cidrs = {"2.0.0.9/8"};
  std::map<std::string, std::string> extra_env;
};

class GatewayUnderTest {
 public:
  explicit GatewayUnderTest(GatewaySetup setup);
  ~GatewayUnderTest();

  // Namespaces, veth pair, X server; false with the reason when one failed.
  bool Prepare(std::string* why);
  // Starts the program (Prepare first). Call again after it ended to restart.
  bool Start(std::string* why);

  const testing::NetNs& node() const { return node_; }
  const testing::NetNs& controller_ns() const { return controller_; }
  const TempDir& dir() const { return dir_; }
  std::string work_path() const;
  std::string ini_path() const { return work_path() + "/veltrane.ini"; }
  std::string socket_path() const { return dir_.File("tarvex.sock"); }
  std::string display() const { return x_ ? x_->display() : std::string(); }
  Process& process() { return *process_; }
  std::string Log() const { return veltrane::testing::ReadAll(dir_.File("program.log")); }
  // Sanitizer reports in the program's output, empty when there are none.
  std::string SanitizerReports() const;

  // The program's main window, from a connection of this test's own.
  X11Client& x11();
  // Asks the main window to close; false if there was no window to ask.
  bool RequestClose(std::chrono::milliseconds find_limit = std::chrono::seconds(10));

 private:
  GatewaySetup setup_;
  testing::NetNs node_;
  testing::NetNs controller_;
  TempDir dir_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<X11Client> x11_;
  std::unique_ptr<Process> process_;
};

// UDP counters of a namespace (from /proc/PID/net/snmp of a process in it).
struct UdpCounters {
  std::uint64_t in_datagrams = 0;
  std::uint64_t rcvbuf_errors = 0;
};
UdpCounters ReadUdpCounters(pid_t in_namespace);
// One counter of /proc/PID/net/snmp, e.g. ("Ip", "OutNoRoutes"); 0 if missing.
std::uint64_t ReadSnmpCounter(pid_t in_namespace, const std::string& group,
                              const std::string& name);
// A process's resident set and its peak, in kB (VmRSS, VmHWM of /proc/PID/status).
struct Memory {
  long rss_kb = 0;
  long peak_kb = 0;
};
Memory ReadMemory(pid_t pid);
// Bytes waiting in the receive queue of the namespace's socket bound to
// `port` (from /proc/PID/net/udp), or 0 when there is none.
std::uint64_t UdpReceiveQueue(pid_t in_namespace, std::uint16_t port);

}  // namespace veltrane::soak
