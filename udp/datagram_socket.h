// SPDX-License-Identifier: MIT
// What the Art-Net and sACN sockets share: one non-blocking IPv4 datagram
// socket bound to 0.0.0.0:port, serving both directions, its receive buffer
// raised for floods, a bounded batched drain with recvmmsg and a batched send
// with sendmmsg. The protocol sockets (artnet/udp_socket.h, sacn/socket.h)
// add how they name destinations and, for sACN, the multicast groups, and
// say failures in their own words.
//
// Drain() takes at most kBatch * kMaxBatchesPerDrain datagrams and hands each
// on its own, in arrival order, to the receiver, exactly as one receive event
// per datagram would; the bound keeps timers and commands responsive under
// floods, and the socket stays readable so the loop calls again. A receive
// error other than "nothing there" is counted (receive_errors()), never
// silent, and ends the drain; the next readiness tries again.
//
// Nothing is allocated per datagram: the buffers are made once, in Open().
// One thread only (the runtime's).
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "udp/datagram_receiver.h"
#include "udp/send_batch.h"

namespace veltrane::udp {

struct SocketOptions {
  std::uint16_t port = 0;
  bool broadcast = false;         // SO_BROADCAST: may send to broadcast addresses
  bool reuse_address = false;     // SO_REUSEADDR: other programs may bind the port too
  bool multicast_loop = true;     // false: our own multicast is not received back
  int wanted_receive_buffer = 0;  // bytes; 0 leaves the system's default
};

class DatagramSocket {
 public:
  static constexpr std::size_t kBatch = 64;      // datagrams per recvmmsg
  static constexpr int kMaxBatchesPerDrain = 4;  // recvmmsg calls per Drain()

  DatagramSocket();
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Opens, sets the options and binds. On failure returns false, closes,
  // and sets `failed` to the call that failed and the system's reason
  // ("bind: Address already in use"), for the caller's sentence. A receive
  // buffer the system will not raise is no failure (the default still
  // works, it only rides out shorter bursts): buffer_note() says so.
  [[nodiscard]] bool Open(const SocketOptions& options, std::string* failed);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // The receive buffer the kernel granted, in bytes (it reports twice the
  // payload it accounts for).
  int receive_buffer_bytes() const { return receive_buffer_bytes_; }
  // Empty, or why the receive buffer is smaller than wanted.
  const std::string& buffer_note() const { return buffer_note_; }

  // See the header comment. Returns the number of datagrams taken, empty
  // ones included; sends what the handlers queued before it returns.
  std::size_t Drain(DatagramReceiver& receiver);
  // recvmmsg calls that failed for a reason other than an empty socket.
  std::uint64_t receive_errors() const { return receive_errors_; }

  // The kernel's receive time (CLOCK_REALTIME) of each datagram the last
  // Drain() took, in order, for measuring how long the node holds data. Off
  // until asked (a control message per datagram); kept across Open(). False
  // when the system refused.
  bool RecordArrivalTimes();
  std::span<const timespec> arrival_times() const;

  // A copy of `bytes` for `destination` (IPv4, first octet in the high
  // byte) on this socket's port, sent at Flush() or when the batch is full.
  void Queue(std::uint32_t destination, std::span<const std::uint8_t> bytes) {
    out_.Queue(fd_, destination, port_, bytes);
  }
  void Flush() { out_.Flush(fd_); }
  // Counts a datagram the owner could not queue (no address for it).
  void CountLost() { out_.CountLost(); }
  std::uint64_t send_failures() const { return out_.lost(); }

 private:
  struct Buffers;

  int fd_ = -1;
  std::uint16_t port_ = 0;
  int receive_buffer_bytes_ = 0;
  std::string buffer_note_;
  std::uint64_t receive_errors_ = 0;
  bool arrival_times_ = false;
  std::unique_ptr<Buffers> buf_;
  SendBatch out_;
};

}  // namespace veltrane::udp
