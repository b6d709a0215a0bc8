// SPDX-License-Identifier: MIT
// The merge of one port: the frames that senders ("sources") send for it
// become the port's output frame. It knows no protocol: the DMX core
// (dmx/core.h) keys the senders of every protocol (SourceKey), gives each
// frame a priority and the time, and hears back through a MergeObserver.
//
// Per channel, the sources that carry the channel and have the highest
// priority there decide it: the highest value among them (HTP) or the value
// of the one that sent last (LTP), as the port's mode says; a channel no
// source carries is 0. A source carries the channels of its last frame's
// length, so a frame of 24 channels leaves channel 25 on to the others. When
// no source carries any channel (every length 0) the output stays as it was.
//
// Sources and their slots: a new source takes the lowest free slot, while
// fewer than the port's source limit are held; a new source beyond the limit
// is refused and changes nothing. A removed source's slot keeps its last
// frame, length and time until the next source takes the slot (a view of the
// slots shows them). Time is the caller's unit (the Art-Net node's one-second
// ticks; a millisecond clock for sACN's 2.5 s): a source is removed by Expire
// once `now` is more than the time-out past its last frame, the lower slot
// first; with keep_last_source the last source is never removed that way (an
// Art-Net node keeps sending its last frame).
//
// Per-channel priorities (sACN's start code 0xDD): a source can carry a
// priority per channel, 1..200, or 0 where it does not drive the channel;
// until it sends one, or after SetChannelPriorities with none, its frame's
// priority holds for all its channels. Internally a source's rank on a
// channel is its priority + 1 and 0 where it does not drive it, so a per-source
// priority 0 still drives its channels.
//
// Cost: fixed arrays, nothing allocated; the usual cases (one source, or
// sources of one priority without per-channel priorities) are whole-frame
// copies and HTP passes that vectorise; other priorities take a few more
// passes. The output frame is written in place when its gate is open.
//
// One thread, one entry at a time; the observer is called from inside the
// entries and must not call back into the merger.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dmx/frames.h"
#include "dmx/priority.h"
#include "dmx/source_key.h"

namespace veltrane::dmx {

inline constexpr int kMaxSources = 8;  // slots per port; a port's limit is at most this

// The caller's clock: ticks or milliseconds, counting up.
using MergeTime = std::uint64_t;

// What became of a call; each refusal changes nothing.
enum class MergeResult : std::uint8_t {
  kTaken,
  kNoKey,               // the key is kNoSource
  kPriorityOutOfRange,  // a priority above kMaxPriority
  kSourceLimit,         // a new source while the limit's number are held
  kUnknownSource,       // channel priorities for a source not held
};

// What the merger tells its owner; every call names the port it was given.
// Called during Receive, SetChannelPriorities and Expire, before the output
// is written. Reset and ForgetSources tell nothing.
class MergeObserver {
 public:
  virtual ~MergeObserver() = default;
  virtual void SourceAdded(int port, const SourceKey& source) = 0;
  // Timed out (Expire) or removed by its owner (Remove).
  virtual void SourceRemoved(int port, const SourceKey& source) = 0;
  // A new source was refused at the limit: told once, until a source is
  // removed or forgotten, so a refused sender's stream is not told per frame.
  virtual void SourceLimitReached(int port, const SourceKey& refused) = 0;
  // A second source came (MergeStarted), or one of the last two went (MergeEnded).
  virtual void MergeStarted(int port) = 0;
  virtual void MergeEnded(int port) = 0;
};

struct MergerSettings {
  int source_limit = 2;          // 1..kMaxSources
  MergeTime timeout = 10;        // removed when silent for more than this
  bool keep_last_source = true;  // the last source is never timed out
};

class Merger {
 public:
  // `output` and `output_active` are the port's frame and its gate (the
  // port's mode takes output from the network); both, and the observer, are
  // owned by the caller and outlive the merger. `port` is only handed back
  // to the observer. The output frame is written only while the gate is
  // true. A limit outside 1..kMaxSources is taken as the nearest of them.
  Merger(int port, const MergerSettings& settings, DmxFrame& output, const bool& output_active,
         MergeObserver& observer);
  Merger(const Merger&) = delete;
  Merger& operator=(const Merger&) = delete;

  // The mode of the next merges; the output is not written again for it.
  void SetMode(MergeMode mode) { mode_ = mode; }
  // The frame written from now on, in place of the one given at the start
  // (a node that holds its output for a sync writes a frame of its own); the
  // caller owns it and it outlives its use. Nothing is written now.
  void SetOutput(DmxFrame& output) { output_ = &output; }
  MergeMode mode() const { return mode_; }

  // A frame of `source` with `priority` (0..200): levels[0] is channel 1;
  // the frame's size is its length, of which the first 512 channels count.
  // The source is added when new (the observer hears of it, and of the merge
  // starting); then its frame is stored and the output written.
  MergeResult Receive(const SourceKey& source, std::uint8_t priority,
                      std::span<const std::uint8_t> levels, MergeTime now);

  // Per-channel priorities of a source held: priorities[0] for channel 1,
  // each 0..200 (0: the source does not drive the channel; channels beyond
  // the span count as 0). Empty: back to the frame's priority on every
  // channel. The output is written again. The time-out is not touched.
  MergeResult SetChannelPriorities(const SourceKey& source,
                                   std::span<const std::uint8_t> priorities);

  // Removes the sources silent for more than the time-out at `now`, the
  // lowest slot first, and writes the output again when one went.
  void Expire(MergeTime now);

  // Removes `source` now (an sACN source that ended its stream, or one its
  // owner timed out by rules of its own), told as Expire tells it, and
  // writes the output again; with no source left the output stays.
  // kUnknownSource when it is not held.
  MergeResult Remove(const SourceKey& source);
  // Removes every one of `sources` held (in slot order, as Expire does) and
  // writes the output once, from those left: so several going at one time
  // leave the same output in whatever order they are named. kUnknownSource
  // when none was held.
  MergeResult Remove(std::span<const SourceKey> sources);

  // Every slot free; frames, lengths, priorities and times stay, and so does
  // the output. Tells nothing: the caller says what it means.
  void ForgetSources();
  // Every slot free and cleared (frames zero, times 0); the output stays.
  void Reset();

  // The slots, for views and tests. A free slot's key is kNoSource.
  struct SlotView {
    const SourceKey& source;
    const DmxFrame& levels;  // 0 beyond `length`
    std::uint16_t length;
    std::uint8_t priority;
    MergeTime last_frame;
    bool channel_priorities;
  };
  SlotView Slot(int slot) const;
  // Which slot each channel's level comes from as the merge stands now
  // (kNoOwner: no source carries the channel). For views: it merges again
  // without writing the output, so it is not for every frame.
  static constexpr std::uint8_t kNoOwner = 0xFF;
  void Owners(std::array<std::uint8_t, kDmxChannels>& owner) const;
  int source_count() const { return count_; }
  int source_limit() const { return limit_; }
  // How many writes changed a byte of the output: an owner that tells of
  // changes compares this, and keeps no copy of the frame (one more frame a
  // packet to touch).
  std::uint64_t output_changes() const { return output_changes_; }

 private:
  int FindOrAdd(const SourceKey& source);
  int Find(const SourceKey& source) const;
  void RemoveSlot(int slot);
  void WriteOutput();
  // The output takes `frame`, counted when a byte of it changes.
  void Put(const DmxFrame& frame);
  void MergeEqual(DmxFrame& out) const;
  void MergeByPriority(DmxFrame& out);
  // Live slots oldest frame first; returns their number.
  int ByAge(std::array<std::uint8_t, kMaxSources>& order) const;

  const int port_;
  const int limit_;
  const MergeTime timeout_;
  const bool keep_last_;
  DmxFrame* output_;
  const bool& output_active_;
  MergeObserver& observer_;

  MergeMode mode_ = MergeMode::kHtp;
  int count_ = 0;
  std::uint32_t live_ = 0;  // bit i: slot i holds a source
  bool limit_told_ = false;
  std::uint64_t sequence_ = 0;  // frames taken; orders the sources for LTP
  std::uint64_t output_changes_ = 0;

  // Slot data, each array indexed by slot. The small fields first, beside
  // the ones above: a frame's way in (find its source, note its length and
  // time) then reads a few cache lines of one page, not a page beyond 4 KB
  // of frames; on a machine where each wake-up finds the caches cold, that
  // is most of what a packet costs.
  std::array<SourceKey, kMaxSources> sources_{};
  std::array<std::uint16_t, kMaxSources> lengths_{};
  std::array<std::uint8_t, kMaxSources> priorities_{};
  std::array<bool, kMaxSources> has_channel_priorities_{};
  std::array<MergeTime, kMaxSources> last_frame_{};
  std::array<std::uint64_t, kMaxSources> frame_sequence_{};
  std::array<DmxFrame, kMaxSources> levels_{};
  std::array<DmxFrame, kMaxSources> channel_priorities_{};
  DmxFrame top_{};     // the priority merge's highest rank per channel
  DmxFrame merged_{};  // a merge of several sources, before it is put out
};

}  // namespace veltrane::dmx
