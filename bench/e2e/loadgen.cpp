// SPDX-License-Identifier: MIT
// Load generator for the end-to-end benchmark: floods a node with ArtDmx
// (530 bytes, Length 512) from one or two source addresses, at a fixed rate
// or flat out, bounded by count and time, and probes how long an ArtPoll
// waits for its ArtPollReply meanwhile. With --sacn UNIVERSE it sends sACN
// level packets instead (638 bytes, 512 slots, priority 100, a CID per
// sender) to the universe's multicast group 239.255.hi.lo:5568, out of the
// sender's address; the polls stay ArtPolls to --to.
//
// Each sender has its own socket bound to its address and sends batches with
// sendmmsg. Frame n of sender s carries n in its first four slots and s in
// the fifth (see FillFrame), and the report gives the last frame each sender
// sent in full, so the caller can check that the node ends on exactly that.
//
// Output, one line each, key=value:
//   sender id=1 from=2.16.0.2 sent=N errors=N seconds=S rate=R first_seq=N last_seq=N frame=HEX
//   total sent=N seconds=S rate=R
//   poll sent=N answered=N lost=N p50_us=N p99_us=N max_us=N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/e2e/netns_guard.h"
#include "bench/e2e/wire.h"

namespace veltrane::e2e {
namespace {

constexpr int kMaxSenders = 2;
constexpr std::uint64_t kMaxCount = 100'000'000;  // a hard bound on any flood
constexpr double kMaxSeconds = 600;

struct Options {
  in_addr to{};
  std::vector<in_addr> from;
  double rate = 0;  // packets/s over all senders; 0 = flat out
  double seconds = 0;
  std::uint64_t count = 0;  // over all senders; 0 = rate x seconds, or kMaxCount flat out
  std::uint8_t sub_uni = 0;
  std::uint8_t net = 0;
  std::uint32_t seq_base = 1;
  std::uint16_t sacn_universe = 0;  // 0 = Art-Net
  int batch = 256;
  int gso = 64;  // datagrams per message: the kernel cuts them apart (UDP GSO)
  int tick_us = 100;
  int poll_ms = 0;  // 0 = no probe
  int poll_timeout_ms = 1000;
  in_addr poll_bind{};
};

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntilNs(std::int64_t t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(t % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

std::string AddrText(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(
      stderr,
      "loadgen: %s\n"
      "usage: loadgen --to ADDR --from ADDR[,ADDR] --seconds S [--rate PPS|max]\n"
      "               [--count N] [--subuni N] [--net N] [--seq-base N] [--batch N] [--gso N]\n"
      "               [--tick-us N] [--poll-ms N] [--poll-timeout-ms N] [--poll-bind ADDR]\n"
      "               [--sacn UNIVERSE]\n",
      why);
  std::exit(2);
}

bool ParseAddr(std::string_view text, in_addr* out) {
  const std::string s(text);
  return inet_pton(AF_INET, s.c_str(), out) == 1;
}

bool ParseNumber(const char* text, double min, double max, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < min || v > max) {
    return false;
  }
  *out = v;
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool have_to = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) Usage("every option takes a value");
    const char* val = argv[++i];
    double v = 0;
    auto number = [&](double min, double max) {
      if (!ParseNumber(val, min, max, &v)) {
        std::fprintf(stderr, "loadgen: %.*s: bad value '%s'\n", static_cast<int>(arg.size()),
                     arg.data(), val);
        std::exit(2);
      }
      return v;
    };
    if (arg == "--to") {
      if (!ParseAddr(val, &o.to)) Usage("--to needs an IPv4 address");
      have_to = true;
    } else if (arg == "--from") {
      std::string_view list = val;
      while (!list.empty()) {
        const auto comma = list.find(',');
        in_addr a{};
        if (!ParseAddr(list.substr(0, comma), &a)) Usage("--from needs IPv4 addresses");
        o.from.push_back(a);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (arg == "--rate") {
      o.rate = std::string_view(val) == "max" ? 0 : number(1, 10'000'000);
    } else if (arg == "--seconds") {
      o.seconds = number(0.001, kMaxSeconds);
    } else if (arg == "--count") {
      o.count = static_cast<std::uint64_t>(number(1, static_cast<double>(kMaxCount)));
    } else if (arg == "--subuni") {
      o.sub_uni = static_cast<std::uint8_t>(number(0, 255));
    } else if (arg == "--net") {
      o.net = static_cast<std::uint8_t>(number(0, 127));
    } else if (arg == "--sacn") {
      o.sacn_universe = static_cast<std::uint16_t>(number(1, 63999));
    } else if (arg == "--seq-base") {
      o.seq_base = static_cast<std::uint32_t>(number(1, 4'000'000'000.0));
    } else if (arg == "--batch") {
      o.batch = static_cast<int>(number(1, 1024));
    } else if (arg == "--gso") {
      o.gso = static_cast<int>(number(1, 64));
    } else if (arg == "--tick-us") {
      o.tick_us = static_cast<int>(number(1, 1'000'000));
    } else if (arg == "--poll-ms") {
      o.poll_ms = static_cast<int>(number(0, 60'000));
    } else if (arg == "--poll-timeout-ms") {
      o.poll_timeout_ms = static_cast<int>(number(1, 60'000));
    } else if (arg == "--poll-bind") {
      if (!ParseAddr(val, &o.poll_bind)) Usage("--poll-bind needs an IPv4 address");
    } else {
      Usage("unknown option");
    }
  }
  if (!have_to) Usage("--to is required");
  if (o.from.empty() || o.from.size() > kMaxSenders) Usage("--from takes one or two addresses");
  if (o.seconds <= 0) Usage("--seconds is required");
  if (o.count == 0) {
    o.count = o.rate > 0 ? static_cast<std::uint64_t>(std::ceil(o.rate * o.seconds)) : kMaxCount;
  }
  o.count = std::min(o.count, kMaxCount);
  return o;
}

struct SenderResult {
  std::uint64_t sent = 0;
  std::uint64_t errors = 0;
  int last_errno = 0;
  std::int64_t first_ns = 0;
  std::int64_t last_ns = 0;
  std::uint32_t first_seq = 0;
  std::uint32_t last_seq = 0;
  std::array<std::uint8_t, kDmxSlots> last_frame{};
  std::string failure;
};

void BuildDmx(std::uint8_t* p, const Options& o, std::uint32_t seq, std::uint8_t sender) {
  std::memcpy(p, kArtNetId.data(), kArtNetId.size());
  WriteU16Le(p + kOpCodeLo, kOpDmx);
  p[kProtVerHi] = 0;
  p[kProtVerLo] = kProtVer;
  p[kDmxSequence] = static_cast<std::uint8_t>(seq % 255 + 1);  // 0 would mean "not used"
  p[kDmxPhysical] = static_cast<std::uint8_t>(sender - 1);
  p[kDmxSubUni] = o.sub_uni;
  p[kDmxNet] = o.net;
  WriteU16Be(p + kDmxLengthHi, static_cast<std::uint16_t>(kDmxSlots));
  FillFrame(p + kDmxData, seq, sender);
}

void BuildSacn(std::uint8_t* p, const Options& o, std::uint32_t seq, std::uint8_t sender) {
  std::array<std::uint8_t, 16> cid = {0xE2, 0xE0, 0x10, 0xAD, 0x6E, 0x00, 0x40, 0x00,
                                      0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, sender};
  const char name[] = {
      'e', '2', 'e', ' ', 's', 'e', 'n', 'd', 'e', 'r', ' ', static_cast<char>('0' + sender), 0};
  BuildSacnHeader(p, cid, name, 100, static_cast<std::uint8_t>(seq), o.sacn_universe);
  FillFrame(p + kSacnSlots, seq, sender);
}

// One sender: `count` frames at `rate` packets/s (0 = flat out) from `from`,
// starting at `start_ns`, until `end_ns` at the latest.
void RunSender(const Options& o, int index, std::uint64_t count, double rate, std::int64_t start_ns,
               std::int64_t end_ns, SenderResult* r) {
  const auto sender = static_cast<std::uint8_t>(index + 1);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r->failure = std::string("socket: ") + std::strerror(errno);
    return;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = o.from[static_cast<std::size_t>(index)];
  const bool sacn = o.sacn_universe != 0;
  const std::size_t frame_size = sacn ? kSacnFullSize : kDmxFullSize;
  const std::size_t data_at = sacn ? kSacnSlots : kDmxData;
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(sacn ? kSacnPort : kArtNetPort);
  dest.sin_addr = o.to;
  if (sacn) {
    // The universe's group, out of this sender's address (no route needed).
    dest.sin_addr.s_addr = htonl(SacnGroup(o.sacn_universe));
    ip_mreqn out{};
    out.imr_address = local.sin_addr;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
      r->failure = std::string("IP_MULTICAST_IF: ") + std::strerror(errno);
      close(fd);
      return;
    }
  }
  const int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) {
    r->failure = "bind/connect " + AddrText(local.sin_addr) + ": " + std::strerror(errno);
    close(fd);
    return;
  }

  // With UDP GSO one message carries up to `gso` frames back to back and the
  // kernel sends them as separate 530-byte datagrams: the node sees exactly
  // what one send per frame gives, while the sender spends far less per
  // datagram, so that one sender can outrun the receivers under test.
  const auto batch = static_cast<std::size_t>(o.batch);
  const auto per_msg = static_cast<std::size_t>(o.gso);
  if (per_msg > 1) {
    const int seg = static_cast<int>(frame_size);
    if (setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) != 0) {
      r->failure = std::string("UDP_SEGMENT: ") + std::strerror(errno) + " (try --gso 1)";
      close(fd);
      return;
    }
  }
  std::vector<std::uint8_t> bufs(batch * frame_size);
  const std::size_t max_msgs = (batch + per_msg - 1) / per_msg;
  std::vector<iovec> iov(max_msgs);
  std::vector<mmsghdr> msgs(max_msgs);
  for (std::size_t i = 0; i < max_msgs; ++i) {
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }

  const std::int64_t tick_ns = static_cast<std::int64_t>(o.tick_us) * 1000;
  std::uint32_t next_seq = o.seq_base;
  r->first_seq = next_seq;
  SleepUntilNs(start_ns);
  std::int64_t now = NowNs();
  while (r->sent < count) {
    const bool late = now >= end_ns;
    std::uint64_t want = count - r->sent;
    if (rate > 0) {
      // Packets due by now on an absolute schedule, so that late wake-ups
      // never lower the rate; batches stay one tick's worth or less. The
      // frames that fell due in the last tick still go after the deadline,
      // in one last batch, so that a flood of rate x seconds is complete.
      const auto due =
          static_cast<std::uint64_t>(static_cast<double>(now - start_ns) * rate / 1e9) + 1;
      if (due <= r->sent) {
        if (late) break;
        const auto next_due =
            start_ns + static_cast<std::int64_t>(static_cast<double>(r->sent) * 1e9 / rate);
        SleepUntilNs(std::min(end_ns, std::max(next_due, now + tick_ns)));
        now = NowNs();
        continue;
      }
      want = std::min(want, due - r->sent);
    } else if (late) {
      break;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, batch));
    for (std::size_t i = 0; i < n; ++i) {
      const auto seq = next_seq + static_cast<std::uint32_t>(i);
      if (sacn) {
        BuildSacn(bufs.data() + i * frame_size, o, seq, sender);
      } else {
        BuildDmx(bufs.data() + i * frame_size, o, seq, sender);
      }
    }
    std::size_t msg_count = 0;
    for (std::size_t i = 0; i < n; i += per_msg) {
      iov[msg_count++] = {bufs.data() + i * frame_size, std::min(per_msg, n - i) * frame_size};
    }
    const std::int64_t before = NowNs();
    const int done = sendmmsg(fd, msgs.data(), static_cast<unsigned>(msg_count), 0);
    now = NowNs();
    if (done > 0) {
      // A message goes whole or not at all: its frames were sent in order.
      const std::size_t frames = std::min(n, static_cast<std::size_t>(done) * per_msg);
      if (r->sent == 0) r->first_ns = before;
      r->sent += frames;
      next_seq += static_cast<std::uint32_t>(frames);
      r->last_ns = now;
      std::memcpy(r->last_frame.data(), bufs.data() + (frames - 1) * frame_size + data_at,
                  kDmxSlots);
    } else {
      // ECONNREFUSED (nobody on 6454 yet) or ENOBUFS: not sent, try again.
      ++r->errors;
      r->last_errno = errno;
      if (errno != ECONNREFUSED && errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
        r->failure = std::string("sendmmsg: ") + std::strerror(errno);
        break;
      }
      SleepUntilNs(now + tick_ns);
      now = NowNs();
    }
    if (late) break;  // never catch up on a backlog past the deadline
  }
  r->last_seq = next_seq - 1;
  close(fd);
}

struct PollResult {
  std::uint64_t sent = 0;
  std::vector<std::int64_t> waits_ns;
  std::string failure;
};

// Polls every poll_ms while `running`, waiting up to poll_timeout_ms for the
// node's ArtPollReply on port 6454 (where the node answers). Datagrams that
// arrived before the poll went out are dropped first, so an unrelated reply
// is not taken for this one.
void RunProber(const Options& o, std::int64_t start_ns, const std::atomic<bool>& running,
               PollResult* r) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    r->failure = std::string("socket: ") + std::strerror(errno);
    return;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kArtNetPort);
  local.sin_addr = o.poll_bind;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    r->failure = "bind " + AddrText(o.poll_bind) + ":6454: " + std::strerror(errno);
    close(fd);
    return;
  }
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(kArtNetPort);
  dest.sin_addr = o.to;

  std::array<std::uint8_t, kPollSize> poll_packet{};
  std::memcpy(poll_packet.data(), kArtNetId.data(), kArtNetId.size());
  WriteU16Le(poll_packet.data() + kOpCodeLo, kOpPoll);
  poll_packet[kProtVerLo] = kProtVer;
  poll_packet[kPollTalkToMe] = kTalkToMeReplyToSender;

  std::array<std::uint8_t, 1500> buf{};
  const std::int64_t interval = static_cast<std::int64_t>(o.poll_ms) * 1'000'000;
  const std::int64_t timeout = static_cast<std::int64_t>(o.poll_timeout_ms) * 1'000'000;
  std::int64_t next = start_ns + interval / 2;
  while (running.load(std::memory_order_relaxed)) {
    SleepUntilNs(next);
    if (!running.load(std::memory_order_relaxed)) break;
    while (recv(fd, buf.data(), buf.size(), 0) >= 0) {
    }
    const std::int64_t t0 = NowNs();
    if (sendto(fd, poll_packet.data(), poll_packet.size(), 0, reinterpret_cast<sockaddr*>(&dest),
               sizeof dest) != static_cast<ssize_t>(poll_packet.size())) {
      r->failure = std::string("sendto: ") + std::strerror(errno);
      break;
    }
    ++r->sent;
    for (;;) {
      const std::int64_t left = t0 + timeout - NowNs();
      if (left <= 0) break;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>((left + 999'999) / 1'000'000)) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      if (from.sin_addr.s_addr == o.to.s_addr &&
          ArtNetOpCode(buf.data(), static_cast<std::size_t>(n)) == kOpPollReply) {
        r->waits_ns.push_back(NowNs() - t0);
        break;
      }
    }
    next = std::max(next + interval, NowNs());
  }
  close(fd);
}

// Microseconds at quantile p (nearest rank); -1 when nothing was measured.
std::int64_t PercentileUs(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(std::max<std::size_t>(rank, 1), v.size()) - 1] / 1000;
}

int Main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  std::string why;
  if (!InOwnNetns(&why)) {
    std::fprintf(stderr, "loadgen: refusing to send: %s (run it through bench/e2e/run)\n",
                 why.c_str());
    return 1;
  }
  // Precise sleeps: the default 50 us timer slack would coarsen every tick.
  prctl(PR_SET_TIMERSLACK, 1UL);

  const int senders = static_cast<int>(o.from.size());
  const double rate_each = o.rate / senders;
  const std::int64_t start_ns = NowNs() + 20'000'000;  // all threads start together
  const std::int64_t end_ns = start_ns + static_cast<std::int64_t>(o.seconds * 1e9);

  std::vector<SenderResult> results(static_cast<std::size_t>(senders));
  PollResult poll_result;
  std::atomic<bool> running{true};
  std::thread prober;
  if (o.poll_ms > 0) {
    poll_result.waits_ns.reserve(static_cast<std::size_t>(o.seconds * 1000 / o.poll_ms) + 2);
    prober = std::thread(RunProber, std::cref(o), start_ns, std::cref(running), &poll_result);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    // Split the count so that both senders end on time even when it is odd.
    const std::uint64_t count = o.count / senders + (i < static_cast<int>(o.count % senders));
    threads.emplace_back(RunSender, std::cref(o), i, count, rate_each, start_ns, end_ns,
                         &results[static_cast<std::size_t>(i)]);
  }
  for (auto& t : threads) t.join();
  running.store(false);
  if (prober.joinable()) prober.join();

  int status = 0;
  std::uint64_t total = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  for (int i = 0; i < senders; ++i) {
    const SenderResult& r = results[static_cast<std::size_t>(i)];
    if (!r.failure.empty()) {
      std::fprintf(stderr, "loadgen: sender %d: %s\n", i + 1, r.failure.c_str());
      status = 1;
    }
    const double secs = r.sent > 0 ? static_cast<double>(r.last_ns - r.first_ns) / 1e9 : 0;
    std::printf("sender id=%d from=%s sent=%" PRIu64 " errors=%" PRIu64
                " seconds=%.3f rate=%.0f first_seq=%" PRIu32 " last_seq=%" PRIu32 " frame=",
                i + 1, AddrText(o.from[static_cast<std::size_t>(i)]).c_str(), r.sent, r.errors,
                secs, secs > 0 ? static_cast<double>(r.sent) / secs : 0.0, r.first_seq, r.last_seq);
    for (std::uint8_t b : r.last_frame) std::printf("%02x", b);
    std::printf("\n");
    if (r.errors > 0) {
      std::fprintf(stderr, "loadgen: sender %d: %" PRIu64 " failed sends, last: %s\n", i + 1,
                   r.errors, std::strerror(r.last_errno));
    }
    total += r.sent;
    if (r.sent > 0) {
      first = first == 0 ? r.first_ns : std::min(first, r.first_ns);
      last = std::max(last, r.last_ns);
    }
  }
  const double secs = static_cast<double>(last - first) / 1e9;
  std::printf("total sent=%" PRIu64 " seconds=%.3f rate=%.0f\n", total, secs,
              secs > 0 ? static_cast<double>(total) / secs : 0.0);
  if (o.poll_ms > 0) {
    if (!poll_result.failure.empty()) {
      std::fprintf(stderr, "loadgen: prober: %s\n", poll_result.failure.c_str());
      status = 1;
    }
    const auto& w = poll_result.waits_ns;
    std::printf("poll sent=%" PRIu64 " answered=%zu lost=%" PRIu64 " p50_us=%" PRId64
                " p99_us=%" PRId64 " max_us=%" PRId64 "\n",
                poll_result.sent, w.size(), poll_result.sent - w.size(), PercentileUs(w, 0.5),
                PercentileUs(w, 0.99), PercentileUs(w, 1.0));
  }
  return status;
}

}  // namespace
}  // namespace veltrane::e2e

int main(int argc, char** argv) {
  return veltrane::e2e::Main(argc, argv);
}
