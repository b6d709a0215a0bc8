// SPDX-License-Identifier: MIT
#include "udp/send_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace veltrane::udp {

// Index i ties the four arrays together: msgs[i] points at to[i] and iov[i], and iov[i] at
// data[i]. The pointers lead back into this block, so it must not move while datagrams are queued.
struct SendBatch::Slots {
  std::array<std::array<std::uint8_t, kMaxDatagram>, kSlots> data;
  std::array<iovec, kSlots> iov;
  std::array<sockaddr_in, kSlots> to;
  std::array<mmsghdr, kSlots> msgs;
};

SendBatch::SendBatch() : slots_(std::make_unique<Slots>()) {
  for (mmsghdr& m : slots_->msgs) m = {};
}

SendBatch::~SendBatch() = default;

void SendBatch::Queue(int fd, std::uint32_t destination, std::uint16_t port,
                      std::span<const std::uint8_t> bytes) {
  if (fd < 0 || bytes.empty() || bytes.size() > kMaxDatagram) {
    ++lost_;
    return;
  }
  // Flush sets queued_ back to 0, which keeps the index used below under kSlots.
  if (queued_ == kSlots) Flush(fd);
  Slots& s = *slots_;
  std::memcpy(s.data[queued_].data(), bytes.data(), bytes.size());
  s.iov[queued_] = {s.data[queued_].data(), bytes.size()};
  sockaddr_in& addr = s.to[queued_];
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(destination);
  msghdr& h = s.msgs[queued_].msg_hdr;
  h = {};
  h.msg_name = &addr;
  h.msg_namelen = sizeof addr;
  h.msg_iov = &s.iov[queued_];
  h.msg_iovlen = 1;
  ++queued_;
}

void SendBatch::Flush(int fd) {
  if (fd < 0 || queued_ == 0) {
    queued_ = 0;
    return;
  }
  std::size_t sent = 0;
  int interrupted = 0;
  while (sent < queued_) {
    // The kernel may take fewer than asked: with 16 queued and 5 sent, the next call starts at
    // slot 5 with 11 left.
    const int n =
        ::sendmmsg(fd, slots_->msgs.data() + sent, static_cast<unsigned>(queued_ - sent), 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR && ++interrupted < 3) {
      continue;
    } else {
      // The first of the rest was refused: it is lost and the others still go.
      ++lost_;
      ++sent;
    }
  }
  queued_ = 0;
}

}  // namespace veltrane::udp
