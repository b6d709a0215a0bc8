// SPDX-License-Identifier: MIT
// The send side of sACN: a port's DMX input goes out as E1.31 data packets
// on its universe's multicast group, with the node's CID, its long name as
// the source name and its priority, a sequence number per universe; a
// stream that stops ends with three Stream_Terminated packets; and every
// 10 s universe discovery lists the universes being sent.
//
// How the caller uses it (the runtime, on its thread):
//   Sender sender(socket);                  // any DatagramSender
//   sender.SetIdentity(cid, long_name, 100);
//   ... when the caller's change/refresh timing says a port's input is due:
//   sender.SendLevels(universe, frame, now);   // the first one starts the stream
//   ... when the port stops sending (protocol switch, device gone, shutdown):
//   sender.Stop(universe);                  // three Stream_Terminated packets
//   ... when the timer armed to sender.NextDeadline() fires:
//   sender.SendDiscoveryIfDue(now);
//   sender.Flush();                         // or leave it to the socket's next drain
// The Sender decides no timing of levels: it sends when it is told to.
//
// Nothing is allocated per packet: the packet is built into a fixed buffer
// and handed to the DatagramSender, which copies it. One thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sacn/datagram_io.h"
#include "sacn/wire.h"

namespace veltrane::sacn {

using SenderTimePoint = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kDiscoveryInterval{10};  // E1.31's universe discovery period
inline constexpr int kTerminatePackets = 3;                    // Stream_Terminated packets at a stop

class Sender {
 public:
  // Streams sent at once; a universe past this is not started.
  static constexpr std::size_t kMaxStreams = 64;

  // `out` is owned by the caller and outlives the sender.
  explicit Sender(DatagramSender& out);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Who the node is on sACN: its CID, its source name (the node's long name;
  // the first 63 bytes are sent) and the priority of its packets (0..200;
  // above 200 is taken as 200). Applies from the next packet.
  void SetIdentity(const Cid& cid, std::string_view source_name, std::uint8_t priority);
  void SetPriority(std::uint8_t priority);
  const Cid& cid() const { return cid_; }
  std::uint8_t priority() const { return priority_; }

  // Sends `levels` (slot 1 first; its first 512 are sent, start code 0) as a
  // data packet of `universe` (1..63999) to its multicast group, with the
  // universe's next sequence number. The first packet of a universe starts
  // its stream, listed in discovery from now on. Returns false when the
  // universe is out of range or kMaxStreams streams are running.
  bool SendLevels(std::uint16_t universe, std::span<const std::uint8_t> levels,
                  SenderTimePoint now);
  // Ends `universe`'s stream: three Stream_Terminated packets with its last
  // levels and the next sequence numbers; it leaves the discovery list.
  // Nothing when the universe is not being sent.
  void Stop(std::uint16_t universe);
  // Stop() of every stream (shutdown).
  void StopAll();
  bool Sending(std::uint16_t universe) const;

  // Universe discovery: due 10 s after the last was sent, the first as soon
  // as a stream starts; never while no stream runs. SendDiscoveryIfDue sends
  // the list (ascending, in pages of 512) to universe 64214's group when due
  // and returns whether it did.
  bool DiscoveryDue(SenderTimePoint now) const;
  bool SendDiscoveryIfDue(SenderTimePoint now);
  // When discovery is next due; nothing while no stream runs.
  std::optional<SenderTimePoint> NextDeadline() const;

  // What was queued goes out (the DatagramSender's Flush).
  void Flush() { out_.Flush(); }

 private:
  struct Stream {
    std::uint16_t universe = 0;  // 0: free
    std::uint8_t next_sequence = 0;
    std::uint16_t slot_count = 0;
    dmx::DmxFrame last{};
  };
  Stream* Find(std::uint16_t universe);
  const Stream* Find(std::uint16_t universe) const;
  void SendPacket(Stream& stream, std::uint8_t options);

  DatagramSender& out_;
  Cid cid_{};
  std::array<char, kSourceNameLen> name_{};
  std::size_t name_length_ = 0;
  std::uint8_t priority_ = kPriorityDefault;
  std::array<Stream, kMaxStreams> streams_{};
  std::size_t running_ = 0;
  std::optional<SenderTimePoint> next_discovery_;
  DataPacketBytes packet_{};
  DiscoveryPacketBytes discovery_{};
};

}  // namespace veltrane::sacn
