// SPDX-License-Identifier: MIT
#include "dmx/core.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace veltrane::dmx {
namespace {

// The core times sources out itself (the loss times differ by protocol, and
// it must tell why one went), so the mergers never do.
constexpr MergerSettings kMergerSettings{.source_limit = kMaxSources,
                                         .timeout = std::numeric_limits<MergeTime>::max(),
                                         .keep_last_source = false};

// Expands the index pack so that each merger is built with its own arguments: index 0 gives port 1
// with PortOutFrame[0] and PortOutActive[0]. The mergers and the frames thus share one index, port
// minus one.
template <std::size_t... I>
std::array<Merger, sizeof...(I)> MakeMergers(std::index_sequence<I...>, PortFrames& frames,
                                             MergeObserver& observer) {
  return {Merger(static_cast<int>(I) + 1, kMergerSettings, frames.PortOutFrame[I],
                 frames.PortOutActive[I], observer)...};
}

bool ValidPort(int port) {
  return port >= 1 && port <= kPortCount;
}

// The mask kept in PortCore::protocols: kArtNet is value 0 and gives 1, kSacn is value 1 and gives
// 2.
std::uint8_t Bit(Protocol protocol) {
  return static_cast<std::uint8_t>(1U << static_cast<unsigned>(protocol));
}

// SlotSource returns a reference, so a port or slot out of range needs an object that outlives the
// call.
const Source kFreeSlot{};

DmxFrame FullFrame() {
  DmxFrame f;
  f.ch.fill(255);
  return f;
}

}  // namespace

std::string_view ProtocolName(Protocol protocol) {
  return protocol == Protocol::kSacn ? "sacn" : "artnet";
}

std::string_view GoneReasonName(GoneReason reason) {
  switch (reason) {
    case GoneReason::kTimedOut:
      return "timed out";
    case GoneReason::kTerminated:
      return "terminated";
    case GoneReason::kStopped:
      return "port stopped listening";
  }
  return "";
}

// A name that fills the array has no NUL; find then returns end() and the view is the full 64
// bytes. The view points into this record and changes with it.
std::string_view Source::Name() const {
  const auto* text = reinterpret_cast<const char*>(name.data());
  return {text, static_cast<std::size_t>(std::find(name.begin(), name.end(), 0) - name.begin())};
}

// The merger passes a port but no protocol, so the observer is picked by merge_told_to_. An entry
// that may start or end a merge has to set that field before it calls the merger.
void Core::Sink::MergeStarted(int port) {
  if (CoreObserver* o = core_.ObserverOf(core_.merge_told_to_)) o->MergeStarted(port);
}

void Core::Sink::MergeEnded(int port) {
  if (CoreObserver* o = core_.ObserverOf(core_.merge_told_to_)) o->MergeEnded(port);
}

// sink_ is declared before mergers_ in the class, so it is already built when the mergers are
// handed a reference to it. Swapping the two members would break that.
Core::Core(PortFrames& frames)
    : frames_(frames),
      mergers_(MakeMergers(std::make_index_sequence<kPortCount>{}, frames, sink_)) {
  // The private helpers get a PortCore and find its merger, frame and gate through number - 1, so
  // the numbers must be set before any entry runs.
  for (std::size_t i = 0; i < ports_.size(); ++i) ports_[i].number = static_cast<int>(i) + 1;
}

void Core::SetObserver(Protocol protocol, CoreObserver* observer) {
  observers_[static_cast<std::size_t>(protocol)] = observer;
}

// A lower limit drops nobody: Receive checks it only when a source is new, so those already held
// stay until they go by themselves.
void Core::SetSourceLimit(Protocol protocol, int limit) {
  if (protocol == Protocol::kArtNet) return;  // two, always
  limits_[static_cast<std::size_t>(protocol)] = std::clamp(limit, 1, kMaxSources);
}

void Core::SetMode(int port, MergeMode mode) {
  if (ValidPort(port)) mergers_[static_cast<std::size_t>(port - 1)].SetMode(mode);
}

MergeMode Core::mode(int port) const {
  return ValidPort(port) ? mergers_[static_cast<std::size_t>(port - 1)].mode() : MergeMode::kHtp;
}

// The checks come first and leave the port untouched. After them the order matters: the other
// protocol gives way, the source gets its slot, the sync hold is settled, and only then does the
// merger write, so that its levels land in the right frame.
MergeResult Core::Receive(int port, const Feed& feed, std::span<const std::uint8_t> levels) {
  if (!ValidPort(port)) return MergeResult::kUnknownSource;
  if (feed.key.IsNone()) return MergeResult::kNoKey;
  if (feed.priority > kMaxPriority) return MergeResult::kPriorityOutOfRange;
  PortCore& p = At(port);
  Merger& merger = mergers_[static_cast<std::size_t>(port - 1)];
  const auto proto = static_cast<std::size_t>(feed.protocol);
  // A port takes one protocol at a time: the other's sources give way.
  if ((p.protocols & ~Bit(feed.protocol)) != 0) {
    // Runs before the slot search, so a new source finds the slots empty and the old ones do not
    // count against its limit.
    ForgetSources(port, feed.protocol == Protocol::kArtNet ? Protocol::kSacn : Protocol::kArtNet);
  }
  int slot = -1;
  // With no protocol bit set every key is free, so the records need not be read.
  if (p.protocols != 0) {
    for (int i = 0; i < kMaxSources; ++i) {
      if (p.sources[static_cast<std::size_t>(i)].key == feed.key) {
        slot = i;
        break;
      }
    }
  }
  const bool added = slot < 0;
  if (added) {
    // Only a new source can be refused. At a limit of two, a third sender returns here before
    // last_fed is touched, so a refused frame does not put off the failsafe.
    if (merger.source_count() >= limits_[proto]) {
      // The flag keeps a refused source that goes on sending from being reported for each frame.
      // It is cleared wherever the port's sources go.
      if (!p.limit_told[proto]) {
        p.limit_told[proto] = true;
        if (CoreObserver* o = ObserverOf(feed.protocol)) {
          Source refused;
          refused.key = feed.key;
          refused.protocol = feed.protocol;
          refused.address = feed.address;
          refused.priority = feed.priority;
          refused.sequence = feed.sequence;
          std::copy_n(feed.name.begin(), std::min(feed.name.size(), kSourceNameLen),
                      refused.name.begin());
          refused.first_seen = refused.last_seen = now_;
          o->SourceLimitReached(port, refused);
        }
      }
      return MergeResult::kSourceLimit;
    }
    // The merger takes the lowest free slot; the record follows it.
    for (int i = 0; i < kMaxSources && slot < 0; ++i) {
      // The count is below a limit of at most kMaxSources, so as long as records and merger agree
      // one key is free and slot ends at 0 or above.
      if (p.sources[static_cast<std::size_t>(i)].key.IsNone()) slot = i;
    }
  }
  Source* const source = &p.sources[static_cast<std::size_t>(slot)];
  if (added) {
    *source = Source{};
    source->key = feed.key;
    source->protocol = feed.protocol;
    source->first_seen = now_;
    p.protocols |= Bit(feed.protocol);
  }
  source->address = feed.address;
  source->priority = feed.priority;
  source->sequence = feed.sequence;
  source->last_seen = now_;
  source->last_tick = ticks_;
  if (!feed.name.empty() && std::memcmp(source->name.data(), feed.name.data(),
                                        std::min(feed.name.size(), kSourceNameLen)) != 0) {
    source->name = {};
    std::copy_n(feed.name.begin(), std::min(feed.name.size(), kSourceNameLen),
                source->name.begin());
  }
  if (added) {
    // Told before the merger runs, so the observer knows the source by the time a merge it causes
    // is reported.
    if (CoreObserver* o = ObserverOf(feed.protocol)) o->SourceAdded(port, *source);
  }

  // The sync hold of the frame's protocol.
  if (feed.protocol == Protocol::kSacn) {
    // Must come before the merger's Receive: it decides whether this frame's levels go to the held
    // frame or straight to the output.
    FollowSync(p, feed.sync_address);
  } else if (p.hold == Hold::kSacnSync) {
    // ForgetSources leaves a hold in place, so a port that has just changed from sACN may still be
    // held here. What waited goes out, and the hold below can then start if Art-Net is being held.
    EndHold(p, true);
  }
  if (feed.protocol == Protocol::kArtNet && art_holding_ && p.hold == Hold::kNone) {
    StartHold(p, Hold::kArtSync);
  }
  // A frame without levels keeps its source alive but does not count as feeding the port, so the
  // failsafe time runs on.
  if (!levels.empty()) {
    p.fed = true;
    p.last_fed = now_;
    p.failsafe_engaged = false;
  }
  merge_told_to_ = feed.protocol;
  return merger.Receive(feed.key, feed.priority, levels,
                        feed.protocol == Protocol::kArtNet ? ticks_ : 0);
}

MergeResult Core::SetChannelPriorities(int port, const SourceKey& key,
                                       std::span<const std::uint8_t> priorities) {
  if (!ValidPort(port)) return MergeResult::kUnknownSource;
  PortCore& p = At(port);
  const MergeResult r =
      mergers_[static_cast<std::size_t>(port - 1)].SetChannelPriorities(key, priorities);
  // The merger judges the key and the data first; on a refusal the record keeps its old flag and
  // times.
  if (r != MergeResult::kTaken) return r;
  for (Source& s : p.sources) {
    if (s.key == key && !s.key.IsNone()) {
      // An empty span switches the per-channel priorities off, which also takes their lapse out of
      // Expire and NextDeadline.
      s.channel_priorities = !priorities.empty();
      s.channel_priorities_seen = now_;
      s.last_seen = now_;
    }
  }
  return r;
}

// Renews last_seen only. last_fed stays as it is, so a source that sends no levels remains held
// while the port can still reach its failsafe.
void Core::Heard(int port, const SourceKey& key, std::uint8_t sequence, std::uint32_t address) {
  if (!ValidPort(port) || key.IsNone()) return;
  for (Source& s : At(port).sources) {
    if (s.key != key) continue;
    s.sequence = sequence;
    s.address = address;
    s.last_seen = now_;
  }
}

MergeResult Core::Terminate(int port, const SourceKey& key) {
  if (!ValidPort(port) || key.IsNone()) return MergeResult::kUnknownSource;
  PortCore& p = At(port);
  for (std::size_t i = 0; i < p.sources.size(); ++i) {
    if (p.sources[i].key != key) continue;
    const auto slot = static_cast<std::uint8_t>(i);
    RemoveGoing(p, std::span<const std::uint8_t>(&slot, 1), GoneReason::kTerminated);
    return MergeResult::kTaken;
  }
  return MergeResult::kUnknownSource;
}

// Each record is copied before its key is cleared, because the merger needs the keys and the
// observers the whole record. Observers are told last, when records, mask and merger already agree
// that the sources are gone.
void Core::RemoveGoing(PortCore& p, std::span<const std::uint8_t> slots, GoneReason why) {
  if (slots.empty()) return;
  std::array<SourceKey, kMaxSources> keys{};
  std::array<Source, kMaxSources> gone{};
  for (std::size_t k = 0; k < slots.size(); ++k) {
    gone[k] = p.sources[slots[k]];
    keys[k] = gone[k].key;
    p.sources[slots[k]].key = kNoSource;
  }
  // A port holds one protocol at a time, so the first source going speaks for them all.
  merge_told_to_ = gone[0].protocol;
  // One removal: several going at once leave one merge of those left.
  (void)mergers_[static_cast<std::size_t>(p.number - 1)].Remove(
      std::span<const SourceKey>(keys.data(), slots.size()));
  p.limit_told = {};
  p.protocols = 0;
  for (const Source& s : p.sources) {
    if (!s.key.IsNone()) p.protocols |= Bit(s.protocol);
  }
  for (std::size_t k = 0; k < slots.size(); ++k) {
    if (CoreObserver* o = ObserverOf(gone[k].protocol)) o->SourceGone(p.number, gone[k], why);
  }
}

// The protocol serves only as a test: a port holds one protocol, so once its bit is found all
// records can go. The hold and last_fed are left alone, so the failsafe time keeps running.
void Core::ForgetSources(int port, Protocol protocol) {
  if (!ValidPort(port)) return;
  PortCore& p = At(port);
  if ((p.protocols & Bit(protocol)) == 0) return;
  // Forgotten at once, not removed one by one: a removal merges the others
  // again, and the port's frame is to stay as it is.
  mergers_[static_cast<std::size_t>(port - 1)].ForgetSources();
  p.protocols = 0;
  p.limit_told = {};
  for (Source& s : p.sources) {
    if (s.key.IsNone()) continue;
    const Source gone = s;
    s.key = kNoSource;
    if (CoreObserver* o = ObserverOf(gone.protocol))
      o->SourceGone(port, gone, GoneReason::kStopped);
  }
}

// Clearing the key is enough to free a slot; the other fields stay stale until Receive starts the
// record afresh for a new source.
void Core::CancelSources(Protocol protocol) {
  for (PortCore& p : ports_) {
    if ((p.protocols & Bit(protocol)) == 0) continue;
    mergers_[static_cast<std::size_t>(p.number - 1)].ForgetSources();
    for (Source& s : p.sources) s.key = kNoSource;
    p.protocols = 0;
    p.limit_told = {};
  }
}

// Ports without any source are reset as well; only those fed by sACN are passed over. The records
// must go along with the tick count, as their last_tick values belong to the old count.
void Core::ResetArtNet() {
  ticks_ = 0;
  for (PortCore& p : ports_) {
    if ((p.protocols & Bit(Protocol::kSacn)) != 0) continue;
    mergers_[static_cast<std::size_t>(p.number - 1)].Reset();
    p.sources = {};
    p.protocols = 0;
    p.limit_told = {};
  }
}

// Matches on every port, since one sender may feed several. The old name is wiped first so that a
// shorter one leaves no tail, and an empty one clears it.
bool Core::NameSources(Protocol protocol, std::uint32_t address,
                       std::span<const std::uint8_t> name) {
  bool named = false;
  for (PortCore& p : ports_) {
    for (Source& s : p.sources) {
      if (s.key.IsNone() || s.protocol != protocol || s.address != address) continue;
      s.name = {};
      std::copy_n(name.begin(), std::min(name.size(), kSourceNameLen), s.name.begin());
      named = true;
    }
  }
  return named;
}

void Core::WriteOutput(int port, const DmxFrame& data, int length) {
  if (!ValidPort(port) || length < 1 || length > static_cast<int>(kDmxChannels)) return;
  PortCore& p = At(port);
  const auto x = static_cast<std::size_t>(port - 1);
  if (!frames_.PortOutActive[x]) return;
  const auto n = static_cast<std::size_t>(length);
  // While held, the write goes to the waiting frame and is not counted here; Put counts it when
  // the release changes the output. With length 100, channels 1 to 100 are copied and the other
  // 412 become zero.
  DmxFrame& out = p.hold != Hold::kNone ? p.held : frames_.PortOutFrame[x];
  if (&out == &frames_.PortOutFrame[x]) ++p.own_changes;
  std::memcpy(out.data(), data.data(), n);
  std::memset(out.data() + n, 0, kDmxChannels - n);
}

void Core::ArtNetTick() {
  ++ticks_;
  for (PortCore& p : ports_) {
    if ((p.protocols & Bit(Protocol::kArtNet)) == 0) continue;
    // Falls with each source marked as going. With two silent sources in slots 0 and 1 it starts
    // at 2, slot 0 is marked, and at slot 1 it is 1, so the loop stops and that source stays.
    int left = mergers_[static_cast<std::size_t>(p.number - 1)].source_count();
    std::array<std::uint8_t, kMaxSources> going{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < p.sources.size(); ++i) {
      const Source& s = p.sources[i];
      // A source last heard at tick 5 stays at tick 15, an age of 10, and goes at tick 16. The
      // test of ticks_ against last_tick comes first because the unsigned subtraction would wrap
      // if last_tick were ahead.
      if (s.key.IsNone() || ticks_ <= s.last_tick || ticks_ - s.last_tick <= kArtNetTimeoutTicks) {
        continue;
      }
      // Slot order decides: when both fell silent together slot A goes, and
      // the last one stays.
      if (left == 1) break;
      going[count++] = static_cast<std::uint8_t>(i);
      --left;
    }
    RemoveGoing(p, std::span<const std::uint8_t>(going.data(), count), GoneReason::kTimedOut);
  }
}

void Core::Expire(TimePoint now) {
  now_ = now;
  for (PortCore& p : ports_) {
    Merger& merger = mergers_[static_cast<std::size_t>(p.number - 1)];
    if ((p.protocols & Bit(Protocol::kSacn)) != 0) {
      // Per-channel priorities not renewed give way first, then the silent
      // sources go together.
      std::array<std::uint8_t, kMaxSources> going{};
      std::size_t count = 0;
      for (std::size_t i = 0; i < p.sources.size(); ++i) {
        Source& s = p.sources[i];
        if (s.key.IsNone() || s.protocol != Protocol::kSacn) continue;
        // The limit itself counts as lost: last heard at 10.0 s, a source goes at 12.5 s. The same
        // comparison is used for each timed rule here, so a call at exactly the time NextDeadline
        // gave finds its work due.
        if (now - s.last_seen >= kSacnLossTimeout) {
          going[count++] = static_cast<std::uint8_t>(i);
        } else if (s.channel_priorities &&
                   now - s.channel_priorities_seen >= kChannelPriorityTimeout) {
          s.channel_priorities = false;
          // Set before the call because the merge is done again inside the merger, which may
          // report to the observer.
          merge_told_to_ = Protocol::kSacn;
          (void)merger.SetChannelPriorities(s.key, {});
        }
      }
      RemoveGoing(p, std::span<const std::uint8_t>(going.data(), count), GoneReason::kTimedOut);
    }
    if (p.hold == Hold::kSacnSync && now >= p.sync_due) {
      // No synchronization for the loss time: out at once from now on.
      EndHold(p, true);
      // sync_address is kept. FollowSync returns early for a lapsed address, so frames that still
      // name it start no new hold until Synchronize hears it.
      p.sync = SyncState::kLapsed;
      p.sync_due = TimePoint::max();
    }
    // Comes after the sync lapse, so when both fall due together the held frame goes out first and
    // the failsafe levels then replace it.
    if (p.fed && !p.failsafe_engaged && now - p.last_fed >= p.failsafe_time) Engage(p);
  }
}

// Collects the times that Expire tests, under the same conditions. An engaged failsafe is left
// out, or its past time would be returned again and again. Art-Net sources add nothing, since
// their age is counted in ticks.
TimePoint Core::NextDeadline() const {
  TimePoint next = TimePoint::max();
  for (const PortCore& p : ports_) {
    // Asked on every pass of the loop: a port without sACN sources reads
    // none of its records.
    for (const Source& s : p.sources) {
      if ((p.protocols & Bit(Protocol::kSacn)) == 0) break;
      if (s.key.IsNone() || s.protocol != Protocol::kSacn) continue;
      next = std::min(next, s.last_seen + kSacnLossTimeout);
      if (s.channel_priorities)
        next = std::min(next, s.channel_priorities_seen + kChannelPriorityTimeout);
    }
    if (p.hold == Hold::kSacnSync) next = std::min(next, p.sync_due);
    if (p.fed && !p.failsafe_engaged) next = std::min(next, p.last_fed + p.failsafe_time);
  }
  return next;
}

void Core::StartHold(PortCore& p, Hold hold) {
  const auto x = static_cast<std::size_t>(p.number - 1);
  // The waiting frame starts as a copy of the output, so a release before any merge has written
  // changes nothing.
  p.held = frames_.PortOutFrame[x];
  p.hold = hold;
  p.merges_at_hold = mergers_[x].output_changes();
  mergers_[x].SetOutput(p.held);
}

// Hands the frame over but keeps the hold, so the merger goes on writing to the held frame for the
// next sync. A closed gate leaves the output untouched.
void Core::Release(PortCore& p) {
  const auto x = static_cast<std::size_t>(p.number - 1);
  if (frames_.PortOutActive[x]) Put(p, p.held);
}

void Core::EndHold(PortCore& p, bool release) {
  if (p.hold == Hold::kNone) return;
  if (release) Release(p);
  const auto x = static_cast<std::size_t>(p.number - 1);
  mergers_[x].SetOutput(frames_.PortOutFrame[x]);
  // Merges made during the hold never reached the output, so they are set aside. If the merger's
  // count was 40 at the start and is 47 now, merges_held grows by 7.
  p.merges_held += mergers_[x].output_changes() - p.merges_at_hold;
  p.hold = Hold::kNone;
}

// An equal frame is neither written nor counted, so a release that brings no new levels does not
// look like a change.
void Core::Put(PortCore& p, const DmxFrame& frame) {
  DmxFrame& out = frames_.PortOutFrame[static_cast<std::size_t>(p.number - 1)];
  if (out == frame) return;
  out = frame;
  ++p.own_changes;
}

void Core::HoldArtNet() {
  // A repeated call must not start the holds again, as that would overwrite levels still waiting
  // with the current output.
  if (art_holding_) return;
  art_holding_ = true;
  // A port fed by sACN keeps its own timing; one not fed yet is held, so an
  // Art-Net frame that comes for it waits for the sync as the others do.
  for (PortCore& p : ports_) {
    if (p.hold == Hold::kNone && (p.protocols & Bit(Protocol::kSacn)) == 0) {
      StartHold(p, Hold::kArtSync);
    }
  }
}

void Core::ReleaseArtNet() {
  if (!art_holding_) return;
  for (PortCore& p : ports_) {
    if (p.hold == Hold::kArtSync) Release(p);
  }
}

// Unlike ReleaseArtNet this ends the holds too, and clearing art_holding_ keeps Receive from
// starting new ones.
void Core::StopArtNet() {
  if (!art_holding_) return;
  for (PortCore& p : ports_) {
    if (p.hold == Hold::kArtSync) EndHold(p, true);
  }
  art_holding_ = false;
}

void Core::FollowSync(PortCore& p, std::uint16_t address) {
  if (address == 0) {
    // Not synchronized: what waits goes out, and this frame at once.
    if (p.hold != Hold::kNone) EndHold(p, true);
    p.sync = SyncState::kImmediate;
    p.sync_address = 0;
    return;
  }
  // The address is already followed, waiting or lapsed. sync_due is not moved, so frames alone
  // cannot prolong a wait; only a synchronization does.
  if (p.sync_address == address && p.sync != SyncState::kImmediate) return;
  // What waits for the former address has to go out before StartHold, which overwrites the held
  // frame with the output.
  if (p.hold != Hold::kNone) EndHold(p, true);
  p.sync_address = address;
  p.sync = SyncState::kWaiting;
  p.sync_due = now_ + kSyncLossTimeout;
  StartHold(p, Hold::kSacnSync);
}

void Core::Synchronize(std::uint16_t address) {
  // Zero stands for no address and is also what an unsynchronized port stores, so it must not
  // match.
  if (address == 0) return;
  for (PortCore& p : ports_) {
    if (p.sync_address != address) continue;
    if (p.sync == SyncState::kWaiting) {
      Release(p);
      p.sync_due = now_ + kSyncLossTimeout;
    } else if (p.sync == SyncState::kLapsed) {
      // Heard again: the next frame naming it waits for it once more.
      p.sync = SyncState::kImmediate;
    }
  }
}

std::uint16_t Core::sync_address(int port) const {
  return ValidPort(port) ? At(port).sync_address : 0;
}

bool Core::held(int port) const {
  return ValidPort(port) && At(port).hold != Hold::kNone;
}

// The time is clamped, so 0 becomes 1 s and 90 becomes 60 s. The mode is read only when the
// failsafe engages; a port already engaged keeps its output.
void Core::SetFailsafe(int port, FailsafeMode mode, std::chrono::seconds time) {
  if (!ValidPort(port)) return;
  PortCore& p = At(port);
  p.failsafe = mode;
  p.failsafe_time = std::clamp(time, kFailsafeTimeMin, kFailsafeTimeMax);
}

void Core::SetFailsafeScene(int port, const DmxFrame& scene) {
  if (ValidPort(port)) At(port).scene = scene;
}

FailsafeMode Core::failsafe_mode(int port) const {
  return ValidPort(port) ? At(port).failsafe : FailsafeMode::kHold;
}

std::chrono::seconds Core::failsafe_time(int port) const {
  return ValidPort(port) ? At(port).failsafe_time : kFailsafeTimeDefault;
}

bool Core::failsafe_engaged(int port) const {
  return ValidPort(port) && At(port).failsafe_engaged;
}

void Core::Engage(PortCore& p) {
  // Set before the mode is looked at, so that kHold counts as engaged too and Expire does not come
  // back to this port until levels arrive.
  p.failsafe_engaged = true;
  if (p.failsafe == FailsafeMode::kHold) return;  // the output stays as it is
  // Whatever a sync held is no longer to come.
  EndHold(p, false);
  // With the gate closed the port is engaged, but nothing is written.
  if (!frames_.PortOutActive[static_cast<std::size_t>(p.number - 1)]) return;
  switch (p.failsafe) {
    case FailsafeMode::kHold:
      break;  // returned above
    case FailsafeMode::kZero:
      Put(p, DmxFrame{});
      break;
    case FailsafeMode::kFull:
      Put(p, FullFrame());
      break;
    case FailsafeMode::kScene:
      Put(p, p.scene);
      break;
  }
}

int Core::source_count(int port) const {
  return ValidPort(port) ? mergers_[static_cast<std::size_t>(port - 1)].source_count() : 0;
}

// The reference is to the live record, whose content changes as the slot is freed and taken again;
// copy it to keep it.
const Source& Core::SlotSource(int port, int slot) const {
  if (!ValidPort(port) || slot < 0 || slot >= kMaxSources) return kFreeSlot;
  return At(port).sources[static_cast<std::size_t>(slot)];
}

const Source* Core::FindSource(int port, const SourceKey& key, Protocol protocol) const {
  if (!ValidPort(port)) return nullptr;
  const PortCore& p = At(port);
  if ((p.protocols & Bit(protocol)) == 0) return nullptr;
  for (const Source& s : p.sources) {
    if (s.key == key && s.protocol == protocol) return &s;
  }
  return nullptr;
}

// A port out of range is clamped, not refused: 0 reads port 1 and 9 reads port 4.
Merger::SlotView Core::Slot(int port, int slot) const {
  return mergers_[static_cast<std::size_t>(std::clamp(port, 1, kPortCount) - 1)].Slot(slot);
}

void Core::Owners(int port, std::array<std::uint8_t, kDmxChannels>& owner) const {
  if (!ValidPort(port)) {
    owner.fill(Merger::kNoOwner);
    return;
  }
  mergers_[static_cast<std::size_t>(port - 1)].Owners(owner);
}

// Builds the mask from the owner of each channel. If slots 0 and 2 own channels between them, the
// result is 1 + 4 = 5; a held source that owns no channel has no bit.
std::uint32_t Core::Contributors(int port) const {
  std::array<std::uint8_t, kDmxChannels> owner{};
  Owners(port, owner);
  std::uint32_t bits = 0;
  for (const std::uint8_t o : owner) {
    if (o != Merger::kNoOwner) bits |= 1U << o;
  }
  return bits;
}

bool Core::FedSince(int port, TimePoint since) const {
  // fed is needed as well, because last_fed starts at the clock's zero and would pass for a
  // `since` of zero.
  return ValidPort(port) && At(port).fed && At(port).last_fed >= since;
}

std::uint64_t Core::output_changes(int port) const {
  if (!ValidPort(port)) return 0;
  // Writes to a held frame are not the output's: its release is.
  const PortCore& p = At(port);
  const std::uint64_t merged = p.hold != Hold::kNone
                                   ? p.merges_at_hold
                                   : mergers_[static_cast<std::size_t>(port - 1)].output_changes();
  // Keeps the count steady across a hold. With 40 merges at its start the result stays at 40 while
  // held; 7 held merges and one release that changes the output then give 47 - 7 + 1 = 41.
  return merged - p.merges_held + p.own_changes;
}

}  // namespace veltrane::dmx
