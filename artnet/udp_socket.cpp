// SPDX-License-Identifier: MIT
#include "artnet/udp_socket.h"

#include "artnet/dotted_quad.h"

namespace veltrane::artnet {

// Puts Art-Net's port, socket options and text addresses in front of the shared datagram socket,
// which does the opening, queueing and counting.
bool UdpSocket::Open(std::uint16_t port, std::string* error) {
  std::string failed;
  if (socket_.Open({.port = port,
                    .broadcast = true,
                    .reuse_address = false,
                    .multicast_loop = true,
                    .wanted_receive_buffer = kWantedReceiveBuffer},
                   &failed)) {
    return true;
  }
  // A null error is allowed: the caller then learns of the failure from the return value alone.
  if (error != nullptr) {
    *error = "Art-Net UDP port " + std::to_string(port) + " could not be opened (" + failed +
             "). The node receives and sends nothing until the program is restarted.";
  }
  return false;
}

void UdpSocket::Queue(std::string_view destination, std::span<const std::uint8_t> bytes) {
  const auto to = ParseDottedQuad(destination);
  // Text that doesn't parse queues nothing but is counted, since the caller gets no result.
  if (!to) {
    socket_.CountLost();
    return;
  }
  socket_.Queue(*to, bytes);
}

}  // namespace veltrane::artnet
