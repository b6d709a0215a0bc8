// SPDX-License-Identifier: MIT
#include "sacn/receiver.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace veltrane::sacn {
namespace {

// The Receiver times sources out itself (any packet it takes refreshes a
// source, and it must tell why one went), so the merger never does, and
// never keeps a last source: when all are gone the output simply stays.
dmx::MergerSettings MergerSettingsFor(int limit) {
  return {.source_limit = limit,
          .timeout = std::numeric_limits<dmx::MergeTime>::max(),
          .keep_last_source = false};
}

template <std::size_t... I>
std::array<dmx::Merger, sizeof...(I)> MakeMergers(std::index_sequence<I...>,
                                                  dmx::PortFrames& frames, int limit,
                                                  dmx::MergeObserver& observer) {
  return {dmx::Merger(static_cast<int>(I) + 1, MergerSettingsFor(limit), frames.PortOutFrame[I],
                      frames.PortOutActive[I], observer)...};
}

// The merger's time: milliseconds of the steady clock (it only orders frames).
dmx::MergeTime MergeTimeOf(TimePoint t) {
  return static_cast<dmx::MergeTime>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

bool ValidPort(int port) {
  return port >= 1 && port <= Receiver::kPorts;
}

}  // namespace

std::string_view GoneReasonName(GoneReason reason) {
  switch (reason) {
    case GoneReason::kTimedOut: return "timed out";
    case GoneReason::kTerminated: return "terminated";
    case GoneReason::kStopped: return "port stopped listening";
  }
  return "";
}

Receiver::Receiver(dmx::PortFrames& frames, ReceiverObserver& observer, ReceiverSettings settings)
    : observer_(observer),
      limit_(std::clamp(settings.source_limit, 1, dmx::kMaxSources)),
      mergers_(MakeMergers(std::make_index_sequence<kPorts>{}, frames, limit_, sink_)) {
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    ports_[i].number = static_cast<int>(i) + 1;
  }
}

bool Receiver::Listen(int port, std::uint16_t universe) {
  if (!ValidPort(port) || universe < kUniverseFirst || universe > kUniverseLast) return false;
  PortState& p = ports_[static_cast<std::size_t>(port - 1)];
  if (p.universe == universe) return true;
  DropAll(p, GoneReason::kStopped);
  p.universe = universe;
  return true;
}

void Receiver::StopListening(int port) {
  if (!ValidPort(port)) return;
  PortState& p = ports_[static_cast<std::size_t>(port - 1)];
  DropAll(p, GoneReason::kStopped);
  p.universe = 0;
}

std::uint16_t Receiver::universe(int port) const {
  return ValidPort(port) ? ports_[static_cast<std::size_t>(port - 1)].universe : 0;
}

DropReason Receiver::Receive(std::uint32_t sender, std::span<const std::uint8_t> datagram,
                             TimePoint now) {
  Packet packet;
  const DropReason parsed = ParseDatagram(datagram, &packet);
  if (parsed != DropReason::kNone) {
    ++counts_[static_cast<std::size_t>(parsed)];
    return parsed;
  }
  return Handle(packet, sender, now);
}

DropReason Receiver::Handle(const Packet& packet, std::uint32_t sender, TimePoint now) {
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
        const DropReason r = HandleData(port, packet, sender, now);
        if (first) result = r;
        first = false;
      }
    }
  }
  // Synchronization and discovery: read, and nothing to do.
  ++counts_[static_cast<std::size_t>(result)];
  return result;
}

DropReason Receiver::HandleData(PortState& port, const Packet& packet, std::uint32_t sender,
                                TimePoint now) {
  const DataPacket& data = packet.data;
  const dmx::SourceKey key = dmx::SourceKey::FromCid(packet.cid);
  dmx::Merger& merger = mergers_[static_cast<std::size_t>(port.number - 1)];
  SourceRecord* record = nullptr;
  for (SourceRecord& r : port.sources) {
    if (r.key == key) record = &r;
  }
  if (record != nullptr) {
    // E1.31's discard window: the last 20 behind, the last one included; a
    // jump further back is a source that started again.
    const auto behind = static_cast<std::int8_t>(data.sequence - record->last_sequence);
    if (behind <= 0 && behind > -kSequenceDiscardWindow) return DropReason::kOutOfSequence;
    record->last_sequence = data.sequence;
    record->last_packet = now;
    record->address = sender;
    if (data.stream_terminated()) {
      RemoveSource(port, static_cast<std::size_t>(record - port.sources.data()),
                   GoneReason::kTerminated);
      return DropReason::kNone;
    }
  } else {
    if (data.stream_terminated()) return DropReason::kUnknownSourceEnded;
    int held = 0;
    for (SourceRecord& r : port.sources) {
      if (r.key.IsNone()) {
        if (record == nullptr) record = &r;
      } else {
        ++held;
      }
    }
    if (held >= limit_ || record == nullptr) {
      if (!port.limit_told) {
        port.limit_told = true;
        observer_.SourceLimitReached({.port = port.number,
                                      .universe = port.universe,
                                      .cid = packet.cid,
                                      .name = SourceNameText(data.source_name),
                                      .address = sender,
                                      .priority = data.priority});
      }
      return DropReason::kSourceLimit;
    }
    *record = {};
    record->key = key;
    record->cid = packet.cid;
    std::copy(data.source_name.begin(), data.source_name.end(), record->name.begin());
    record->address = sender;
    record->priority = data.priority;
    record->last_sequence = data.sequence;
    record->last_packet = now;
    // Held with no channel until its first levels, so that priorities sent
    // first have a source to belong to.
    merger.Receive(key, data.priority, {}, MergeTimeOf(now));
    observer_.SourceAppeared(Info(port, *record));
  }

  if (data.start_code == kStartCodeLevels) {
    record->priority = data.priority;
    merger.Receive(key, data.priority, data.slots, MergeTimeOf(now));
  } else {
    // Per-channel priorities: above 200 is taken as 200; a packet of no
    // slot drives no channel (an empty span would withdraw them).
    dmx::DmxFrame& p = channel_priorities_;
    const std::size_t n = std::max<std::size_t>(data.slots.size(), 1);
    p[0] = 0;
    for (std::size_t c = 0; c < data.slots.size(); ++c) {
      p[c] = std::min(data.slots[c], kPriorityMax);
    }
    merger.SetChannelPriorities(key, std::span<const std::uint8_t>(p.data(), n));
    record->channel_priorities = true;
    record->last_channel_priorities = now;
  }
  UpdateDue(port, static_cast<std::size_t>(record - port.sources.data()));
  TellIfChanged(port);
  return DropReason::kNone;
}

void Receiver::UpdateDue(PortState& port, std::size_t slot) {
  const SourceRecord& r = port.sources[slot];
  TimePoint due = TimePoint::max();
  if (!r.key.IsNone()) {
    due = r.last_packet + kSourceLossTimeout;
    if (r.channel_priorities) due = std::min(due, r.last_channel_priorities + kChannelPriorityTimeout);
  }
  port.due[slot] = due;
}

void Receiver::RemoveSource(PortState& port, std::size_t slot, GoneReason why) {
  SourceRecord& record = port.sources[slot];
  mergers_[static_cast<std::size_t>(port.number - 1)].Remove(record.key);
  port.limit_told = false;
  observer_.SourceGone(Info(port, record), why);
  record = {};
  UpdateDue(port, slot);
  TellIfChanged(port);
}

void Receiver::DropAll(PortState& port, GoneReason why) {
  // Forgotten at once, not removed one by one: a removal merges the others
  // again, and the port's frame is to stay as it is.
  mergers_[static_cast<std::size_t>(port.number - 1)].ForgetSources();
  port.limit_told = false;
  for (SourceRecord& record : port.sources) {
    if (record.key.IsNone()) continue;
    observer_.SourceGone(Info(port, record), why);
    record = {};
  }
  port.due.fill(TimePoint::max());
}

void Receiver::Expire(TimePoint now) {
  for (PortState& port : ports_) {
    dmx::Merger& merger = mergers_[static_cast<std::size_t>(port.number - 1)];
    // Per-channel priorities not renewed give way first, then the silent
    // sources go together in one removal: several that fall silent at once
    // leave the same output whatever their order (with none left carrying a
    // channel, the merge from before they went).
    std::array<dmx::SourceKey, dmx::kMaxSources> going{};
    std::size_t count = 0;
    for (SourceRecord& record : port.sources) {
      if (record.key.IsNone()) continue;
      if (now - record.last_packet >= kSourceLossTimeout) {
        going[count++] = record.key;
      } else if (record.channel_priorities &&
                 now - record.last_channel_priorities >= kChannelPriorityTimeout) {
        record.channel_priorities = false;
        merger.SetChannelPriorities(record.key, {});
      }
    }
    if (count != 0) {
      merger.Remove(std::span<const dmx::SourceKey>(going.data(), count));
      port.limit_told = false;
      for (SourceRecord& record : port.sources) {
        if (record.key.IsNone() || now - record.last_packet < kSourceLossTimeout) continue;
        observer_.SourceGone(Info(port, record), GoneReason::kTimedOut);
        record = {};
      }
    }
    for (std::size_t slot = 0; slot < port.sources.size(); ++slot) UpdateDue(port, slot);
    TellIfChanged(port);
  }
}

std::optional<TimePoint> Receiver::NextDeadline() const {
  std::optional<TimePoint> next;
  const auto consider = [&next](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const PortState& port : ports_) {
    for (const TimePoint due : port.due) {
      if (due != TimePoint::max()) consider(due);
    }
  }
  return next;
}

void Receiver::TellIfChanged(PortState& port) {
  const std::uint64_t changes = mergers_[static_cast<std::size_t>(port.number - 1)].output_changes();
  if (changes == port.told_changes) return;
  port.told_changes = changes;
  observer_.OutputChanged(port.number);
}

SourceInfo Receiver::Info(const PortState& port, const SourceRecord& record) const {
  return {.port = port.number,
          .universe = port.universe,
          .cid = record.cid,
          .name = SourceNameText(record.name),
          .address = record.address,
          .priority = record.priority};
}

int Receiver::source_count(int port) const {
  if (!ValidPort(port)) return 0;
  const auto& sources = ports_[static_cast<std::size_t>(port - 1)].sources;
  return static_cast<int>(std::count_if(sources.begin(), sources.end(),
                                        [](const SourceRecord& r) { return !r.key.IsNone(); }));
}

SourceView Receiver::Source(int port, int index) const {
  if (!ValidPort(port) || index < 0) return {};
  int k = 0;
  for (const SourceRecord& r : ports_[static_cast<std::size_t>(port - 1)].sources) {
    if (r.key.IsNone()) continue;
    if (k++ == index) {
      return {.cid = r.cid,
              .name = SourceNameText(r.name),
              .address = r.address,
              .priority = r.priority,
              .last_sequence = r.last_sequence,
              .last_packet = r.last_packet,
              .channel_priorities = r.channel_priorities};
    }
  }
  return {};
}

}  // namespace veltrane::sacn
