// SPDX-License-Identifier: MIT
// The datagrams one event of the node sends, queued and sent together with
// sendmmsg: each a copy of its bytes with its own destination. Shared by the
// Art-Net and the sACN sockets, which differ in how they name destinations
// and nothing else here. Its room is allocated once; nothing per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace veltrane::udp {

inline constexpr std::size_t kMaxDatagram = 1500;  // longer datagrams are cut to this

class SendBatch {
 public:
  static constexpr std::size_t kSlots = 16;  // queued datagrams before a forced send

  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues a copy of `bytes` for `destination` (IPv4, first octet in the
  // high byte), UDP `port`; a full batch is sent on `fd` first. An empty or
  // oversized datagram, or no socket (fd < 0), is counted as lost.
  void Queue(int fd, std::uint32_t destination, std::uint16_t port,
             std::span<const std::uint8_t> bytes);
  // Sends everything queued on `fd`, in order. A datagram the kernel refuses
  // (no route, buffer full) is lost and counted; the others still go.
  void Flush(int fd);
  // Forgets what is queued (the socket closed).
  void Clear() { queued_ = 0; }
  // Counts a datagram the owner could not queue (no address for it).
  void CountLost() { ++lost_; }
  std::uint64_t lost() const { return lost_; }

 private:
  struct Slots;
  std::unique_ptr<Slots> slots_;
  std::size_t queued_ = 0;
  std::uint64_t lost_ = 0;
};

}  // namespace veltrane::udp
