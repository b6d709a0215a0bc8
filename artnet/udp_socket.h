// SPDX-License-Identifier: MIT
// The node's UDP socket: one non-blocking IPv4 datagram socket bound to
// 0.0.0.0:6454 with broadcasts allowed, serving both directions, so every
// datagram the node sends leaves from port 6454 and goes to port 6454.
//
// The runtime's event loop watches fd() for readability and calls Drain(),
// which takes a bounded batch and hands each datagram on its own, in arrival
// order, to the receiver (udp/datagram_socket.h, shared with sACN).
//
// Sending implements DatagramSender: datagrams are queued in fixed slots and
// leave together with sendmmsg at Flush(); a full queue flushes by itself.
//
// Nothing is allocated per datagram. One thread only (the runtime's).
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "artnet/datagram_io.h"
#include "artnet/wire.h"
#include "udp/datagram_socket.h"

namespace veltrane::artnet {

class UdpSocket final : public DatagramSender {
 public:
  static constexpr std::size_t kBatch = udp::DatagramSocket::kBatch;
  static constexpr int kMaxBatchesPerDrain = udp::DatagramSocket::kMaxBatchesPerDrain;
  static constexpr std::size_t kSendSlots = udp::SendBatch::kSlots;  // before a forced flush
  static constexpr int kWantedReceiveBuffer = 4 << 20;  // bytes; the default holds ~166 ArtDmx

  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Opens and binds the socket to 0.0.0.0:`port`. On failure returns false
  // and sets `error` to a sentence for the user naming the port and the
  // system's reason; the socket stays closed and receives nothing.
  [[nodiscard]] bool Open(std::uint16_t port, std::string* error);
  [[nodiscard]] bool Open(std::string* error) { return Open(kArtNetPort, error); }
  void Close() { socket_.Close(); }
  bool is_open() const { return socket_.is_open(); }
  int fd() const { return socket_.fd(); }
  // The receive buffer the kernel granted, in bytes (it reports twice the
  // payload it accounts for), and why it is smaller than wanted (or empty).
  int receive_buffer_bytes() const { return socket_.receive_buffer_bytes(); }
  const std::string& buffer_note() const { return socket_.buffer_note(); }

  // Takes at most kBatch * kMaxBatchesPerDrain datagrams, dispatching each
  // (cut to 1500 bytes; empty ones skipped) before the next is looked at,
  // then flushes what the handlers queued. Returns the number of datagrams
  // taken, empty ones included.
  std::size_t Drain(DatagramReceiver& receiver) { return socket_.Drain(receiver); }
  std::uint64_t receive_errors() const { return socket_.receive_errors(); }

  // The kernel's receive time (CLOCK_REALTIME) of each datagram the last
  // Drain() took, in order, for measuring how long the node holds data. Off
  // until asked; kept across Open(). False when the system refused.
  bool RecordArrivalTimes() { return socket_.RecordArrivalTimes(); }
  std::span<const timespec> arrival_times() const { return socket_.arrival_times(); }

  // DatagramSender.
  void Queue(std::string_view destination, std::span<const std::uint8_t> bytes) override;
  void Flush() override { socket_.Flush(); }

  // Datagrams that could not be sent (bad destination text, a closed
  // socket, system refusal), each counted once.
  std::uint64_t send_failures() const override { return socket_.send_failures(); }

 private:
  udp::DatagramSocket socket_;
};

}  // namespace veltrane::artnet
