// SPDX-License-Identifier: MIT
// The operator's log, teed: every line goes on to the log it wraps (stderr,
// the journal) and into a bounded ring the HTTP side reads, for the page's
// last lines and the event stream. The ring never grows past kLines: a
// reader that falls behind finds the oldest lines gone, never a queue. Each
// line keeps the wall-clock time it was written, which the page shows: a
// technician matches it with what happened on stage.
//
// Threads. Write() is called on the runtime thread (EventLog's contract) and,
// for the HTTP side's own lines (a login, a change), on its threads: the
// wrapped log must take lines from any thread, as StderrLog does (one
// fwrite per line, which stdio locks). Since() and last() on any thread.
// The ring is guarded by one mutex; the wrapped log is called outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/event_log.h"

namespace veltrane::web {

struct LogLine {
  std::uint64_t seq = 0;  // from 1, one more for each line written
  std::chrono::system_clock::time_point time;
  runtime::LogPriority priority = runtime::LogPriority::kInfo;
  std::string text;
};

// "2026-12-18T06:52:01.123Z": RFC 3339, UTC, milliseconds.
std::string Rfc3339Utc(std::chrono::system_clock::time_point time);

// {"seq":1,"time":"…","priority":"info","text":"…"}: a line in the API.
std::string LogLineJson(const LogLine& line);
// {"lines":[…]}, oldest first.
std::string LogJson(const std::vector<LogLine>& lines);

class LogRing final : public runtime::EventLog {
 public:
  static constexpr std::size_t kLines = 200;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit LogRing(
      runtime::EventLog& next, WallClock now = [] { return std::chrono::system_clock::now(); })
      : next_(next), now_(std::move(now)) {}

  void Write(runtime::LogPriority priority, const std::string& text) override {
    next_.Write(priority, text);
    const auto time = now_();
    const std::lock_guard lock(mutex_);
    lines_.push_back(LogLine{++last_, time, priority, text});
    if (lines_.size() > kLines) lines_.pop_front();
  }

  // The lines numbered above `after` that the ring still holds, oldest first.
  std::vector<LogLine> Since(std::uint64_t after) const {
    const std::lock_guard lock(mutex_);
    std::vector<LogLine> out;
    for (const auto& line : lines_) {
      if (line.seq > after) out.push_back(line);
    }
    return out;
  }
  std::uint64_t last() const {
    const std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  runtime::EventLog& next_;
  WallClock now_;
  mutable std::mutex mutex_;
  std::deque<LogLine> lines_;
  std::uint64_t last_ = 0;
};

}  // namespace veltrane::web
