// SPDX-License-Identifier: MIT
#include "tests/support/program_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane::testing {

using Clock = std::chrono::steady_clock;

// Runs the command through a shell, whose PID is the one that signals and waits use. A command
// that begins with "exec" replaces that shell, so signals then reach the program itself. If the
// shell cannot be started, the child ends with 127, the shell's own code for a command not found.
Child::Child(const std::string& command) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Polls every 20 ms and returns the exit code, or 128 plus the signal number: a child ended by
// SIGKILL (9) gives 137. A result of -1 means the limit passed and the child has not been
// collected.
int Child::WaitExit(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The PID is free for reuse once it has been collected, so the destructor must not signal it
      // any more.
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool Child::Running() {
  int status = 0;
  return !exited_ && ::waitpid(pid_, &status, WNOHANG) == 0;
}

// The condition runs in the caller's thread and is not interrupted, so a slow one can overrun the
// limit. With a limit of zero it is not called at all.
bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string CommandOutput(const std::string& command) {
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

XDisplayNumber::XDisplayNumber() {
  const char* dir = "/tmp/veltrane-test-displays";
  // Shared by every user's tests, as /tmp is.
  if (::mkdir(dir, 01777) == 0) ::chmod(dir, 01777);
  // Spread over the range by process, so that tests started together seldom
  // try the same numbers first.
  constexpr int kFirst = 200;
  constexpr int kCount = 2000;
  const int start = static_cast<int>(::getpid() % kCount);
  for (int i = 0; i < kCount; ++i) {
    // The numbers run from 200 to 2199 and wrap around: PID 4321 gives start 321 and tries 521
    // first, while start 1999 tries 2199 and then 200.
    const int n = kFirst + (start + i) % kCount;
    const std::string path = std::string(dir) + "/" + std::to_string(n) + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    // The lock, not the file's existence, marks a number as taken. The kernel drops it when the
    // holder ends, even by a crash, so files left behind block nothing. LOCK_NB moves on to the
    // next number instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      number_ = n;
      return;
    }
    ::close(fd);
  }
}

XDisplayNumber::~XDisplayNumber() {
  // Closing releases the lock, and the file stays. If it were removed, one process could hold a
  // lock on the old file and another on a new one of the same name.
  if (fd_ >= 0) ::close(fd_);
}

std::string XDisplayNumber::XvfbCommand() const {
  // The server writes its display number to descriptor 3 once it is ready, so whoever runs this
  // command has to open that descriptor, as XServer does.
  return "Xvfb :" + std::to_string(number_) + " -displayfd 3";
}

// The command is built from number_ and display_file_, so both have to be declared before child_
// in the class. The `exec` lets the child's SIGTERM reach what it starts rather than a shell in
// between.
XServer::XServer(const std::string& prefix, const std::string& dir)
    : display_file_(dir + "/display"),
      child_("exec " + prefix + " " + number_.XvfbCommand() +
             " -screen 0 1024x768x24 -nolisten tcp -nolisten unix 3>" + display_file_ +
             " 2>/dev/null") {}

std::string XServer::WaitDisplay(std::chrono::milliseconds limit) {
  if (!Eventually(limit, [&] { return !ReadFile(display_file_).empty(); })) return {};
  const std::string number = ReadFile(display_file_);
  // Cuts the line end, so "521\n" in the file gives ":521", ready for use as DISPLAY.
  return ":" + number.substr(0, number.find('\n'));
}

std::string SanitizerOptionsForWindows(const std::string& dir) {
  const std::string lsan = dir + "/lsan.supp";
  const std::string tsan = dir + "/tsan.supp";
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // program can be started with the returned options.
  std::ofstream(lsan) << "leak:libdbus-1.so\nleak:libfontconfig.so\n";
  std::ofstream(tsan) << "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libQt6Widgets.so\n"
                         "race:libQt6XcbQpa.so\nrace:libxcb.so\nrace:libglib-2.0.so\n";
  return "LSAN_OPTIONS=suppressions=" + lsan + " TSAN_OPTIONS=suppressions=" + tsan;
}

// A missing file reads as empty, which WaitDisplay relies on while the server has not written its
// number yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens in the calling thread's current network namespace, so an InNetNs guard around the call
// decides where it listens. The port is fixed and not shared: a second such socket in the same
// namespace fails to bind and gives -1.
int ControllerSocket(std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(6454);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  // 1500 ms becomes 1 s and 500000 µs. A wait of zero would mean no timeout at all, so Receive
  // could then block forever.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void SendTo(int fd, const char* ip, const std::vector<std::uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(6454);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// An empty result stands for a timeout, an error or an empty datagram alike. Anything beyond 1500
// bytes is cut off.
std::vector<std::uint8_t> Receive(int fd) {
  std::vector<std::uint8_t> buf(1500);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

bool IsOpCode(const std::vector<std::uint8_t>& d, std::uint8_t lo, std::uint8_t hi) {
  // The size is tested first, because the name takes 8 bytes and the code 2 more. The code travels
  // low byte first, so kArtPoll matches lo 0x00 and hi 0x20, which is 0x2000.
  return d.size() >= 10 && std::equal(d.begin(), d.begin() + 8, "Art-Net\0") && d[8] == lo &&
         d[9] == hi;
}

const std::vector<std::uint8_t> kArtPoll = {'A',  'r', 't', '-',  'N',
                                            'e',  't', 0,   0x00, 0x20,  // OpCode ArtPoll
                                            0,    14,                    // ProtVer
                                            0x00, 0x00};                 // TalkToMe, Priority

std::vector<std::uint8_t> ArtDmxUniverse3() {
  std::vector<std::uint8_t> p = {'A',  'r',  't', '-',  'N',
                                 'e',  't',  0,   0x00, 0x50,  // OpCode ArtDmx
                                 0,    14,                     // ProtVer
                                 1,                            // Sequence
                                 0,                            // Physical
                                 0x03, 0x00,                   // SubUni, Net
                                 0x02, 0x00};                  // Length 512, high byte first
  // The header is 18 bytes long, so channel n lies at p[17 + n] and the packet is 530 bytes in
  // all. Different values in the first three channels and the last one reveal data that is shifted
  // or cut short.
  p.resize(18 + 512, 0);
  p[18] = 11;
  p[19] = 22;
  p[20] = 33;
  p[18 + 511] = 200;
  return p;
}

}  // namespace veltrane::testing
