// SPDX-License-Identifier: MIT
// What the black-box tests of the real programs share: a child process
// started by `sh -c`, and a controller's UDP socket on port 6454 with the
// few Art-Net datagrams they send.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace veltrane::testing {

// A child process started by `sh -c`, ended (if still running) when the
// guard goes.
class Child {
 public:
  explicit Child(const std::string& command);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits at most `limit` for the process to end; its exit status (128 +
  // signal when killed), or -1.
  int WaitExit(std::chrono::milliseconds limit);
  bool Running();
  // The process `sh -c` became when the command starts with `exec`.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Polls `ready` every 50 ms for at most `limit`.
bool Eventually(std::chrono::milliseconds limit, const std::function<bool()>& ready);

// What `command` (run by the shell) prints, without trailing blanks and line
// feeds.
std::string CommandOutput(const std::string& command);

// An X server for a window program under test: Xvfb, started by the command
// prefix `prefix` (a namespace's), writing its display number into `dir`.
// A display number that no other test's X server has while this lives, held
// by a lock on a file under /tmp that the system drops when the holder ends.
// Xvfb's own choice (-displayfd alone) is made per network namespace, so
// servers in two namespaces took the same number, and then shared the keymap
// file the server compiles under that number (server-N.xkm), which one of
// them may remove while the other still reads it ("XKB: Failed to compile
// keymap"). The numbers start at 200, clear of a desktop's own displays.
class XDisplayNumber {
 public:
  XDisplayNumber();
  ~XDisplayNumber();
  XDisplayNumber(const XDisplayNumber&) = delete;
  XDisplayNumber& operator=(const XDisplayNumber&) = delete;
  // -1 when no number could be reserved.
  int number() const { return number_; }
  // The Xvfb command line's start for this number: "Xvfb :N -displayfd 3"
  // (the server writes N to descriptor 3 once it takes connections).
  std::string XvfbCommand() const;

 private:
  int fd_ = -1;
  int number_ = -1;
};

class XServer {
 public:
  XServer(const std::string& prefix, const std::string& dir);
  // ":N" once the server took a display within `limit`; "" when it did not.
  std::string WaitDisplay(std::chrono::milliseconds limit);

 private:
  XDisplayNumber number_;
  std::string display_file_;
  Child child_;
};

// Writes the leak and race suppressions of the window programs into `dir`
// and returns the environment assignments that name them (for `env`): the
// desktop libraries Qt loads keep caches until the process ends, and Qt,
// xcb and GLib are not built for ThreadSanitizer, so their own threads'
// hand-overs look racy.
std::string SanitizerOptionsForWindows(const std::string& dir);

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// A UDP socket bound to port 6454 of every address of the calling thread's
// namespace, broadcasts allowed, each receive waiting at most `wait`; -1 on
// failure.
int ControllerSocket(std::chrono::milliseconds wait);
void SendTo(int fd, const char* ip, const std::vector<std::uint8_t>& bytes);
// One datagram, or an empty vector when none came in time.
std::vector<std::uint8_t> Receive(int fd);
bool IsOpCode(const std::vector<std::uint8_t>& d, std::uint8_t lo, std::uint8_t hi);

// ArtPoll, TalkToMe 0: replies go to the broadcast address.
extern const std::vector<std::uint8_t> kArtPoll;

// ArtDmx for universe 3 of sub-net 0, 512 channels: 11, 22, 33, then zeros
// up to channel 512, which is 200.
std::vector<std::uint8_t> ArtDmxUniverse3();

}  // namespace veltrane::testing
