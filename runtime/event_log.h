// SPDX-License-Identifier: MIT
// The operator's log: one line per event that matters (start-up, remote
// programming, devices coming and going, ports released and bound, merges,
// the settings saved or not), never one per datagram. The programs write it
// to stderr, where a service manager's journal takes it.
//
// Called on the runtime thread only.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::runtime {

class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Line(const std::string& text) = 0;
};

// "program: text" on stderr, one write per line.
class StderrLog final : public EventLog {
 public:
  explicit StderrLog(std::string program) : program_(std::move(program)) {}
  void Line(const std::string& text) override {
    const std::string line = program_ + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::string program_;
};

// Keeps the lines: for tests.
class KeptLog final : public EventLog {
 public:
  void Line(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

}  // namespace veltrane::runtime
