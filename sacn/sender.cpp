// SPDX-License-Identifier: MIT
#include "sacn/sender.h"

#include <algorithm>
#include <cstring>

namespace veltrane::sacn {

// Keeps a fixed table of streams, one slot per universe being sent, and turns levels into queued
// datagrams. SendLevels finds or claims a slot, stores the frame there and passes it to
// SendPacket, which Stop also uses to repeat the stored frame with the terminate option. Starting
// a stream makes discovery due at once, and stopping the last one clears the deadline. SetIdentity
// should come before the first SendLevels, since each packet is built from the identity held at
// that moment.
Sender::Sender(DatagramSender& out) : out_(out) {}

void Sender::SetIdentity(const Cid& cid, std::string_view source_name, std::uint8_t priority) {
  cid_ = cid;
  name_ = {};
  name_length_ = std::min(source_name.size(), kSourceNameLen - 1);
  std::memcpy(name_.data(), source_name.data(), name_length_);
  SetPriority(priority);
}

void Sender::SetPriority(std::uint8_t priority) {
  priority_ = std::min(priority, kPriorityMax);
}

// Universe 0 marks a free slot, so Find(0) returns the first free one, or null when the table is
// full.
Sender::Stream* Sender::Find(std::uint16_t universe) {
  for (Stream& s : streams_) {
    if (s.universe == universe) return &s;
  }
  return nullptr;
}

const Sender::Stream* Sender::Find(std::uint16_t universe) const {
  for (const Stream& s : streams_) {
    if (s.universe == universe) return &s;
  }
  return nullptr;
}

bool Sender::Sending(std::uint16_t universe) const {
  // Without the test for 0, a free slot would be taken for a running stream.
  return universe != 0 && Find(universe) != nullptr;
}

bool Sender::SendLevels(std::uint16_t universe, std::span<const std::uint8_t> levels,
                        SenderTimePoint now) {
  // This also keeps 0 out of the lookup below, where it would match a free slot.
  if (universe < kUniverseFirst || universe > kUniverseLast) return false;
  Stream* stream = Find(universe);
  if (stream == nullptr) {
    stream = Find(0);
    if (stream == nullptr) return false;
    *stream = {};
    stream->universe = universe;
    ++running_;
    // A new universe is announced at once rather than up to 10 s later.
    next_discovery_ = now;
  }
  // Empty input gives n = 0, and the packet then carries the start code and no slots.
  const std::size_t n = std::min(levels.size(), dmx::kDmxChannels);
  if (n != 0) std::memcpy(stream->last.data(), levels.data(), n);
  // Clears what an earlier, longer frame left behind: 512 slots followed by 100 zeroes the last
  // 412.
  std::memset(stream->last.data() + n, 0, dmx::kDmxChannels - n);
  stream->slot_count = static_cast<std::uint16_t>(n);
  SendPacket(*stream, 0);
  return true;
}

void Sender::SendPacket(Stream& stream, std::uint8_t options) {
  const DataPacketFields fields{.cid = cid_,
                                .source_name = {name_.data(), name_length_},
                                .priority = priority_,
                                .sync_address = 0,
                                .sequence = stream.next_sequence++,
                                .options = options,
                                .universe = stream.universe,
                                .start_code = kStartCodeLevels};
  const std::size_t length = BuildDataPacket(
      fields, std::span<const std::uint8_t>(stream.last.data(), stream.slot_count), packet_);
  out_.Queue(MulticastAddress(stream.universe),
             std::span<const std::uint8_t>(packet_.data(), length));
}

void Sender::Stop(std::uint16_t universe) {
  // Universe 0 is turned away here, or Find would return a free slot and running_ would be
  // decremented for it.
  Stream* stream = universe == 0 ? nullptr : Find(universe);
  if (stream == nullptr) return;
  // Three, as E1.31 asks, so that a receiver that loses one still hears the end.
  for (int i = 0; i < kTerminatePackets; ++i) SendPacket(*stream, kOptionStreamTerminated);
  *stream = {};
  // Discovery has a deadline just while running_ is above 0.
  --running_;
  if (running_ == 0) next_discovery_.reset();
}

void Sender::StopAll() {
  for (Stream& s : streams_) {
    // Stop clears the slot in place and moves no other, so the loop can go on over the same array.
    if (s.universe != 0) Stop(s.universe);
  }
}

bool Sender::DiscoveryDue(SenderTimePoint now) const {
  return next_discovery_ && now >= *next_discovery_;
}

std::optional<SenderTimePoint> Sender::NextDeadline() const {
  return next_discovery_;
}

bool Sender::SendDiscoveryIfDue(SenderTimePoint now) {
  if (!DiscoveryDue(now)) return false;
  std::array<std::uint16_t, kMaxStreams> universes{};
  std::size_t count = 0;
  for (const Stream& s : streams_) {
    if (s.universe != 0) universes[count++] = s.universe;
  }
  // Slots are in order of claiming, while the list must ascend: slots 7, 3, 5 go out as 3, 5, 7.
  std::sort(universes.begin(), universes.begin() + static_cast<std::ptrdiff_t>(count));
  // Rounds up: 64 universes at 512 a page give (64 + 511) / 512 = 1.
  const std::size_t pages = std::max<std::size_t>(
      1, (count + kDiscoveryUniversesPerPage - 1) / kDiscoveryUniversesPerPage);
  for (std::size_t page = 0; page < pages; ++page) {
    const std::size_t first = page * kDiscoveryUniversesPerPage;
    const std::size_t n = std::min(kDiscoveryUniversesPerPage, count - first);
    const DiscoveryPacketFields fields{
        .cid = cid_,
        .source_name = {name_.data(), name_length_},
        .page = static_cast<std::uint8_t>(page),
        .last_page = static_cast<std::uint8_t>(pages - 1),
        .universes = std::span<const std::uint16_t>(universes.data() + first, n)};
    const std::size_t length = BuildDiscoveryPacket(fields, discovery_);
    out_.Queue(MulticastAddress(kDiscoveryUniverse),
               std::span<const std::uint8_t>(discovery_.data(), length));
  }
  // Counted from now, not from the old deadline, so a late call sends one list and no catch-up
  // burst.
  next_discovery_ = now + kDiscoveryInterval;
  return true;
}

}  // namespace veltrane::sacn
