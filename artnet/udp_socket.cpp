// SPDX-License-Identifier: MIT
#include "artnet/udp_socket.h"

#include <arpa/inet.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veltrane::artnet {

struct UdpSocket::Buffers {
  // Receive side: one slot per datagram of a batch.
  std::array<std::array<std::uint8_t, kMaxDatagram>, kBatch> rx_data;
  std::array<iovec, kBatch> rx_iov;
  std::array<sockaddr_in, kBatch> rx_from;
  std::array<mmsghdr, kBatch> rx_msgs;
  // Receive headers the last recvmmsg filled; only they need setting again.
  std::size_t rx_used = 0;
  // Receive times, when asked for: each slot's control message, and the
  // times of the datagrams the last Drain() took.
  bool stamps = false;
  struct alignas(cmsghdr) ControlSpace {
    std::array<std::uint8_t, CMSG_SPACE(sizeof(timespec))> bytes;
  };
  std::array<ControlSpace, kBatch> rx_control;
  std::array<timespec, kBatch * kMaxBatchesPerDrain> arrivals;
  std::size_t arrival_count = 0;

  void ResetReceiveHeader(std::size_t i) {
    msghdr& h = rx_msgs[i].msg_hdr;
    h = {};
    h.msg_name = &rx_from[i];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &rx_iov[i];
    h.msg_iovlen = 1;
    if (stamps) {
      h.msg_control = rx_control[i].bytes.data();
      h.msg_controllen = rx_control[i].bytes.size();
    }
  }

  // The receive time of slot i's datagram; zero when the kernel gave none.
  timespec ArrivalOf(std::size_t i) {
    msghdr& h = rx_msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec t{};
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        return t;
      }
    }
    return {};
  }
};

UdpSocket::UdpSocket() = default;

UdpSocket::~UdpSocket() {
  Close();
}

bool UdpSocket::Open(std::uint16_t port, std::string* error) {
  Close();
  const auto fail = [&](const char* what) {
    const int err = errno;
    if (error != nullptr) {
      *error = "Art-Net UDP port " + std::to_string(port) + " could not be opened (" + what + ": " +
               std::strerror(err) +
               "). The node receives and sends nothing until the program is restarted.";
    }
    Close();
    return false;
  };
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail("socket");
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return fail("broadcast");
  }
  // A larger buffer rides out bursts while the runtime is busy. The forced
  // variant passes the system's cap where we may; otherwise take what the
  // cap allows.
  int wanted = kWantedReceiveBuffer;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  }
  socklen_t len = sizeof receive_buffer_bytes_;
  (void)::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes_, &len);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind");
  }
  port_ = port;

  buf_ = std::make_unique<Buffers>();
  if (arrival_times_) {
    const int stamp = 1;
    buf_->stamps = ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp) == 0;
  }
  for (std::size_t i = 0; i < kBatch; ++i) {
    buf_->rx_iov[i] = {buf_->rx_data[i].data(), kMaxDatagram};
    buf_->rx_msgs[i] = {};
    buf_->ResetReceiveHeader(i);
  }
  buf_->rx_used = 0;
  out_.Clear();
  return true;
}

void UdpSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.Clear();
}

std::size_t UdpSocket::Drain(DatagramReceiver& receiver) {
  if (fd_ < 0) return 0;
  Buffers& b = *buf_;
  std::size_t taken = 0;
  b.arrival_count = 0;
  for (int round = 0; round < kMaxBatchesPerDrain; ++round) {
    // The kernel wrote only into the headers of the datagrams it gave.
    for (std::size_t i = 0; i < b.rx_used; ++i) b.ResetReceiveHeader(i);
    b.rx_used = 0;
    // MSG_TRUNC makes msg_len the datagram's real length, so a longer one is
    // seen (and used as its first 1500 bytes) rather than mistaken.
    const int n = ::recvmmsg(fd_, b.rx_msgs.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n <= 0) break;
    b.rx_used = static_cast<std::size_t>(n);
    if (b.stamps) {
      for (int i = 0; i < n; ++i)
        b.arrivals[b.arrival_count++] = b.ArrivalOf(static_cast<std::size_t>(i));
    }
    for (int i = 0; i < n; ++i) {
      const std::size_t len = std::min<std::size_t>(b.rx_msgs[i].msg_len, kMaxDatagram);
      if (len == 0) continue;
      receiver.OnDatagram(ntohl(b.rx_from[i].sin_addr.s_addr),
                          std::span<const std::uint8_t>(b.rx_data[i].data(), len));
    }
    taken += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < kBatch) break;  // the socket is empty for now
  }
  Flush();
  return taken;
}

void UdpSocket::RecordArrivalTimes() {
  arrival_times_ = true;
  if (fd_ < 0 || buf_->stamps) return;
  const int stamp = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp) != 0) return;
  buf_->stamps = true;
  for (std::size_t i = 0; i < kBatch; ++i) buf_->ResetReceiveHeader(i);
}

std::span<const timespec> UdpSocket::arrival_times() const {
  if (!buf_) return {};
  return {buf_->arrivals.data(), buf_->arrival_count};
}

void UdpSocket::Queue(std::string_view destination, std::span<const std::uint8_t> bytes) {
  const auto to = ParseDottedQuad(destination);
  if (!to) {
    out_.CountLost();
    return;
  }
  out_.Queue(fd_, *to, port_, bytes);
}

void UdpSocket::Flush() {
  out_.Flush(fd_);
}

}  // namespace veltrane::artnet
