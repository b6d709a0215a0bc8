// SPDX-License-Identifier: MIT
// Runs tools/dmxpro-emu for a test: a widget on a pseudo-terminal, driven
// through the emulator's command lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace usbpro_testing {

class EmulatorProcess {
 public:
  // Starts `DMXPRO_EMU_PATH args...` and waits for its "pty PATH" line.
  explicit EmulatorProcess(const std::vector<std::string>& args = {});
  ~EmulatorProcess();  // Terminate()
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& pty() const { return pty_; }

  // Sends one command line, returns the emulator's one-line answer ("" when
  // it did not answer within a few seconds).
  std::string Command(const std::string& line);

  // SIGTERM, then waits: the widget is unplugged. Returns the exit status.
  int Terminate();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  std::string pty_;
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout);
};

// Hex text of the emulator's "out" line for the given channels.
std::string HexOf(const std::vector<unsigned char>& bytes);

// Calls `step` (may be empty) and checks `done` until it holds or `limit`
// passes. The limit only bounds a hang; nothing depends on how long it took.
bool WaitUntil(const std::function<bool()>& done, const std::function<void()>& step = {},
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// CPU time this process used while the caller slept for `window`, as a share
// of that window: the whole process, and its busiest thread. A thread that
// spins shows as about 1; a worker that only waits shows as about 0.
struct QuietCpu {
  double process = 0;
  double busiest_thread = 0;
};
QuietCpu MeasureQuietCpu(std::chrono::milliseconds window);

// A directory of its own under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace usbpro_testing
