// SPDX-License-Identifier: MIT
// The runtime's side of its views: the published snapshot, its pacing, the
// messages waiting for a view, and the viewer's frame copy with its watch.
//
// It owns the published snapshot, the sink's wake-up state, whether
// anything shown changed since the last publication, the messages not yet
// published, and one copy of each viewer frame. The snapshot's content
// comes from the SnapshotSource (the runtime), which fills it under the
// publisher's lock.
//
// Threads. The runtime thread calls the members under "runtime thread";
// a view's thread calls those under "any thread". The published snapshot,
// the sink and the viewer copies are guarded by one mutex; the chosen
// viewer source is an atomic the runtime thread reads after every event.
// The sink is called on the runtime thread under that mutex: it only wakes
// its own thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dmx/frames.h"
#include "runtime/clock.h"
#include "runtime/snapshot.h"

namespace veltrane::runtime {

// What a snapshot shows besides its sequence and messages.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // On the runtime thread, under the publisher's lock: must not call it.
  virtual void FillSnapshot(Snapshot& snapshot) = 0;
};

class SnapshotPublisher {
 public:
  // The least time between two snapshots: a view is woken at most ~60 times
  // a second whatever the datagram rate.
  static constexpr std::chrono::milliseconds kInterval{16};
  // Viewer sources: 1..8 (port 1 output, port 1 input, port 2 output, ...).
  static constexpr int kViewerSources = 2 * dmx::kPortCount;

  // `frames` are the runtime's, read on the runtime thread for the viewer's
  // copy; both outlive the publisher.
  SnapshotPublisher(SnapshotSource& source, const dmx::PortFrames& frames)
      : source_(source), frames_(frames) {}
  SnapshotPublisher(const SnapshotPublisher&) = delete;
  SnapshotPublisher& operator=(const SnapshotPublisher&) = delete;

  // --- Runtime thread ---
  // Something a snapshot shows changed: published within kInterval.
  void MarkChanged() { changed_ = true; }
  // A message for the user, published with the next snapshot.
  void AddMessage(std::string message) { pending_messages_.push_back(std::move(message)); }
  // The start: the first snapshot may go at once, and does.
  void Restart(Clock::time_point now);
  // Publishes now, whatever the pacing (a command's Call() shows its effect
  // at once).
  void Publish(Clock::time_point now);
  // A deferred snapshot whose time has come.
  void PublishIfDue(Clock::time_point now);
  // After every event: the viewer's copy of its chosen frame (and a parked
  // view woken when it changed), then a snapshot when something changed and
  // the interval has passed, or a deadline for it (due()).
  void AfterEvents(Clock::time_point now);
  // When a deferred snapshot is due; nullopt when none waits.
  std::optional<Clock::time_point> due() const { return due_; }
  std::uint64_t published() const { return published_; }

  // --- Any thread ---
  void SetSink(SnapshotSink* sink);
  // The latest published snapshot; its messages are handed over once.
  Snapshot Take();
  // Which frame the viewer shows: 0 none, else 1..kViewerSources. A switch
  // ends a watch. The runtime copies the frame after the next event.
  void SetViewerSource(int source);
  // Copies the frame of `source` as the runtime last saw it while it was the
  // chosen one; false (and the frame left alone) for a source out of range.
  bool CopyViewerFrame(int source, dmx::DmxFrame& frame) const;
  // A view whose last pass found nothing new stops its refresh until the
  // copy of `source` differs from `shown`: then the sink hears
  // ViewerFrameChanged() once. False when it differs already (no watch).
  bool WatchViewerFrame(int source, const dmx::DmxFrame& shown);

 private:
  SnapshotSource& source_;
  const dmx::PortFrames& frames_;

  // Runtime thread only.
  bool changed_ = false;
  std::vector<std::string> pending_messages_;
  std::optional<Clock::time_point> due_;
  Clock::time_point last_publish_{};
  std::uint64_t published_ = 0;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  Snapshot snapshot_;
  SnapshotSink* sink_ = nullptr;
  bool wake_pending_ = false;  // the sink was told and nobody took it yet
  std::array<dmx::DmxFrame, kViewerSources> viewer_frames_{};
  int viewer_watch_ = 0;  // the source a view waits on; 0: none

  std::atomic<int> viewer_source_{0};
};

}  // namespace veltrane::runtime
