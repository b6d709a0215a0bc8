// SPDX-License-Identifier: MIT
// What a socket hands each datagram it received to: the Art-Net node, or the
// runtime's sACN side. Called on the runtime's thread only.
#pragma once

#include <cstdint>
#include <span>

namespace veltrane::udp {

class DatagramReceiver {
 public:
  virtual ~DatagramReceiver() = default;
  // One received datagram: the sender's IPv4 address (first octet in the
  // high byte) and at most kMaxDatagram bytes, never empty. The bytes end
  // when the call returns.
  virtual void OnDatagram(std::uint32_t sender, std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace veltrane::udp
