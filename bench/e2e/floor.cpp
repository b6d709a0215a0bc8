// SPDX-License-Identifier: MIT
// The raw floor of the end-to-end benchmark: the least work a receiver on
// port 6454 can do in the shape an event loop allows. A non-blocking socket
// bound to 0.0.0.0:6454 with a large receive buffer, watched by epoll; each
// wake-up takes one recvmmsg batch, and each datagram gets a header check and
// one 512-byte copy into its source's frame. An ArtPoll is answered with a
// 239-byte ArtPollReply to the poller's port 6454, as a node does, so that
// poll latencies compare.
//
// With --sacn UNIVERSE it takes sACN instead: a second socket, bound to
// 0.0.0.0:5568 and joined to the universe's group 239.255.hi.lo on --ip,
// drained the same way; each datagram gets every layer's check and the
// 512-byte copy. The ArtPoll socket stays, for the polls.
//
// SIGUSR1 writes a report to the --report file (atomically, by rename);
// SIGTERM or SIGINT writes it and ends. Report lines, key=value:
//   floor taken=N dmx=N polls=N ignored=N rcvbuf=BYTES
//   frame src=2.16.0.2 net=0 subuni=0 count=N hex=HEX
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/e2e/netns_guard.h"
#include "bench/e2e/wire.h"

namespace veltrane::e2e {
namespace {

constexpr std::size_t kMaxBatch = 256;
constexpr std::size_t kDatagramMax = 1500;  // what a node reads of one datagram
constexpr std::size_t kMaxSources = 8;      // distinct (sender, universe) pairs kept

struct Source {
  std::uint32_t addr = 0;  // network byte order
  std::uint8_t net = 0;
  std::uint8_t sub_uni = 0;
  std::uint64_t count = 0;
  alignas(64) std::array<std::uint8_t, kDmxSlots> frame{};
};

struct Counters {
  std::uint64_t taken = 0;
  std::uint64_t dmx = 0;
  std::uint64_t polls = 0;
  std::uint64_t ignored = 0;
};

// Fixed for the whole run: nothing is allocated per datagram.
struct Floor {
  int fd = -1;
  int sacn_fd = -1;
  int rcvbuf = 0;
  std::size_t batch = 64;
  std::array<Source, kMaxSources> sources{};
  std::size_t source_count = 0;
  Counters counters;
  std::array<std::uint8_t, kReplySize> reply{};
  alignas(64) std::array<std::array<std::uint8_t, kDatagramMax>, kMaxBatch> bufs{};
  std::array<iovec, kMaxBatch> iov{};
  std::array<sockaddr_in, kMaxBatch> from{};
  std::array<mmsghdr, kMaxBatch> msgs{};
};

void BuildReply(std::array<std::uint8_t, kReplySize>& r, in_addr ip) {
  r.fill(0);
  std::memcpy(r.data(), kArtNetId.data(), kArtNetId.size());
  WriteU16Le(r.data() + kOpCodeLo, kOpPollReply);
  std::memcpy(r.data() + kReplyIp, &ip, 4);  // first octet first, as stored
  WriteU16Le(r.data() + kReplyPortLo, kArtNetPort);
  std::memcpy(r.data() + kReplyShortName, "floor", 5);
  r[kReplyNumPortsLo] = 1;
}

Source* FindSource(Floor& f, std::uint32_t addr, std::uint8_t net, std::uint8_t sub_uni) {
  for (std::size_t i = 0; i < f.source_count; ++i) {
    Source& s = f.sources[i];
    if (s.addr == addr && s.sub_uni == sub_uni && s.net == net) return &s;
  }
  if (f.source_count == kMaxSources) return nullptr;
  Source& s = f.sources[f.source_count++];
  s.addr = addr;
  s.net = net;
  s.sub_uni = sub_uni;
  return &s;
}

void Handle(Floor& f, const std::uint8_t* p, std::size_t size, const sockaddr_in& from) {
  ++f.counters.taken;
  switch (ArtNetOpCode(p, size)) {
    case kOpDmx: {
      if (size < kDmxData) break;
      const std::size_t length = ReadU16Be(p + kDmxLengthHi);
      if (length > kDmxSlots || size < kDmxData + length) break;
      Source* s = FindSource(f, from.sin_addr.s_addr, p[kDmxNet], p[kDmxSubUni]);
      if (s == nullptr) break;
      std::memcpy(s->frame.data(), p + kDmxData, length);
      ++s->count;
      ++f.counters.dmx;
      return;
    }
    case kOpPoll: {
      if (size < kPollSize) break;
      sockaddr_in to = from;
      to.sin_port = htons(kArtNetPort);
      // A full send buffer only loses this reply; the poller times out.
      (void)!sendto(f.fd, f.reply.data(), f.reply.size(), MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++f.counters.polls;
      return;
    }
    default:
      break;
  }
  ++f.counters.ignored;
}

void HandleSacn(Floor& f, const std::uint8_t* p, std::size_t size, const sockaddr_in& from) {
  ++f.counters.taken;
  std::size_t slots = 0;
  const std::uint16_t universe = SacnLevelUniverse(p, size, &slots);
  Source* s = universe == 0
                  ? nullptr
                  : FindSource(f, from.sin_addr.s_addr, static_cast<std::uint8_t>(universe >> 8),
                               static_cast<std::uint8_t>(universe & 0xFF));
  if (s == nullptr) {
    ++f.counters.ignored;
    return;
  }
  std::memcpy(s->frame.data(), p + kSacnSlots, slots);
  ++s->count;
  ++f.counters.dmx;
}

// One wake-up's work: a single batch, then back to the event loop.
void Drain(Floor& f, int fd) {
  for (std::size_t i = 0; i < f.batch; ++i) f.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  const int n = recvmmsg(fd, f.msgs.data(), static_cast<unsigned>(f.batch), MSG_DONTWAIT, nullptr);
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (fd == f.sacn_fd) {
      HandleSacn(f, f.bufs[k].data(), f.msgs[k].msg_len, f.from[k]);
    } else {
      Handle(f, f.bufs[k].data(), f.msgs[k].msg_len, f.from[k]);
    }
  }
}

bool WriteReport(const Floor& f, const std::string& path) {
  const std::string tmp = path + ".tmp";
  std::FILE* out = std::fopen(tmp.c_str(), "w");
  if (out == nullptr) return false;
  std::fprintf(out,
               "floor taken=%" PRIu64 " dmx=%" PRIu64 " polls=%" PRIu64 " ignored=%" PRIu64
               " rcvbuf=%d\n",
               f.counters.taken, f.counters.dmx, f.counters.polls, f.counters.ignored, f.rcvbuf);
  for (std::size_t i = 0; i < f.source_count; ++i) {
    const Source& s = f.sources[i];
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &s.addr, addr, sizeof addr);
    std::fprintf(out, "frame src=%s net=%u subuni=%u count=%" PRIu64 " hex=", addr, s.net,
                 s.sub_uni, s.count);
    for (std::uint8_t b : s.frame) std::fprintf(out, "%02x", b);
    std::fprintf(out, "\n");
  }
  const bool ok = std::fclose(out) == 0;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(
      stderr,
      "floor: %s\n"
      "usage: floor --ip ADDR --report FILE [--rcvbuf BYTES] [--batch N] [--sacn UNIVERSE]\n",
      why);
  std::exit(2);
}

int Main(int argc, char** argv) {
  in_addr ip{};
  bool have_ip = false;
  std::string report;
  long rcvbuf = 4L << 20;  // the kernel doubles it: 8 MB of queue
  long batch = 64;
  long sacn_universe = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage("every option takes a value");
    const char* val = argv[++i];
    char* end = nullptr;
    if (arg == "--ip") {
      have_ip = inet_pton(AF_INET, val, &ip) == 1;
      if (!have_ip) Usage("--ip needs an IPv4 address");
    } else if (arg == "--report") {
      report = val;
    } else if (arg == "--rcvbuf") {
      rcvbuf = std::strtol(val, &end, 10);
      if (*end != '\0' || rcvbuf < 4096 || rcvbuf > (256L << 20)) Usage("bad --rcvbuf");
    } else if (arg == "--sacn") {
      sacn_universe = std::strtol(val, &end, 10);
      if (*end != '\0' || sacn_universe < 1 || sacn_universe > 63999) Usage("bad --sacn");
    } else if (arg == "--batch") {
      batch = std::strtol(val, &end, 10);
      if (*end != '\0' || batch < 1 || batch > static_cast<long>(kMaxBatch)) Usage("bad --batch");
    } else {
      Usage("unknown option");
    }
  }
  if (!have_ip || report.empty()) Usage("--ip and --report are required");
  std::string why;
  if (!InOwnNetns(&why)) {
    std::fprintf(stderr, "floor: refusing to listen: %s (run it through bench/e2e/run)\n",
                 why.c_str());
    return 1;
  }

  static Floor f;  // large: keep it off the stack
  f.batch = static_cast<std::size_t>(batch);
  BuildReply(f.reply, ip);
  for (std::size_t i = 0; i < kMaxBatch; ++i) {
    f.iov[i] = {f.bufs[i].data(), kDatagramMax};
    f.msgs[i] = {};
    f.msgs[i].msg_hdr.msg_iov = &f.iov[i];
    f.msgs[i].msg_hdr.msg_iovlen = 1;
    f.msgs[i].msg_hdr.msg_name = &f.from[i];
  }

  f.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (f.fd < 0) {
    std::perror("floor: socket");
    return 1;
  }
  const int one = 1;
  const int want = static_cast<int>(rcvbuf);
  setsockopt(f.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(f.fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  socklen_t len = sizeof f.rcvbuf;
  getsockopt(f.fd, SOL_SOCKET, SO_RCVBUF, &f.rcvbuf, &len);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kArtNetPort);
  if (bind(f.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::fprintf(stderr, "floor: cannot bind 0.0.0.0:%u: %s\n", kArtNetPort, std::strerror(errno));
    return 1;
  }

  if (sacn_universe != 0) {
    f.sacn_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (f.sacn_fd < 0) {
      std::perror("floor: socket");
      return 1;
    }
    setsockopt(f.sacn_fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    sockaddr_in sacn_any{};
    sacn_any.sin_family = AF_INET;
    sacn_any.sin_port = htons(kSacnPort);
    ip_mreqn join{};
    join.imr_multiaddr.s_addr = htonl(SacnGroup(static_cast<std::uint16_t>(sacn_universe)));
    join.imr_address = ip;
    if (bind(f.sacn_fd, reinterpret_cast<sockaddr*>(&sacn_any), sizeof sacn_any) != 0 ||
        setsockopt(f.sacn_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
      std::fprintf(stderr, "floor: cannot take sACN universe %ld on port %u: %s\n", sacn_universe,
                   kSacnPort, std::strerror(errno));
      return 1;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int sfd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (sfd < 0 || ep < 0) {
    std::perror("floor: signalfd/epoll");
    return 1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = f.fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, f.fd, &ev);
  ev.data.fd = sfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &ev);
  if (f.sacn_fd >= 0) {
    ev.data.fd = f.sacn_fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, f.sacn_fd, &ev);
  }

  std::printf("floor listening on 0.0.0.0:%u rcvbuf=%d batch=%zu\n", kArtNetPort, f.rcvbuf,
              f.batch);
  std::fflush(stdout);
  for (;;) {
    std::array<epoll_event, 3> events{};
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno != EINTR) {
      std::perror("floor: epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == f.fd || fd == f.sacn_fd) {
        Drain(f, fd);
        continue;
      }
      signalfd_siginfo si{};
      while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (!WriteReport(f, report)) {
          std::fprintf(stderr, "floor: cannot write %s: %s\n", report.c_str(),
                       std::strerror(errno));
        }
        if (si.ssi_signo != SIGUSR1) return 0;
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::e2e

int main(int argc, char** argv) {
  return veltrane::e2e::Main(argc, argv);
}
