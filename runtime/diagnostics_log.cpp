// SPDX-License-Identifier: MIT
#include "runtime/diagnostics_log.h"

#include <algorithm>

#include "artnet/wire.h"

namespace veltrane::runtime {
namespace {

// Hands each line to the wrapped log, then to the node as a diagnostic if that priority is wanted
// and the bucket of saved time can pay for it.
constexpr Clock::time_point::duration kFullBucket = std::chrono::seconds(1);
constexpr Clock::time_point::duration kLineCost = kFullBucket / DiagnosticsLog::kLinesPerSecond;

}  // namespace

std::uint8_t DiagnosticsLog::DiagPriority(LogPriority priority) {
  switch (priority) {
    case LogPriority::kError:
      return artnet::kDpHigh;
    case LogPriority::kWarning:
      return artnet::kDpMed;
    case LogPriority::kInfo:
      break;
  }
  return artnet::kDpLow;
}

void DiagnosticsLog::Write(LogPriority priority, const std::string& text) {
  if (next_ != nullptr) next_->Write(priority, text);
  const std::uint8_t diag = DiagPriority(priority);
  if (!node_.WantsDiagnostic(diag)) return;
  const Clock::time_point now = clock_.Now();
  // A line costs 100 ms: with the bucket empty, one 50 ms later is dropped but keeps its 50 ms, so
  // one 50 ms after that goes out.
  if (started_) saved_ = std::min(kFullBucket, saved_ + (now - last_));
  started_ = true;
  last_ = now;
  if (saved_ < kLineCost) {
    ++dropped_;
    return;
  }
  saved_ -= kLineCost;
  node_.SendDiagnostic(diag, text);
}

}  // namespace veltrane::runtime
