// SPDX-License-Identifier: MIT
#include "runtime/snapshot_publisher.h"

#include <utility>

namespace veltrane::runtime {

// Collects the runtime's changes into one snapshot under mutex_ and wakes the sink once, until
// Take() or SetSink() re-arms it. AfterEvents() publishes at once if kInterval has passed since
// the last publication; otherwise it sets due_, which PublishIfDue() honours later. Restart()
// backdates the last publication so that the next AfterEvents() need not wait. The watched frame
// travels separately, as a copy under the same mutex.
void SnapshotPublisher::Restart(Clock::time_point now) {
  last_publish_ = now - kInterval;
  changed_ = true;
}

void SnapshotPublisher::Publish(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  snapshot_.sequence = ++published_;
  source_.FillSnapshot(snapshot_);
  // Appended, so messages no view has taken yet stay ahead of the new ones.
  for (auto& m : pending_messages_) snapshot_.messages.push_back(std::move(m));
  pending_messages_.clear();
  changed_ = false;
  last_publish_ = now;
  due_.reset();
  if (sink_ != nullptr && !wake_pending_) {
    wake_pending_ = true;
    sink_->SnapshotReady();
  }
}

void SnapshotPublisher::PublishIfDue(Clock::time_point now) {
  if (due_ && now >= *due_) Publish(now);
}

void SnapshotPublisher::AfterEvents(Clock::time_point now) {
  // The viewer draws on its own thread from this copy, never from the
  // frames the merge and the library write.
  if (const int source = viewer_source_.load(std::memory_order_relaxed); source > 0) {
    // Sources count from 1, two per port, odd for output: 3 is the output of port index 1, 4 its
    // input.
    const auto port = static_cast<std::size_t>((source - 1) / 2);
    const bool output = source % 2 == 1;
    const dmx::DmxFrame& frame = output ? frames_.PortOutFrame[port] : frames_.PortInFrame[port];
    const std::lock_guard lock(mutex_);
    dmx::DmxFrame& copy = viewer_frames_[static_cast<std::size_t>(source - 1)];
    if (viewer_watch_ == source && copy != frame) {
      // Cleared first, so one watch gives one call; the sink runs with mutex_ held.
      viewer_watch_ = 0;
      if (sink_ != nullptr) sink_->ViewerFrameChanged();
    }
    copy = frame;
  }
  if (changed_ || !pending_messages_.empty()) {
    const Clock::time_point due = last_publish_ + kInterval;
    if (now >= due) {
      Publish(now);
    } else {
      due_ = due;
    }
  }
}

void SnapshotPublisher::SetSink(SnapshotSink* sink) {
  const std::lock_guard lock(mutex_);
  sink_ = sink;
  wake_pending_ = false;
}

Snapshot SnapshotPublisher::Take() {
  const std::lock_guard lock(mutex_);
  Snapshot copy = snapshot_;
  snapshot_.messages.clear();
  wake_pending_ = false;
  return copy;
}

void SnapshotPublisher::SetViewerSource(int source) {
  viewer_source_.store(source, std::memory_order_relaxed);
  const std::lock_guard lock(mutex_);
  viewer_watch_ = 0;  // a view that switches refreshes by itself
}

bool SnapshotPublisher::WatchViewerFrame(int source, const dmx::DmxFrame& shown) {
  if (source < 1 || source > kViewerSources) return false;
  const std::lock_guard lock(mutex_);
  // Compared under the lock AfterEvents() writes with: a frame that changed since the view drew it
  // yields false here instead of a watch that missed the change.
  if (source != viewer_source_.load(std::memory_order_relaxed) ||
      viewer_frames_[static_cast<std::size_t>(source - 1)] != shown) {
    return false;
  }
  viewer_watch_ = source;
  return true;
}

bool SnapshotPublisher::CopyViewerFrame(int source, dmx::DmxFrame& frame) const {
  if (source < 1 || source > kViewerSources) return false;
  const std::lock_guard lock(mutex_);
  frame = viewer_frames_[static_cast<std::size_t>(source - 1)];
  return true;
}

}  // namespace veltrane::runtime
