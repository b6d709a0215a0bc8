// SPDX-License-Identifier: MIT
#include "tests/soak/gateway_under_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Starts a program in its own network namespace and drives it from outside over UDP, a control
// socket and an X display. GatewayUnderTest needs Prepare before Start: Prepare makes the veth
// pair, the files and the X server whose display Start passes on. Process owns one forked child,
// and both the program and Xvfb run through it. Controller binds its sockets to addresses that
// Prepare adds, so it comes after Prepare. Waiting for outside events is mostly polling through
// Eventually, and the readers at the end take counters and memory from /proc.
extern char** environ;

namespace veltrane::soak {

using namespace std::chrono_literals;

// Calls ready() before looking at the clock, so even a zero limit gets one try. The limit can be
// overrun by one step: with 100 ms and a step of 30 ms an instant ready() runs at 0, 30, 60, 90
// and 120 ms. A step of 0 suits a ready() that blocks by itself.
bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& ready,
                std::chrono::milliseconds step) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

// --- Process -------------------------------------------------------------------

namespace {

// Opens `path` as descriptor `target` of a child about to exec.
void OpenAs(const std::string& path, int flags, int target) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  // _exit, since exit would run the atexit handlers and flush the stdio buffers copied from the
  // test.
  if (fd < 0) ::_exit(126);
  if (::dup2(fd, target) < 0) ::_exit(126);  // dup2 clears close-on-exec on the copy
  ::close(fd);
}

}  // namespace

// Construction only shows whether the fork worked. A child that fails before execve ends with a
// code for the step, which WaitExit returns: 123 chdir, 124 namespace, 125 parent gone, 126 a
// descriptor, 127 execve.
Process::Process(const testing::NetNs& ns, const std::string& dir,
                 const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, const std::string& log,
                 const std::string& fd3) {
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls (the test may have other threads).
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    // Split at the first '=' only: "A=b=c" is the name A with the value "b=c".
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The caller's values replace inherited ones, and the map keeps each name once.
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : all) env_strings.push_back(k + "=" + v);
  // The pointers refer into env_strings, so that vector must be complete first: growing it could
  // move the strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string ns_path = ns.path();
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  // The parent leaves here, and so does a failed fork, with pid_ at -1.
  if (pid_ != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl. One that died between fork and
  // prctl shows up as a changed parent pid.
  if (::getppid() != parent) ::_exit(125);
  const int nsfd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(124);
  // Comes before the descriptors are opened, so a relative log or fd3 path is taken from dir.
  if (::chdir(dir.c_str()) != 0) ::_exit(123);
  OpenAs("/dev/null", O_RDONLY, 0);
  // Appending keeps the output of an earlier run when Start is called again with the same log.
  // Stderr is then a copy of this descriptor, so both streams land in one file.
  OpenAs(log, O_WRONLY | O_CREAT | O_APPEND, 1);
  if (::dup2(1, 2) < 0) ::_exit(126);
  if (!fd3.empty()) OpenAs(fd3, O_WRONLY | O_CREAT | O_TRUNC, 3);
  ::execve(argp[0], argp.data(), envp.data());
  ::_exit(127);
}

Process::~Process() {
  // A reaped pid may already belong to another process, so it must not be signalled. Waiting after
  // the kill leaves no zombie and means the child is gone when the destructor returns.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Also reaps: the first call after the child's end stores its status, and later calls answer from
// reaped_.
bool Process::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    // Death by a signal is reported as in a shell: SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Returns -1 if the child is still running at the limit; it is not killed here.
int Process::WaitExit(std::chrono::milliseconds limit) {
  Eventually(
      limit, [&] { return !Running(); }, 5ms);
  return reaped_ ? status_ : -1;
}

// --- XServer -------------------------------------------------------------------

XServer::XServer(const testing::NetNs& ns, const TempDir& dir) {
  const std::string log = dir.File("xvfb.log");
  // "-displayfd 3" belongs with the last argument, which opens the file "display" as the child's
  // descriptor 3.
  process_ = std::make_unique<Process>(
      ns, dir.path(),
      std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(number_.number()),
                               "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten",
                               "tcp", "-nolisten", "unix"},
      std::map<std::string, std::string>{}, log, dir.File("display"));
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  // The newline marks a complete number; without that check a partial write of "99" could be read
  // as 9.
  Eventually(10s, [&] {
    number = veltrane::testing::ReadAll(dir.File("display"));
    return !number.empty() && number.back() == '\n';
  });
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // display_ stays empty if no number came in time, which Prepare reports as a failed start.
  if (!number.empty()) display_ = ":" + number;
}

// --- DeviceControl ---------------------------------------------------------------

DeviceControl::~DeviceControl() {
  if (fd_ >= 0) ::close(fd_);
}

bool DeviceControl::Connect(std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating zero must both fit into sun_path.
  if (path_.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  return Eventually(limit, [&] {
    // Each try takes a new socket, as one whose connect failed cannot be relied on for another.
    // Calling Connect again also drops the earlier connection.
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return true;
    }
    ::close(fd_);
    fd_ = -1;
    return false;
  });
}

// Expects one reply line per request and returns them in the order of `lines`. 600 lines go out as
// batches of 256, 256 and 88, each answered before the next is sent.
std::vector<std::string> DeviceControl::AskAll(const std::vector<std::string>& lines) {
  // The server drops a client that does not read its replies, so at most
  // this many lines are in flight.
  constexpr std::size_t kInFlight = 256;
  std::vector<std::string> replies;
  replies.reserve(lines.size());
  for (std::size_t start = 0; start < lines.size(); start += kInFlight) {
    const std::size_t end = std::min(lines.size(), start + kInFlight);
    std::string out;
    for (std::size_t i = start; i < end; ++i) out += lines[i] + "\n";
    std::size_t done = 0;
    while (fd_ >= 0 && done < out.size()) {
      // send may take only part of the batch, so `done` marks where to go on. MSG_NOSIGNAL turns a
      // closed connection into an error instead of a SIGPIPE that would end the test.
      const ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    for (std::size_t i = start; i < end; ++i) {
      for (;;) {
        // One recv can bring several replies or part of one; what follows the newline stays in
        // pending_ for the next line or call.
        const auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
          replies.push_back(pending_.substr(0, nl));
          pending_.erase(0, nl + 1);
          break;
        }
        pollfd p{fd_, POLLIN, 0};
        char buf[4096];
        const ssize_t n =
            (fd_ >= 0 && ::poll(&p, 1, 10000) == 1) ? ::recv(fd_, buf, sizeof buf, 0) : -1;
        // Ten seconds of silence, a closed connection and an error each give this request an empty
        // reply, so replies still match lines by index.
        if (n <= 0) {
          replies.push_back("");
          break;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  return replies;
}

// A reply "ok 50 200 7" gives {50, 200, 7}. A reply that does not begin with "ok", the empty one
// included, gives an empty vector.
std::vector<int> DeviceControl::Output(const std::string& serial, int first, int count) {
  const std::string reply =
      Ask("get-output " + serial + " " + std::to_string(first) + " " + std::to_string(count));
  std::vector<int> levels;
  if (reply.rfind("ok", 0) != 0) return levels;
  std::istringstream words(reply.substr(2));
  for (int v; words >> v;) levels.push_back(v);
  return levels;
}

// --- Controller ------------------------------------------------------------------

namespace {

sockaddr_in Address(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

int BoundUdp(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // 4 << 20 is 4194304 bytes. The FORCE options may exceed the system's buffer limits, for which
  // they need CAP_NET_ADMIN.
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  const sockaddr_in sa = Address(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Controller::Controller(const testing::NetNs& ns, const std::vector<std::string>& source_ips) {
  // A socket stays in the network namespace it was created in, so these remain usable from the
  // test's own.
  testing::InNetNs in(ns);
  // Bound to the wildcard address because a socket bound to one unicast address would not receive
  // broadcast replies.
  rx_ = BoundUdp("0.0.0.0", 6454);
  ok_ = rx_ >= 0;
  for (const auto& ip : source_ips) {
    // A failed socket is kept as -1, so that an index into tx_ still matches source_ips.
    tx_.push_back(BoundUdp(ip.c_str(), 0));
    ok_ = ok_ && tx_.back() >= 0;
  }
}

Controller::~Controller() {
  if (rx_ >= 0) ::close(rx_);
  for (int fd : tx_) {
    if (fd >= 0) ::close(fd);
  }
}

void Controller::Send(std::size_t source, const Bytes& datagram, const char* to) {
  const sockaddr_in sa = Address(to, 6454);
  ::sendto(tx_.at(source), datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

std::optional<Bytes> Controller::Receive(std::chrono::milliseconds limit) {
  pollfd p{rx_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  Bytes buf(2048);
  // poll can report a datagram that recv then discards for a bad checksum; MSG_DONTWAIT keeps that
  // from blocking.
  const ssize_t n = ::recv(rx_, buf.data(), buf.size(), MSG_DONTWAIT);
  // An empty datagram has n == 0 and is returned as empty Bytes, distinct from nullopt.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

void Controller::Drain() {
  std::uint8_t buf[2048];
  // An empty datagram returns 0 and must not end the loop; only an error, normally an empty queue,
  // does.
  while (::recv(rx_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

// Sends a fresh poll from source 0 for each window of 200 ms, so a lost poll or reply costs one
// window. Replies already queued count too; call Drain first if they must not.
std::optional<Bytes> Controller::PollUntil(std::chrono::milliseconds limit,
                                           const std::function<bool(const Bytes&)>& accept) {
  std::optional<Bytes> found;
  Eventually(
      limit,
      [&] {
        Send(0, ArtPoll(0x00));
        const auto end = Clock::now() + 200ms;
        while (Clock::now() < end) {
          auto d =
              Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
          if (!d) break;
          // IsPollReply comes first and guarantees 239 bytes, so `accept` may index the fields
          // without checking the size.
          if (IsPollReply(*d) && accept(*d)) {
            found = std::move(d);
            return true;
          }
        }
        return false;
      },
      0ms);
  return found;
}

// --- GatewayUnderTest --------------------------------------------------------------

GatewayUnderTest::GatewayUnderTest(GatewaySetup setup) : setup_(std::move(setup)) {
  if (setup_.program.empty()) setup_.program = VELTRANE_EXE;
}

GatewayUnderTest::~GatewayUnderTest() {
  process_.reset();  // before the X server and the namespaces go
  // The client goes before the server it is connected to.
  x11_.reset();
  x_.reset();
}

bool GatewayUnderTest::Prepare(std::string* why) {
  if (!testing::MakeVethPair(node_, "art0", std::string(kNodeIp) + "/8", controller_, "ctl0",
                             setup_.controller_cidrs.at(0), kNodeMac)) {
    *why = "could not make the veth pair";
    return false;
  }
  for (std::size_t i = 1; i < setup_.controller_cidrs.size(); ++i) {
    if (controller_.Run("ip addr add " + setup_.controller_cidrs[i] + " brd + dev ctl0") != 0) {
      *why = "could not add " + setup_.controller_cidrs[i];
      return false;
    }
  }
  if (!setup_.ini.empty()) veltrane::testing::WriteAll(ini_path(), setup_.ini);
  // Under the sanitizer builds: the desktop libraries Qt loads keep caches
  // until the process ends, which are not the program's leaks; Qt is not
  // built for ThreadSanitizer (nor is GLib, whose event loop it uses), so
  // their own threads' hand-overs look racy.
  veltrane::testing::WriteAll(dir_.File("lsan.supp"), "leak:libdbus-1.so\nleak:libfontconfig.so\n");
  veltrane::testing::WriteAll(dir_.File("tsan.supp"),
                             "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libQt6Widgets.so\n"
                             "race:libQt6XcbQpa.so\nrace:libglib-2.0.so\n");
  if (setup_.x11) {
    x_ = std::make_unique<XServer>(node_, dir_);
    if (x_->display().empty()) {
      *why = "Xvfb did not start: " + veltrane::testing::ReadAll(dir_.File("xvfb.log"));
      return false;
    }
  }
  return true;
}

bool GatewayUnderTest::Start(std::string* why) {
  std::map<std::string, std::string> env = {
      {"QT_QPA_PLATFORM", setup_.x11 ? "xcb" : "offscreen"},
      {"TARVEX_VIRTUAL_DEVICES", setup_.devices},
      {"TARVEX_CONTROL_SOCKET", socket_path()},
      {"XDG_RUNTIME_DIR", dir_.path()},
      {"LSAN_OPTIONS", "suppressions=" + dir_.File("lsan.supp")},
      {"TSAN_OPTIONS", "suppressions=" + dir_.File("tsan.supp")},
  };
  if (setup_.x11) env["DISPLAY"] = x_->display();
  // Applied last, so a test can override any setting above.
  for (const auto& [k, v] : setup_.extra_env) env[k] = v;
  // Without this the assignment below would start the new program before ending the old one, and
  // the two would compete for the same port and control socket.
  process_.reset();
  process_ = std::make_unique<Process>(node_, work_path(), std::vector<std::string>{setup_.program},
                                       env, dir_.File("program.log"));
  // Only a failed fork is seen here; a program that cannot be executed exits with 127 later.
  if (process_->pid() < 0) {
    *why = "fork failed";
    return false;
  }
  return true;
}

std::string GatewayUnderTest::work_path() const {
  return setup_.work_dir.empty() ? dir_.path() : dir_.File(setup_.work_dir);
}

std::string GatewayUnderTest::SanitizerReports() const {
  const std::string log = Log();
  std::string found;
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "WARNING: ThreadSanitizer"}) {
    // Takes up to 2000 characters from the first match of each marker, so an empty result means
    // that none of the four occurs in the log.
    const auto at = log.find(marker);
    if (at != std::string::npos) found += log.substr(at, 2000) + "\n";
  }
  return found;
}

// Connects on first use, which needs the display that Prepare started, and keeps that client for
// later calls.
X11Client& GatewayUnderTest::x11() {
  if (!x11_) x11_ = std::make_unique<X11Client>(node_, display());
  return *x11_;
}

// The limit covers only the search for the window, which appears some time after Start. The
// program's exit has to be awaited separately with WaitExit.
bool GatewayUnderTest::RequestClose(std::chrono::milliseconds find_limit) {
  std::optional<TopWindow> window;
  Eventually(find_limit, [&] { return (window = x11().MainWindow("Veltrane")).has_value(); });
  return window && x11().RequestClose(window->id);
}

// --- Counters ----------------------------------------------------------------------

UdpCounters ReadUdpCounters(pid_t in_namespace) {
  // /proc/<pid>/net shows the namespace of that process. The counters cover the whole namespace
  // and keep running, so callers compare two readings.
  std::ifstream snmp("/proc/" + std::to_string(in_namespace) + "/net/snmp");
  std::vector<std::string> names;
  UdpCounters c;
  for (std::string line; std::getline(snmp, line);) {
    // The colon keeps "UdpLite:" lines out.
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    if (names.empty()) {
      for (std::string w; words >> w;) names.push_back(w);
      continue;
    }
    // Names and values are paired by position, so every value is read, even those not wanted.
    for (const std::string& name : names) {
      std::uint64_t v = 0;
      words >> v;
      if (name == "InDatagrams") c.in_datagrams = v;
      if (name == "RcvbufErrors") c.rcvbuf_errors = v;
    }
    break;
  }
  return c;
}

std::uint64_t ReadSnmpCounter(pid_t in_namespace, const std::string& group,
                              const std::string& name) {
  // Each group is two lines: the names, then the values.
  std::ifstream snmp("/proc/" + std::to_string(in_namespace) + "/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(snmp, line);) {
    if (line.rfind(group + ": ", 0) != 0) continue;
    std::istringstream words(line.substr(group.size() + 2));
    if (names.empty()) {
      for (std::string w; words >> w;) names.push_back(w);
      continue;
    }
    for (const std::string& n : names) {
      std::uint64_t v = 0;
      words >> v;
      if (n == name) return v;
    }
    break;
  }
  // 0 also stands for a group or name that was not found.
  return 0;
}

Memory ReadMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  for (std::string line; std::getline(status, line);) {
    // stol skips the blanks before the number and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) m.peak_kb = std::stol(line.substr(6));
  }
  return m;
}

std::uint64_t UdpReceiveQueue(pid_t in_namespace, std::uint16_t port) {
  std::ifstream udp("/proc/" + std::to_string(in_namespace) + "/net/udp");
  char local[32];
  // The port is in hexadecimal in this table: 6454 becomes ":1936".
  std::snprintf(local, sizeof local, ":%04X", port);
  for (std::string line; std::getline(udp, line);) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
    std::istringstream words(line);
    std::string sl, local_address, remote, state, queues;
    if (!(words >> sl >> local_address >> remote >> state >> queues)) continue;
    // This also skips the heading, whose second word is "local_address".
    if (local_address.size() < 5 || local_address.substr(local_address.size() - 5) != local) {
      continue;
    }
    const auto colon = queues.find(':');
    if (colon == std::string::npos) continue;
    // The receive queue is the hexadecimal number after the colon: "00000000:00000A80" gives 2688
    // bytes. Only the first socket on the port is read.
    return std::stoull(queues.substr(colon + 1), nullptr, 16);
  }
  // No socket on the port gives 0 just like an empty queue, so a caller should also check that the
  // process is running.
  return 0;
}

}  // namespace veltrane::soak
