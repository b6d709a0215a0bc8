// SPDX-License-Identifier: MIT
#include "udp/datagram_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace veltrane::udp {

struct DatagramSocket::Buffers {
  // One slot per datagram of a batch.
  std::array<std::array<std::uint8_t, kMaxDatagram>, kBatch> rx_data;
  std::array<iovec, kBatch> rx_iov;
  std::array<sockaddr_in, kBatch> rx_from;
  std::array<mmsghdr, kBatch> rx_msgs;
  // Headers the last recvmmsg filled; only they need setting again.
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

  Buffers() {
    for (std::size_t i = 0; i < kBatch; ++i) {
      rx_iov[i] = {rx_data[i].data(), kMaxDatagram};
      rx_msgs[i] = {};
      ResetReceiveHeader(i);
    }
  }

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

DatagramSocket::DatagramSocket() = default;

DatagramSocket::~DatagramSocket() {
  Close();
}

bool DatagramSocket::Open(const SocketOptions& options, std::string* failed) {
  Close();
  const auto fail = [&](const char* what) {
    const int err = errno;
    if (failed != nullptr) *failed = std::string(what) + ": " + std::strerror(err);
    Close();
    return false;
  };
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail("socket");
  const int on = 1;
  if (options.broadcast && ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return fail("SO_BROADCAST");
  }
  if (options.reuse_address && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("SO_REUSEADDR");
  }
  if (!options.multicast_loop) {
    const unsigned char loop = 0;
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
      return fail("IP_MULTICAST_LOOP");
    }
  }
  buffer_note_.clear();
  if (options.wanted_receive_buffer > 0) {
    // A larger buffer rides out bursts while the runtime is busy. The forced
    // variant passes the system's cap where we may (CAP_NET_ADMIN);
    // otherwise take what the cap allows.
    int wanted = options.wanted_receive_buffer;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0 &&
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) {
      buffer_note_ = std::string("the receive buffer stays at the system's default (SO_RCVBUF: ") +
                     std::strerror(errno) + ")";
    }
  }
  socklen_t len = sizeof receive_buffer_bytes_;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes_, &len) != 0) {
    return fail("SO_RCVBUF");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind");
  }
  port_ = options.port;
  buf_ = std::make_unique<Buffers>();
  // Refused stamps leave the times empty, which the measuring side reports.
  if (arrival_times_) (void)RecordArrivalTimes();
  return true;
}

void DatagramSocket::Close() {
  // Closing leaves every multicast group by itself.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.Clear();
}

std::size_t DatagramSocket::Drain(DatagramReceiver& receiver) {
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
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ++receive_errors_;
      break;
    }
    if (n == 0) break;
    b.rx_used = static_cast<std::size_t>(n);
    if (b.stamps) {
      for (int i = 0; i < n; ++i) {
        b.arrivals[b.arrival_count++] = b.ArrivalOf(static_cast<std::size_t>(i));
      }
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

bool DatagramSocket::RecordArrivalTimes() {
  arrival_times_ = true;
  if (fd_ < 0 || buf_->stamps) return true;
  const int stamp = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp) != 0) return false;
  buf_->stamps = true;
  for (std::size_t i = 0; i < kBatch; ++i) buf_->ResetReceiveHeader(i);
  return true;
}

std::span<const timespec> DatagramSocket::arrival_times() const {
  if (!buf_) return {};
  return {buf_->arrivals.data(), buf_->arrival_count};
}

}  // namespace veltrane::udp
