// SPDX-License-Identifier: MIT
// The sACN socket: one non-blocking IPv4 datagram socket bound to
// 0.0.0.0:5568 (SO_REUSEADDR, so another sACN program on the machine can
// share the port), serving both directions. It receives unicast and the
// multicast groups it joined (239.255.hi.lo of each universe) on the chosen
// adapter; it sends out of that adapter, and never hears its own multicast
// (IP_MULTICAST_LOOP off).
//
// How the caller uses it (the runtime, on its thread):
//   Socket socket;
//   if (!socket.Open(&error)) ... tell `error`;
//   socket.SetAdapter(node_address, &error);   // the chosen adapter's IPv4
//   socket.Join(universe, &error);             // for each sACN output port
//   loop.Watch(socket.fd(), ..., [&] { socket.Drain(receiver); });
//   ... socket.Leave(universe, &error) on a switch or rebind.
// SetAdapter again moves the joined groups to the new adapter.
//
// Drain() takes a bounded batch and hands each datagram on its own, in
// arrival order, to the DatagramReceiver (udp/datagram_socket.h, shared with
// Art-Net). Sending implements DatagramSender: datagrams queue in fixed
// slots and leave together with sendmmsg at Flush(); a full queue flushes
// by itself.
//
// Every system call is checked; a failure is a sentence for the user naming
// what failed and the system's reason. Nothing is allocated per datagram.
// One thread only (the runtime's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "sacn/datagram_io.h"
#include "sacn/wire.h"
#include "udp/datagram_socket.h"

namespace veltrane::sacn {

inline constexpr std::size_t kMaxDatagram = udp::kMaxDatagram;  // longer datagrams are cut to this

class Socket final : public DatagramSender {
 public:
  static constexpr std::size_t kBatch = udp::DatagramSocket::kBatch;
  static constexpr int kMaxBatchesPerDrain = udp::DatagramSocket::kMaxBatchesPerDrain;
  static constexpr std::size_t kSendSlots = udp::SendBatch::kSlots;  // before a forced flush
  static constexpr int kWantedReceiveBuffer = 8 << 20;  // bytes; a flood of 638-byte packets
  static constexpr std::size_t kMaxGroups = 64;         // universes joined at once

  Socket() = default;
  ~Socket() override = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Opens and binds the socket to 0.0.0.0:`port`. On failure returns false
  // and sets `error`; the socket stays closed.
  [[nodiscard]] bool Open(std::uint16_t port, std::string* error);
  [[nodiscard]] bool Open(std::string* error) { return Open(kSacnPort, error); }
  // Leaves every group and closes.
  void Close();
  bool is_open() const { return socket_.is_open(); }
  int fd() const { return socket_.fd(); }
  // The receive buffer the kernel granted, and why it is smaller than wanted
  // (or empty).
  int receive_buffer_bytes() const { return socket_.receive_buffer_bytes(); }
  const std::string& buffer_note() const { return socket_.buffer_note(); }

  // The adapter to join on and send out of: its IPv4 address (first octet
  // in the high byte) and, when known, its interface index (0: found by the
  // address). Groups already joined are left on the old adapter and joined
  // on the new one. False with `error` when a call failed; a group that
  // could not be joined again is no longer joined (Joined says so).
  bool SetAdapter(std::uint32_t address, int interface_index, std::string* error);
  bool SetAdapter(std::uint32_t address, std::string* error) {
    return SetAdapter(address, 0, error);
  }

  // Joins or leaves MulticastAddress(universe) on the adapter. Joining a
  // group already joined, or leaving one not joined, does nothing and
  // succeeds. False with `error` when the system refused, the universe is out
  // of range, no adapter is set, or kMaxGroups are joined.
  bool Join(std::uint16_t universe, std::string* error);
  bool Leave(std::uint16_t universe, std::string* error);
  bool Joined(std::uint16_t universe) const;

  // Takes at most kBatch * kMaxBatchesPerDrain datagrams, handing each on
  // (cut to 1500 bytes; empty ones skipped) before the next is looked at,
  // then flushes what was queued. Returns the number taken.
  std::size_t Drain(DatagramReceiver& receiver) { return socket_.Drain(receiver); }
  std::uint64_t receive_errors() const { return socket_.receive_errors(); }

  // DatagramSender.
  void Queue(std::uint32_t destination, std::span<const std::uint8_t> bytes) override {
    socket_.Queue(destination, bytes);
  }
  void Flush() override { socket_.Flush(); }
  std::uint64_t send_failures() const override { return socket_.send_failures(); }

 private:
  bool Membership(int option, std::uint16_t universe, std::string* error);

  udp::DatagramSocket socket_;
  std::uint32_t adapter_address_ = 0;
  int adapter_index_ = 0;
  bool adapter_set_ = false;
  std::array<std::uint16_t, kMaxGroups> groups_{};
  std::size_t group_count_ = 0;
};

}  // namespace veltrane::sacn
