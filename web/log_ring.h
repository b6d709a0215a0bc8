// SPDX-License-Identifier: MIT
// The operator's log, teed: every line goes on to the log it wraps (stderr,
// the journal) and into a bounded ring the HTTP side reads, for the page's
// last lines and the event stream. The ring never grows past kLines: a
// reader that falls behind finds the oldest lines gone, never a queue.
//
// Threads. Write() is called on the runtime thread (EventLog's contract) and,
// for the HTTP side's own lines (a login, a change), on its threads: the
// wrapped log must take lines from any thread, as StderrLog does (one
// fwrite per line, which stdio locks). Since() and last() on any thread.
// The ring is guarded by one mutex; the wrapped log is called outside it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/event_log.h"

namespace veltrane::web {

class LogRing final : public runtime::EventLog {
 public:
  static constexpr std::size_t kLines = 200;

  explicit LogRing(runtime::EventLog& next) : next_(next) {}

  void Write(runtime::LogPriority priority, const std::string& text) override {
    next_.Write(priority, text);
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(++last_, text);
    if (lines_.size() > kLines) lines_.pop_front();
  }

  // The lines numbered above `after` that the ring still holds, oldest first
  // (numbers start at 1).
  std::vector<std::pair<std::uint64_t, std::string>> Since(std::uint64_t after) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& line : lines_) {
      if (line.first > after) out.push_back(line);
    }
    return out;
  }
  std::uint64_t last() const {
    const std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  runtime::EventLog& next_;
  mutable std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, std::string>> lines_;
  std::uint64_t last_ = 0;
};

}  // namespace veltrane::web
