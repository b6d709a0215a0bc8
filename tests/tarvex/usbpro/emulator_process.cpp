// SPDX-License-Identifier: MIT
#include "tests/tarvex/usbpro/emulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// Runs the emulator as a child process behind two pipes, and supplies the helpers tests need
// around it: hex text, polling, CPU measurement and a temporary directory. The constructor spawns
// the child and waits for its greeting; Command then writes one line and has ReadLine fetch the
// next one. Bytes read past a newline stay in pending_ for the following call. A positive pid_
// marks a child not yet reaped, and Terminate resets it, so later commands return an empty string.
extern char** environ;

namespace usbpro_testing {

// Failures are not thrown: a failed start leaves running() false, and a missing greeting leaves
// pty() empty while running() stays true.
EmulatorProcess::EmulatorProcess(const std::vector<std::string>& args) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps these descriptors out of emulators started later; the dup2 copies made
  // below lose the flag, so this child keeps its stdin and stdout.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  std::vector<std::string> argv_s{DMXPRO_EMU_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change until the spawn is done.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, DMXPRO_EMU_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  // The pipe ends are stored before this check so that the destructor closes them after a failed
  // spawn too.
  if (rc != 0) return;
  pid_ = pid;
  std::string line;
  if (ReadLine(&line, std::chrono::seconds(10)) && line.rfind("pty ", 0) == 0) {
    pty_ = line.substr(4);
  }
}

EmulatorProcess::~EmulatorProcess() {
  Terminate();
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
}

// Looks in pending_ before reading: with "ok\nout" buffered it returns "ok" and keeps "out". An
// unfinished line stays buffered on timeout or end of file.
bool EmulatorProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{from_child_, POLLIN, 0};
    // A timed-out or interrupted poll goes round again, and the deadline, not the poll, ends the
    // wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string EmulatorProcess::Command(const std::string& line) {
  if (pid_ <= 0) return "";
  const std::string l = line + "\n";
  if (::write(to_child_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
  std::string reply;
  return ReadLine(&reply, std::chrono::seconds(5)) ? reply : "";
}

// The result is the raw waitpid status, to be taken apart with WIFEXITED and its relatives, or -1
// without a child.
int EmulatorProcess::Terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A second call, such as the destructor's, must not signal a process id the system may have
  // reused.
  pid_ = -1;
  return status;
}

std::string HexOf(const std::vector<unsigned char>& bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Runs step and done at least once, even with a zero limit, and tests done before the deadline so
// that a last-moment success counts.
bool WaitUntil(const std::function<bool()>& done, const std::function<void()>& step,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (step) step();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

namespace {

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// User and system clock ticks of each thread of this process.
std::map<std::string, long> ThreadTicks() {
  std::map<std::string, long> ticks;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    // A thread may end between the listing and this read; it is then left out.
    if (!std::getline(in, line)) continue;
    // The name (field 2) may hold spaces; the fields after it do not.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Skipping ") " makes the first word field 3, hence the loop's starting number; fields 14 and
    // 15 are the user and system ticks.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks[task.path().filename().string()] = utime + stime;
  }
  return ticks;
}

}  // namespace

QuietCpu MeasureQuietCpu(std::chrono::milliseconds window) {
  const auto threads_before = ThreadTicks();
  const double before = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double used = ProcessCpuSeconds() - before;
  long busiest = 0;
  for (const auto& [tid, ticks] : ThreadTicks()) {
    // A thread born during the window counts from zero; one that ended in it shows only in the
    // process figure.
    const auto was = threads_before.find(tid);
    busiest = std::max(busiest, ticks - (was == threads_before.end() ? 0 : was->second));
  }
  const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // With 100 ticks a second, 50 ticks over one second give 0.5. The process share can exceed 1
  // when several threads run.
  return QuietCpu{used / wall, static_cast<double>(busiest) / tick / wall};
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/usbpro-test-XXXXXX";
  if (const char* d = ::mkdtemp(tmpl)) path_ = d;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace usbpro_testing
