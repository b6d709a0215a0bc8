// What the black-box tests of the real programs share: a child process
// started by `sh -c`, and a controller's UDP socket on port 6454 with the
// few Art-Net datagrams they send.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
