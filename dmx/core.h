// SPDX-License-Identifier: MIT
// The DMX core: one merge point per output port, fed by every protocol.
// The protocols' sides (the Art-Net node, the sACN receiver) parse their
// packets and hand frames in here; the sources, the merge, the loss times,
// the sync holds and what a port outputs when every source is gone live
// here, and everything that shows sources (log, window, page, API) reads
// them here. It knows no protocol's packets and writes no node state.
//
// Sources: keyed by SourceKey (an Art-Net sender's IPv4 address, an sACN
// source's CID), each with its protocol, address, name, priority and the
// times it was first and last heard. Per port the highest priority wins and
// equal priorities merge HTP or LTP as the port is set (dmx/merger.h). A
// port takes one protocol at a time: a frame of the other protocol lets the
// port's sources of the first one go (told, kStopped), its output staying.
//
// The rules by protocol:
// - Art-Net: at most two sources a port, all of priority 100, in slot A
//   (the merger's slot 0) and B (slot 1) as artnet/merge_engine.h tells.
//   Time counts in the node's one-second ticks (ArtNetTick): a source silent
//   for more than ten ticks is dropped, slot A first, but the last one is
//   never dropped, so the port keeps sending its last frame.
// - sACN: up to eight sources (SetSourceLimit), each of its packets'
//   priority, per-channel priorities (0xDD) that lapse after 2.5 s without
//   one; a source goes on Stream_Terminated (Terminate) or after 2.5 s
//   without a packet (Expire); several going at once merge once.
//
// Sync holds, per protocol; while a port is held its merge writes a frame
// of the core's, and the output frame takes it when released:
// - ArtSync (HoldArtNet, ReleaseArtNet, StopArtNet) holds the ports fed by
//   Art-Net and those not fed yet, never a port fed by sACN.
// - E1.31 universe synchronization: an sACN frame that names a
//   synchronization address holds its port until Synchronize for that
//   address; with none for 2.5 s (counted from the first frame naming the
//   address, then from the last synchronization) the port outputs at once
//   again, until a synchronization for the address is heard again. A frame
//   naming none outputs at once.
//
// Failsafe: a port that has had data and that no source of either protocol
// has fed for the failsafe time (10 s, settable 1..60 s) engages its
// failsafe: it holds its last levels (the default), or outputs zeros, full
// levels or a recorded scene; it leaves as soon as a frame comes again.
//
// Time: SetTime gives the time of the entries that follow (the runtime reads
// its clock once for a batch of datagrams); Expire(now) and NextDeadline run
// the timed rules. Output: each port's frame (PortOutFrame) is written only
// while its gate (PortOutActive) is open. One thread, one entry at a time;
// nothing is allocated per frame; observers must not call back in.
//
// Ports are numbered 1..4 in the entries below.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "dmx/frames.h"
#include "dmx/merger.h"
#include "dmx/source_key.h"

namespace veltrane::dmx {

using TimePoint = std::chrono::steady_clock::time_point;

enum class Protocol : std::uint8_t { kArtNet, kSacn };
inline constexpr int kProtocolCount = 2;
std::string_view ProtocolName(Protocol protocol);  // "artnet", "sacn"

inline constexpr int kArtNetSourceLimit = 2;
// An Art-Net source is dropped when its age goes above this many ticks.
inline constexpr std::uint64_t kArtNetTimeoutTicks = 10;
// E1.31's network data loss time, and the lapse of per-channel priorities
// and of a synchronization address.
inline constexpr std::chrono::milliseconds kSacnLossTimeout{2500};
inline constexpr std::chrono::milliseconds kChannelPriorityTimeout{2500};
inline constexpr std::chrono::milliseconds kSyncLossTimeout{2500};
inline constexpr std::size_t kSourceNameLen = 64;

enum class FailsafeMode : std::uint8_t { kHold, kZero, kFull, kScene };
inline constexpr std::chrono::seconds kFailsafeTimeDefault{10};
inline constexpr std::chrono::seconds kFailsafeTimeMin{1};
inline constexpr std::chrono::seconds kFailsafeTimeMax{60};

// A held source, for views and for the protocol that feeds it.
struct Source {
  SourceKey key;  // kNoSource: a free slot
  Protocol protocol = Protocol::kArtNet;
  std::uint32_t address = 0;        // IPv4 of its last frame, first octet high
  std::uint8_t priority = 0;        // of its last frame
  std::uint8_t sequence = 0;        // the protocol's sequence number of its last frame
  bool channel_priorities = false;  // per-channel priorities hold
  std::array<std::uint8_t, kSourceNameLen> name{};  // NUL-padded; empty until known
  TimePoint first_seen{};
  TimePoint last_seen{};
  TimePoint channel_priorities_seen{};
  std::uint64_t last_tick = 0;  // Art-Net: the tick of its last frame

  // The name up to its first NUL.
  std::string_view Name() const;
};

enum class GoneReason : std::uint8_t {
  kTimedOut,    // silent for its protocol's loss time
  kTerminated,  // it ended its stream
  kStopped,     // its port no longer takes it (another protocol, a new universe)
};
std::string_view GoneReasonName(GoneReason reason);  // "timed out", ...

// What the core tells the protocol of a source; every call names the port.
class CoreObserver {
 public:
  virtual ~CoreObserver() = default;
  virtual void SourceAdded(int port, const Source& source) = 0;
  virtual void SourceGone(int port, const Source& source, GoneReason why) = 0;
  // A new source was refused at its protocol's limit: told once, until one
  // of the port's sources goes.
  virtual void SourceLimitReached(int port, const Source& refused) = 0;
  // Two sources or more are held (MergeStarted), or one is left (MergeEnded).
  virtual void MergeStarted(int port) = 0;
  virtual void MergeEnded(int port) = 0;
};

// One frame of a source, as its protocol hands it in.
struct Feed {
  SourceKey key;
  Protocol protocol = Protocol::kArtNet;
  std::uint8_t priority = kDefaultPriority;  // 0..200
  std::uint32_t address = 0;
  std::span<const std::uint8_t> name;  // up to 64 bytes; empty: the name stays
  std::uint8_t sequence = 0;
  std::uint16_t sync_address = 0;  // E1.31's: 0 none
};

class Core {
 public:
  // `frames` (output frames and gates) is owned by the caller and outlives
  // the core.
  explicit Core(PortFrames& frames);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  PortFrames& frames() { return frames_; }
  const PortFrames& frames() const { return frames_; }

  // Who hears of `protocol`'s sources (nullptr: nobody).
  void SetObserver(Protocol protocol, CoreObserver* observer);
  // sACN's limit, 1..8 (Art-Net's is two).
  void SetSourceLimit(Protocol protocol, int limit);
  void SetMode(int port, MergeMode mode);
  MergeMode mode(int port) const;

  // The time of the entries that follow.
  void SetTime(TimePoint now) { now_ = now; }
  TimePoint time() const { return now_; }

  // A frame of `feed`'s source for port p: levels[0] is channel 1, the first
  // 512 count. Added when new (told), then merged; refused at the limit
  // (kSourceLimit), for a port out of range (kNoKey is the key's refusal).
  MergeResult Receive(int port, const Feed& feed, std::span<const std::uint8_t> levels);
  // Per-channel priorities of a held source (Merger::SetChannelPriorities);
  // they lapse after 2.5 s without another call.
  MergeResult SetChannelPriorities(int port, const SourceKey& key,
                                   std::span<const std::uint8_t> priorities);
  // A packet of a held source that carries no levels (sACN's per-channel
  // priorities): it is heard, with its sequence number and address.
  void Heard(int port, const SourceKey& key, std::uint8_t sequence, std::uint32_t address);
  // The source ended its stream: it goes now (told, kTerminated).
  MergeResult Terminate(int port, const SourceKey& key);
  // The port's sources of `protocol` go (told, kStopped); the output stays.
  void ForgetSources(int port, Protocol protocol);
  // Every source of `protocol` on every port is forgotten, untold; frames
  // and the output stay (Art-Net's AcCancelMerge).
  void CancelSources(Protocol protocol);
  // Art-Net's start-up: its sources forgotten, slots cleared, ticks from 0.
  void ResetArtNet();
  // The name of `protocol`'s sources at `address` (Art-Net's ShortName
  // heard from it); true when one is held.
  bool NameSources(Protocol protocol, std::uint32_t address, std::span<const std::uint8_t> name);

  // Copies `length` (1..512) channels of `data` to port p's output, the rest
  // zero, through the port's sync hold (Art-Net's AcClearOp).
  void WriteOutput(int port, const DmxFrame& data, int length);

  // One of Art-Net's one-second ticks: its time-outs.
  void ArtNetTick();
  std::uint64_t ticks() const { return ticks_; }
  // sACN's loss times, the synchronization lapse and the failsafe at `now`.
  void Expire(TimePoint now);
  // When Expire next has something to do; max when nothing waits.
  TimePoint NextDeadline() const;

  // ArtSync: hold, hand over what is held, back to immediate output.
  void HoldArtNet();
  void ReleaseArtNet();
  void StopArtNet();
  bool holding_art_net() const { return art_holding_; }
  // E1.31's synchronization packet for `address`.
  void Synchronize(std::uint16_t address);
  // The synchronization address port p waits for or last waited for (0: none).
  std::uint16_t sync_address(int port) const;
  bool held(int port) const;

  // The failsafe of port p.
  void SetFailsafe(int port, FailsafeMode mode, std::chrono::seconds time);
  void SetFailsafeScene(int port, const DmxFrame& scene);
  FailsafeMode failsafe_mode(int port) const;
  std::chrono::seconds failsafe_time(int port) const;
  bool failsafe_engaged(int port) const;

  // --- Views ---
  int source_count(int port) const;
  // The merger's slot `slot` (0..7) of port p; key kNoSource when free.
  const Source& SlotSource(int port, int slot) const;
  // Port p's source keyed `key` of `protocol`; nullptr when none is held.
  const Source* FindSource(int port, const SourceKey& key, Protocol protocol) const;
  Merger::SlotView Slot(int port, int slot) const;
  // Slots whose levels own a channel now (bit i: slot i).
  std::uint32_t Contributors(int port) const;
  void Owners(int port, std::array<std::uint8_t, kDmxChannels>& owner) const;
  // A frame was taken for port p since `since`.
  bool FedSince(int port, TimePoint since) const;
  // Counts writes that changed port p's output frame.
  std::uint64_t output_changes(int port) const;

 private:
  enum class Hold : std::uint8_t { kNone, kArtSync, kSacnSync };
  enum class SyncState : std::uint8_t { kImmediate, kWaiting, kLapsed };
  struct PortCore;
  class Sink;

  PortCore& At(int port) { return ports_[static_cast<std::size_t>(port - 1)]; }
  const PortCore& At(int port) const { return ports_[static_cast<std::size_t>(port - 1)]; }
  CoreObserver* ObserverOf(Protocol protocol) const {
    return observers_[static_cast<std::size_t>(protocol)];
  }
  void StartHold(PortCore& port, Hold hold);
  // The held frame goes out (when `release`) and the merge writes the output again.
  void EndHold(PortCore& port, bool release);
  void Release(PortCore& port);
  void FollowSync(PortCore& port, std::uint16_t address);
  void Engage(PortCore& port);
  void RemoveGoing(PortCore& port, std::span<const std::uint8_t> slots, GoneReason why);
  void Put(PortCore& port, const DmxFrame& frame);

  PortFrames& frames_;
  std::array<CoreObserver*, kProtocolCount> observers_{};
  std::array<int, kProtocolCount> limits_{kArtNetSourceLimit, kMaxSources};
  TimePoint now_{};
  std::uint64_t ticks_ = 0;
  bool art_holding_ = false;

  struct PortCore {
    int number = 0;
    bool fed = false;  // a frame was ever taken
    bool failsafe_engaged = false;
    Hold hold = Hold::kNone;
    SyncState sync = SyncState::kImmediate;
    FailsafeMode failsafe = FailsafeMode::kHold;
    std::uint8_t protocols = 0;  // bit per protocol of the sources held
    std::array<bool, kProtocolCount> limit_told{};
    std::uint16_t sync_address = 0;
    std::chrono::seconds failsafe_time = kFailsafeTimeDefault;
    TimePoint last_fed{};
    TimePoint sync_due = TimePoint::max();
    std::uint64_t own_changes = 0;  // output writes of the core's, not the merger's
    // The merger's writes to the held frame, which the output never saw, and
    // its count when the hold began.
    std::uint64_t merges_held = 0;
    std::uint64_t merges_at_hold = 0;
    std::array<Source, kMaxSources> sources{};
    DmxFrame held{};
    DmxFrame scene{};
  };
  std::array<PortCore, kPortCount> ports_{};
  // Between the mergers and the observers: told the port and slot.
  class Sink final : public MergeObserver {
   public:
    explicit Sink(Core& core) : core_(core) {}
    void SourceAdded(int, const SourceKey&) override {}
    void SourceRemoved(int, const SourceKey&) override {}
    void SourceLimitReached(int, const SourceKey&) override {}
    void MergeStarted(int port) override;
    void MergeEnded(int port) override;

   private:
    Core& core_;
  };
  Sink sink_{*this};
  Protocol merge_told_to_ = Protocol::kArtNet;  // the protocol of the entry running
  std::array<Merger, kPortCount> mergers_;
};

}  // namespace veltrane::dmx
