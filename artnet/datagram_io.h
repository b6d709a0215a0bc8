// SPDX-License-Identifier: MIT
// The node's datagram seams. DatagramSender is its one way out to the
// network, implemented by the UDP socket (udp_socket.h) and by recording
// fakes in tests; DatagramReceiver is what the socket hands each received
// datagram to (the Node). Both are called on the runtime's thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "udp/datagram_receiver.h"

namespace veltrane::artnet {

class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // One datagram to `destination` (dotted-quad text), port 6454. The sender
  // may hold it back until Flush() so that the datagrams of one event leave
  // in one system call; it copies the bytes, which the caller may reuse at
  // once. Failures (no route, a destination that is no address) are not
  // reported: the datagram is lost.
  virtual void Queue(std::string_view destination, std::span<const std::uint8_t> bytes) = 0;
  // Everything queued leaves now, in the order it was queued. The node calls
  // this at the end of each event that sends.
  virtual void Flush() = 0;
  // Datagrams lost so far (refused, or no address to send to), for the
  // node's counters; a sender that cannot tell says none.
  virtual std::uint64_t send_failures() const { return 0; }
};

using DatagramReceiver = udp::DatagramReceiver;

// Sends nothing: for benchmarks and fuzzers.
class NullDatagramSender final : public DatagramSender {
 public:
  void Queue(std::string_view, std::span<const std::uint8_t>) override {}
  void Flush() override {}
};

}  // namespace veltrane::artnet
