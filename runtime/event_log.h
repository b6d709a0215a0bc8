// SPDX-License-Identifier: MIT
// The operator's log: one line per event that matters (start-up, remote
// programming, devices coming and going, ports released and bound, merges,
// the settings saved or not), never one per datagram. The programs write it
// to stderr, where a service manager's journal takes it.
//
// Each line has a priority, as syslog counts them: an error (the node cannot
// do what it was asked), a warning (the operator should look), or info.
// Line(text) is info.
//
// Called on the runtime thread only.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::runtime {

enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6 };

class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Write(LogPriority priority, const std::string& text) = 0;
  void Line(const std::string& text) { Write(LogPriority::kInfo, text); }
  void Warning(const std::string& text) { Write(LogPriority::kWarning, text); }
  void Error(const std::string& text) { Write(LogPriority::kError, text); }
};

// Whether stderr is the journal's stream: systemd says so in JOURNAL_STREAM
// ("device:inode" of the stream it connected), which a child that inherited
// the variable but writes elsewhere does not match.
inline bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

// "program: text" on stderr, one write per line; with the priority in front
// ("<4>program: text") when stderr is the journal, which files the line
// under it and strips it.
class StderrLog final : public EventLog {
 public:
  explicit StderrLog(std::string program)
      : program_(std::move(program)), journal_(StderrIsJournal()) {}
  void Write(LogPriority priority, const std::string& text) override {
    std::string line;
    if (journal_) {
      line = "<" + std::to_string(static_cast<int>(priority)) + ">";
    }
    line += program_ + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::string program_;
  bool journal_;
};

// Keeps the lines and their priorities: for tests.
class KeptLog final : public EventLog {
 public:
  void Write(LogPriority priority, const std::string& text) override {
    lines.push_back(text);
    priorities.push_back(priority);
  }
  std::vector<std::string> lines;
  std::vector<LogPriority> priorities;
};

}  // namespace veltrane::runtime
