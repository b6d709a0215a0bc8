// SPDX-License-Identifier: MIT
// The sACN side's datagram seams, in the shape of the Art-Net node's
// (artnet/datagram_io.h) but with numeric destinations, as sACN sends to
// multicast groups. DatagramSender is the Sender's one way out, implemented
// by the sACN socket (socket.h) and by recording fakes in tests;
// DatagramReceiver is what the socket hands each received datagram to (the
// runtime, which passes it to the Receiver with the time). Both are called
// on the runtime's thread only.
#pragma once

#include <cstdint>
#include <span>

#include "udp/datagram_receiver.h"

namespace veltrane::sacn {

class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // One datagram to `destination` (IPv4, first octet in the high byte; a
  // universe's group is MulticastAddress(universe)), UDP port 5568. The
  // sender may hold it back until Flush() so that the datagrams of one event
  // leave in one system call; it copies the bytes, which the caller may reuse
  // at once. Failures are not reported: the datagram is lost.
  virtual void Queue(std::uint32_t destination, std::span<const std::uint8_t> bytes) = 0;
  // Everything queued leaves now, in the order it was queued.
  virtual void Flush() = 0;
  // Datagrams lost so far, for the counters; a sender that cannot tell says none.
  virtual std::uint64_t send_failures() const { return 0; }
};

using DatagramReceiver = udp::DatagramReceiver;

// Sends nothing: for benchmarks and fuzzers.
class NullDatagramSender final : public DatagramSender {
 public:
  void Queue(std::uint32_t, std::span<const std::uint8_t>) override {}
  void Flush() override {}
};

}  // namespace veltrane::sacn
