// SPDX-License-Identifier: MIT
// The receive side of sACN: packets of the universes the ports listen to
// become the ports' output frames, through the DMX core's merge point of
// each port (dmx/core.h), keyed by the source's CID with the packet's
// priority. The core holds the sources; this side parses, checks sequence
// numbers and says which port a universe's packets go to.
//
// How the caller uses it (the runtime, on its thread):
//   Receiver receiver(core, observer);
//   receiver.Listen(1, 7);                    // port 1 takes sACN universe 7
//   ... for each datagram the sACN socket hands on:
//   receiver.Receive(sender, bytes, clock.Now());
//   ... when the timer armed to receiver.NextDeadline() fires (and at any
//   other time):
//   receiver.Expire(clock.Now());
//   ... and hands the ports the observer heard OutputChanged for to their
//   devices.
//
// The rules, per port:
// - A data packet (start code 0) of a source is merged with its priority:
//   per channel the highest priority wins, equal priorities merge HTP.
// - Start code 0xDD gives the source's priority per channel (0: it does not
//   drive the channel; channels beyond the packet's slots count as 0). The
//   last one a source sent holds until the source has sent none for 2.5 s;
//   then its packets' priority holds again for all its channels. A source
//   may send 0xDD before its first levels: it is held with no channel.
// - Any other start code is counted and ignored (it neither refreshes the
//   source nor moves its sequence).
// - Sequence numbers, per source: a packet whose (int8)(sequence - last) is
//   in -19..0 is dropped (E1.31's discard window); one further back is taken
//   as a source that started again.
// - Preview_Data packets are dropped before anything else: no output, no
//   source made or refreshed.
// - A source is gone when it sends Stream_Terminated (its packet's levels
//   are ignored) or after 2.5 s without a packet it took; the rest merge on.
//   Sources that fall silent together go together (one merge of those
//   left, whatever their order). When every source is gone, or none left
//   carries a channel, the port holds its last levels.
// - Up to `source_limit` sources (8 by default, the merger's most); a new
//   source beyond is dropped and told once, until one of the port's sources
//   goes.
// - A data packet that names a synchronization address is held by the core
//   until a synchronization packet for that address (any source's) comes,
//   or output at once again after 2.5 s without one (dmx/core.h).
//   Universe discovery packets are read (validated) and otherwise left alone.
//
// Output: each port's merge writes the port's frame (PortOutFrame) in
// place, only while its gate (PortOutActive) is true; the observer hears
// OutputChanged when a merge changed the frame's levels.
//
// Nothing is allocated per packet; nothing reads a clock (time enters as the
// `now` of each call, from the runtime's steady clock). One thread, one entry
// at a time; the observer must not call back into the Receiver.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dmx/core.h"
#include "dmx/frames.h"
#include "dmx/source_key.h"
#include "sacn/wire.h"

namespace veltrane::sacn {

using TimePoint = std::chrono::steady_clock::time_point;

// E1.31's network data loss time: a source silent this long is gone.
inline constexpr std::chrono::milliseconds kSourceLossTimeout = dmx::kSacnLossTimeout;
// A source that sent per-channel priorities and then none for this long
// falls back to its packets' priority.
inline constexpr std::chrono::milliseconds kChannelPriorityTimeout = dmx::kChannelPriorityTimeout;
// Packets this far behind a source's last one, or less, are dropped.
inline constexpr int kSequenceDiscardWindow = 20;  // (int8)(new - last) in -19..0

// A source as the operator's log names it. The name is a view valid during
// the call only.
struct SourceInfo {
  int port = 0;  // 1..4
  std::uint16_t universe = 0;
  Cid cid{};
  std::string_view name;
  std::uint32_t address = 0;  // IPv4 of its last packet, first octet in the high byte
  std::uint8_t priority = 0;  // of its last data packet
};

// kTimedOut: no packet for 2.5 s; kTerminated: it sent Stream_Terminated;
// kStopped: the port stopped listening to its universe (Listen,
// StopListening) or took another protocol's data.
using GoneReason = dmx::GoneReason;
using dmx::GoneReasonName;  // "timed out", "terminated", ...

// What the Receiver tells its owner, from inside its entries.
class ReceiverObserver {
 public:
  virtual ~ReceiverObserver() = default;
  // A port holds a new source (its first packet taken).
  virtual void SourceAppeared(const SourceInfo& source) = 0;
  virtual void SourceGone(const SourceInfo& source, GoneReason why) = 0;
  // A new source was refused at the port's limit: told once until one of the
  // port's sources goes.
  virtual void SourceLimitReached(const SourceInfo& refused) = 0;
  // A merge changed the port's output frame since it was last told.
  virtual void OutputChanged(int port) = 0;
};

// Tells nothing: for benchmarks and fuzzers.
class NullReceiverObserver final : public ReceiverObserver {
 public:
  void SourceAppeared(const SourceInfo&) override {}
  void SourceGone(const SourceInfo&, GoneReason) override {}
  void SourceLimitReached(const SourceInfo&) override {}
  void OutputChanged(int) override {}
};

struct ReceiverSettings {
  int source_limit = dmx::kMaxSources;  // per port, 1..kMaxSources
};

// A held source, for views and tests.
struct SourceView {
  Cid cid{};
  std::string_view name;  // valid until the next entry
  std::uint32_t address = 0;
  std::uint8_t priority = 0;
  std::uint8_t last_sequence = 0;
  TimePoint last_packet{};
  bool channel_priorities = false;  // its last 0xDD holds
};

class Receiver final : private dmx::CoreObserver {
 public:
  static constexpr int kPorts = dmx::kPortCount;

  // `core` (the ports' merge points, output frames and gates) and `observer`
  // are owned by the caller and outlive the receiver, which hears of the
  // core's sACN sources from now on.
  Receiver(dmx::Core& core, ReceiverObserver& observer, ReceiverSettings settings = {});
  ~Receiver() override;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Port p (1..4) takes sACN universe `universe` (1..63999); another
  // universe than before lets the port's sources go (told, kStopped). The
  // output frame is not touched. Returns false (and changes nothing) for a
  // port or universe out of range.
  bool Listen(int port, std::uint16_t universe);
  // Port p takes no sACN: its sources go (told, kStopped); its frame stays.
  void StopListening(int port);
  // The universe port p listens to; 0 when none.
  std::uint16_t universe(int port) const;

  // One received datagram from `sender` (IPv4, first octet high) at `now`:
  // parsed, then handled by the rules above. kNone when taken.
  DropReason Receive(std::uint32_t sender, std::span<const std::uint8_t> datagram, TimePoint now);
  // The same for a packet already parsed (ParseDatagram gave kNone).
  DropReason Handle(const Packet& packet, std::uint32_t sender, TimePoint now);

  // Sources silent for 2.5 s go (told, kTimedOut); per-channel priorities
  // not renewed for 2.5 s give way to the packet priority; the core's other
  // timed rules (the synchronization lapse, the failsafe) run too.
  void Expire(TimePoint now);
  // When Expire next has something to do; nothing while no source is held.
  std::optional<TimePoint> NextDeadline() const;

  // Datagrams dropped for `reason` since the receiver was made (kNone: taken).
  std::uint64_t DropCount(DropReason reason) const {
    return counts_[static_cast<std::size_t>(reason)];
  }

  // The sources port p holds, in no particular order; empty for a port out
  // of range.
  int source_count(int port) const;
  SourceView Source(int port, int index) const;

 private:
  struct PortState {
    int number = 0;  // 1..4
    std::uint16_t universe = 0;
    std::uint64_t told_changes = 0;  // the core's output_changes() last told of
  };

  DropReason HandleData(PortState& port, const Packet& packet, std::uint32_t sender);
  void TellIfChanged(PortState& port);
  SourceInfo Info(int port, const dmx::Source& source) const;

  // dmx::CoreObserver: the core's sACN sources, told in this side's words.
  void SourceAdded(int port, const dmx::Source& source) override;
  void SourceGone(int port, const dmx::Source& source, dmx::GoneReason why) override;
  void SourceLimitReached(int port, const dmx::Source& refused) override;
  void MergeStarted(int) override {}
  void MergeEnded(int) override {}

  dmx::Core& core_;
  ReceiverObserver& observer_;
  std::array<PortState, kPorts> ports_{};
  std::array<std::uint64_t, kDropReasonCount> counts_{};
  dmx::DmxFrame channel_priorities_{};  // a 0xDD packet's, cut to 200
};

}  // namespace veltrane::sacn
