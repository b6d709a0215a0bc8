// SPDX-License-Identifier: MIT
#include "sacn/receiver.h"

#include <algorithm>

namespace veltrane::sacn {
namespace {

// Routes sACN packets to the DMX core for each port listening to their universe, and passes the
// core's source events on to the observer. Receive parses and hands good packets to Handle, which
// sets the core's time and then either runs HandleData per matching port or releases synchronized
// data. Output changes are found by comparing the core's change counter for a port with the value
// last told, so TellIfChanged has to follow each core call here that may have merged.
bool ValidPort(int port) {
  return port >= 1 && port <= Receiver::kPorts;
}

Cid CidOf(const dmx::SourceKey& key) {
  Cid cid{};
  std::copy(key.bytes.begin(), key.bytes.end(), cid.begin());
  return cid;
}

}  // namespace

Receiver::Receiver(dmx::Core& core, ReceiverObserver& observer, ReceiverSettings settings)
    : core_(core), observer_(observer) {
  core_.SetSourceLimit(dmx::Protocol::kSacn, settings.source_limit);
  core_.SetObserver(dmx::Protocol::kSacn, this);
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    ports_[i].number = static_cast<int>(i) + 1;
    // Starting from the core's present count keeps changes made before this receiver existed from
    // being told as new.
    ports_[i].told_changes = core_.output_changes(ports_[i].number);
  }
}

Receiver::~Receiver() {
  // The core outlives this object, so it must not keep a pointer to it.
  core_.SetObserver(dmx::Protocol::kSacn, nullptr);
}

bool Receiver::Listen(int port, std::uint16_t universe) {
  if (!ValidPort(port) || universe < kUniverseFirst || universe > kUniverseLast) return false;
  PortState& p = ports_[static_cast<std::size_t>(port - 1)];
  // Listening again to the same universe keeps the port's sources; going on would drop them.
  if (p.universe == universe) return true;
  // The sources go before the universe is overwritten, because Info reads the port's universe and
  // their SourceGone reports should name the old one.
  core_.ForgetSources(port, dmx::Protocol::kSacn);
  p.universe = universe;
  return true;
}

void Receiver::StopListening(int port) {
  if (!ValidPort(port)) return;
  core_.ForgetSources(port, dmx::Protocol::kSacn);
  ports_[static_cast<std::size_t>(port - 1)].universe = 0;
}

std::uint16_t Receiver::universe(int port) const {
  return ValidPort(port) ? ports_[static_cast<std::size_t>(port - 1)].universe : 0;
}

DropReason Receiver::Receive(std::uint32_t sender, std::span<const std::uint8_t> datagram,
                             TimePoint now) {
  Packet packet;
  const DropReason parsed = ParseDatagram(datagram, &packet);
  if (parsed != DropReason::kNone) {
    // Only parse failures are counted here. Handle counts the outcome of the rest, kNone included,
    // so a datagram is counted once.
    ++counts_[static_cast<std::size_t>(parsed)];
    return parsed;
  }
  return Handle(packet, sender, now);
}

DropReason Receiver::Handle(const Packet& packet, std::uint32_t sender, TimePoint now) {
  // The core calls below take no time of their own, so this has to come first.
  core_.SetTime(now);
  DropReason result = DropReason::kNone;
  if (packet.kind == PacketKind::kData) {
    const DataPacket& data = packet.data;
    if (data.preview()) {
      result = DropReason::kPreview;
    } else if (data.start_code != kStartCodeLevels &&
               data.start_code != kStartCodeChannelPriorities) {
      result = DropReason::kUnknownStartCode;
    } else {
      // Every port on the universe takes it (two ports may share one); the
      // first one's outcome is counted, the others' being the same but for
      // their limits.
      result = DropReason::kNoPort;
      bool first = true;
      for (PortState& port : ports_) {
        if (port.universe != data.universe) continue;
        const DropReason r = HandleData(port, packet, sender);
        // If ports 1 and 3 share a universe, and port 1 takes the packet while port 3 is at its
        // source limit, the packet counts as kNone.
        if (first) result = r;
        first = false;
      }
    }
  } else if (packet.kind == PacketKind::kSync) {
    // Any source's synchronization releases what waits for its address.
    core_.Synchronize(packet.sync.sync_address);
    // A synchronization packet names an address, not a universe, so the output of any port may
    // have changed.
    for (PortState& port : ports_) TellIfChanged(port);
  }
  // Discovery: read, and nothing to do.
  ++counts_[static_cast<std::size_t>(result)];
  return result;
}

DropReason Receiver::HandleData(PortState& port, const Packet& packet, std::uint32_t sender) {
  const DataPacket& data = packet.data;
  const dmx::SourceKey key = dmx::SourceKey::FromCid(packet.cid);
  const dmx::Source* held = core_.FindSource(port.number, key, dmx::Protocol::kSacn);
  if (held != nullptr) {
    // E1.31's discard window: the last 20 behind, the last one included; a
    // jump further back is a source that started again.
    const auto behind = static_cast<std::int8_t>(data.sequence - held->sequence);
    // The int8 cast makes the distance wrap with the sequence. After 250, a packet numbered 4 is
    // 10 ahead and taken; 250 again gives 0 and 231 gives -19, both dropped; 230 gives -20 and is
    // taken as a restart.
    if (behind <= 0 && behind > -kSequenceDiscardWindow) return DropReason::kOutOfSequence;
    if (data.stream_terminated()) {
      (void)core_.Terminate(port.number, key);
      // Without the ended source the remaining ones may merge to other levels.
      TellIfChanged(port);
      return DropReason::kNone;
    }
  } else if (data.stream_terminated()) {
    // Going on would create a source just to hold one that has already ended.
    return DropReason::kUnknownSourceEnded;
  }

  dmx::Feed feed;
  feed.key = key;
  feed.protocol = dmx::Protocol::kSacn;
  feed.priority = data.priority;
  feed.address = sender;
  feed.name = data.source_name;
  feed.sequence = data.sequence;
  feed.sync_address = data.sync_address;
  if (data.start_code == kStartCodeLevels) {
    if (core_.Receive(port.number, feed, data.slots) == dmx::MergeResult::kSourceLimit) {
      return DropReason::kSourceLimit;
    }
  } else {
    if (held == nullptr) {
      // Held with no channel until its first levels, so that priorities sent
      // first have a source to belong to.
      if (core_.Receive(port.number, feed, {}) == dmx::MergeResult::kSourceLimit) {
        return DropReason::kSourceLimit;
      }
    } else {
      // A priorities packet has no levels to merge, so for a source already held the core gets
      // just the sequence number and sender, not a Receive with an empty span.
      core_.Heard(port.number, key, data.sequence, sender);
    }
    // Per-channel priorities: above 200 is taken as 200; a packet of no
    // slot drives no channel (an empty span would withdraw them).
    dmx::DmxFrame& p = channel_priorities_;
    // Slots 100, 0, 250 are passed on as 100, 0, 200 with n = 3. With no slots, n is 1 and the
    // zero set below is all that is passed. The buffer is reused between packets, so the span must
    // end at n to leave out older values.
    const std::size_t n = std::max<std::size_t>(data.slots.size(), 1);
    p[0] = 0;
    for (std::size_t c = 0; c < data.slots.size(); ++c) {
      p[c] = std::min(data.slots[c], kPriorityMax);
    }
    (void)core_.SetChannelPriorities(port.number, key, std::span<const std::uint8_t>(p.data(), n));
  }
  TellIfChanged(port);
  return DropReason::kNone;
}

void Receiver::Expire(TimePoint now) {
  core_.Expire(now);
  for (PortState& port : ports_) TellIfChanged(port);
}

std::optional<TimePoint> Receiver::NextDeadline() const {
  const TimePoint next = core_.NextDeadline();
  // The core's max() means that nothing is due; it becomes nullopt so that no timer is armed to
  // it.
  if (next == TimePoint::max()) return std::nullopt;
  return next;
}

void Receiver::TellIfChanged(PortState& port) {
  const std::uint64_t changes = core_.output_changes(port.number);
  if (changes == port.told_changes) return;
  // Stored before the observer is called. Several changes since the last call are told as one.
  port.told_changes = changes;
  observer_.OutputChanged(port.number);
}

SourceInfo Receiver::Info(int port, const dmx::Source& source) const {
  return {.port = port,
          .universe = universe(port),
          .cid = CidOf(source.key),
          .name = source.Name(),
          .address = source.address,
          .priority = source.priority};
}

void Receiver::SourceAdded(int port, const dmx::Source& source) {
  observer_.SourceAppeared(Info(port, source));
}

void Receiver::SourceGone(int port, const dmx::Source& source, dmx::GoneReason why) {
  observer_.SourceGone(Info(port, source), why);
}

void Receiver::SourceLimitReached(int port, const dmx::Source& refused) {
  observer_.SourceLimitReached(Info(port, refused));
}

int Receiver::source_count(int port) const {
  if (!ValidPort(port)) return 0;
  int n = 0;
  for (int slot = 0; slot < dmx::kMaxSources; ++slot) {
    const dmx::Source& s = core_.SlotSource(port, slot);
    // The core's slots are shared between protocols and may be empty, so both are checked; Source
    // must filter the same way for its indexes to match this count.
    if (!s.key.IsNone() && s.protocol == dmx::Protocol::kSacn) ++n;
  }
  return n;
}

SourceView Receiver::Source(int port, int index) const {
  if (!ValidPort(port) || index < 0) return {};
  int k = 0;
  for (int slot = 0; slot < dmx::kMaxSources; ++slot) {
    const dmx::Source& s = core_.SlotSource(port, slot);
    if (s.key.IsNone() || s.protocol != dmx::Protocol::kSacn) continue;
    // k counts sACN sources, not slots: if just slots 1 and 3 hold them, index 1 gives slot 3. An
    // index past the last one ends in the default view below.
    if (k++ == index) {
      return {.cid = CidOf(s.key),
              .name = s.Name(),
              .address = s.address,
              .priority = s.priority,
              .last_sequence = s.sequence,
              .last_packet = s.last_seen,
              .channel_priorities = s.channel_priorities};
    }
  }
  return {};
}

}  // namespace veltrane::sacn
