// SPDX-License-Identifier: MIT
// The node's UDP socket: one non-blocking IPv4 datagram socket bound to
// 0.0.0.0:6454 with broadcasts allowed, serving both directions, so every
// datagram the node sends leaves from port 6454 and goes to port 6454.
//
// The runtime's event loop watches fd() for readability and calls Drain(),
// which takes a bounded number of datagrams with recvmmsg and hands each one
// on its own, in arrival order, to the receiver, exactly as one receive event
// per datagram would. The bound keeps timers and commands responsive under
// floods; the socket stays readable and the loop calls again.
//
// Sending implements DatagramSender: datagrams are queued in fixed slots and
// leave together with sendmmsg at Flush(); a full queue flushes by itself.
//
// Nothing is allocated per datagram: the receive and send buffers are made
// once, in Open(). One thread only (the runtime's).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "artnet/datagram_io.h"
#include "artnet/wire.h"
#include "udp/send_batch.h"

namespace veltrane::artnet {

class UdpSocket final : public DatagramSender {
 public:
  static constexpr std::size_t kBatch = 64;                          // datagrams per recvmmsg
  static constexpr int kMaxBatchesPerDrain = 4;                      // recvmmsg calls per Drain()
  static constexpr std::size_t kSendSlots = udp::SendBatch::kSlots;  // before a forced flush
  static constexpr int kWantedReceiveBuffer = 4 << 20;  // bytes; the default holds ~166 ArtDmx

  UdpSocket();
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Opens and binds the socket to 0.0.0.0:`port`. On failure returns false
  // and sets `error` to a sentence for the user naming the port and the
  // system's reason; the socket stays closed and receives nothing.
  bool Open(std::uint16_t port, std::string* error);
  bool Open(std::string* error) { return Open(kArtNetPort, error); }
  void Close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The receive buffer the kernel granted, in bytes (it reports twice the
  // payload it accounts for).
  int receive_buffer_bytes() const { return receive_buffer_bytes_; }

  // Takes at most kBatch * kMaxBatchesPerDrain datagrams, dispatching each
  // (cut to 1500 bytes; empty ones skipped) before the next is looked at,
  // then flushes what the handlers queued. Returns the number of datagrams
  // taken, empty ones included.
  std::size_t Drain(DatagramReceiver& receiver);

  // The kernel's receive time (CLOCK_REALTIME) of each datagram the last
  // Drain() took, in order, for measuring how long the node holds data. Off
  // until asked (a control message per datagram); kept across Open().
  void RecordArrivalTimes();
  std::span<const timespec> arrival_times() const;

  // DatagramSender.
  void Queue(std::string_view destination, std::span<const std::uint8_t> bytes) override;
  void Flush() override;

  // Datagrams that could not be sent (bad destination text, a closed
  // socket, system refusal), each counted once.
  std::uint64_t send_failures() const override { return out_.lost(); }

 private:
  struct Buffers;

  int fd_ = -1;
  std::uint16_t port_ = kArtNetPort;
  int receive_buffer_bytes_ = 0;
  std::unique_ptr<Buffers> buf_;
  udp::SendBatch out_;
  bool arrival_times_ = false;
};

}  // namespace veltrane::artnet
