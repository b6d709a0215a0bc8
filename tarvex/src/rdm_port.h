// SPDX-License-Identifier: MIT
// The RDM side of one device's output line, whatever carries it: the queue
// of jobs (single requests and discoveries), the discovery agent, and the
// table of devices found on the line (kept for incremental discovery).
//
// Threads: Push() from any thread (the program's, through the registry);
// Next(), Reply() and the done callback on the one thread that drives the
// line (a virtual device's clock, a widget's worker). A leaf lock guards the
// queue. The done callback runs without that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "rdm/discovery.h"
#include "rdm/line.h"
#include "tarvex/src/backend.h"

namespace tarvex {

// The UID this library uses as the controller of its own discoveries: in
// the range ESTA keeps for prototypes (0x7FF0-0x7FFF).
inline constexpr veltrane::rdm::Uid kLibraryControllerUid{0x7FF0, 0x00000001};

class RdmPort {
 public:
  using Done = std::function<void(RdmOutcome)>;
  explicit RdmPort(Done done) : done_(std::move(done)) {}

  // Queues a job (any thread).
  void Push(RdmJob job);
  // Jobs queued or running (any thread).
  bool Busy() const;

  // The line's thread: the next frame to put on the line (0 when there is
  // none), whether it is a DISC_UNIQUE_BRANCH (answered by raw bytes) and
  // whether an answer is expected at all (not for a broadcast that is no
  // branch).
  struct Outgoing {
    std::size_t size = 0;
    bool branch = false;
    bool answered = true;
  };
  Outgoing Next(veltrane::rdm::FrameBuffer& out);
  // What came back for the frame Next gave last.
  void Reply(const veltrane::rdm::LineReply& reply);
  // The line is gone: every job ends with kGone.
  void Abandon();

 private:
  void Finish(RdmOutcome outcome);

  const Done done_;
  mutable std::mutex mu_;  // leaf: guards queue_
  std::deque<RdmJob> queue_;
  bool running_ = false;  // the front job has started (line thread)
  // The line thread's own.
  veltrane::rdm::DiscoveryAgent agent_{kLibraryControllerUid};
  veltrane::rdm::DeviceTable table_;
  std::optional<RdmJob> job_;
  bool sent_ = false;  // the single request of job_ is on the line
};

}  // namespace tarvex
