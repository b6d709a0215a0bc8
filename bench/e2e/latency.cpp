// SPDX-License-Identifier: MIT
// latency: how long a datagram takes to reach a virtual device's DMX output
// line. Sends one ArtDmx at a time (universe 0) and, once the frame shows on
// the device's line, asks the library's control socket when that line last
// changed; both times are CLOCK_MONOTONIC of this machine, which all network
// namespaces share. The next frame goes only after the previous one showed,
// so each change time belongs to exactly one frame.
//
//   latency --to ADDR --from ADDR --socket PATH --serial SERIAL [--count N]
//           [--gap-ms N] [--seq-base N]
//
// Prints "latency n=N missed=M p50_us=.. p99_us=.. max_us=.." (send to line
// change; the datagram's own trip over the veth pair is a few microseconds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/e2e/wire.h"

namespace {

using namespace veltrane::e2e;

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "latency: %s\n", why.c_str());
  std::exit(1);
}

// One line out, one line back, on the control socket.
class Control {
 public:
  explicit Control(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) Die("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Die("cannot reach " + path + ": " + std::strerror(errno));
    }
  }
  ~Control() { close(fd_); }
  std::string Ask(const std::string& line) {
    const std::string out = line + "\n";
    if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      Die("control socket: send failed");
    }
    std::string reply;
    char c;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) Die("control socket: no reply");
      if (recv(fd_, &c, 1, 0) != 1) Die("control socket: closed");
      if (c == '\n') return reply;
      reply += c;
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::string to, from, sock, serial;
  int count = 100, gap_ms = 40;
  std::uint32_t base = 0x7F000001;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--to")
      to = v;
    else if (a == "--from")
      from = v;
    else if (a == "--socket")
      sock = v;
    else if (a == "--serial")
      serial = v;
    else if (a == "--count")
      count = std::clamp(std::atoi(v.c_str()), 1, 10000);
    else if (a == "--gap-ms")
      gap_ms = std::clamp(std::atoi(v.c_str()), 1, 1000);
    else if (a == "--seq-base")
      base = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
    else
      Die("unknown option " + a);
  }
  if (to.empty() || from.empty() || sock.empty() || serial.empty()) {
    Die("usage: latency --to ADDR --from ADDR --socket PATH --serial SERIAL [--count N] "
        "[--gap-ms N] [--seq-base N]");
  }
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(kArtNetPort);
  if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      inet_pton(AF_INET, to.c_str(), &remote.sin_addr) != 1) {
    Die("--to and --from need IPv4 addresses");
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    Die("socket " + from + " -> " + to + ": " + std::strerror(errno));
  }
  Control control(sock);

  std::array<std::uint8_t, kDmxFullSize> dmx{};
  std::memcpy(dmx.data(), kArtNetId.data(), kArtNetId.size());
  WriteU16Le(dmx.data() + kOpCodeLo, kOpDmx);
  dmx[kProtVerLo] = kProtVer;
  WriteU16Be(dmx.data() + kDmxLengthHi, kDmxSlots);

  std::vector<std::int64_t> waits;
  int missed = 0;
  for (int k = 0; k < count; ++k) {
    const std::uint32_t seq = base + static_cast<std::uint32_t>(k);
    FillFrame(dmx.data() + kDmxData, seq, 1);
    dmx[kDmxSequence] = 0;  // no sequence: the node takes every datagram
    const std::string want =
        " " + std::to_string(dmx[kDmxData]) + " " + std::to_string(dmx[kDmxData + 1]) + " " +
        std::to_string(dmx[kDmxData + 2]) + " " + std::to_string(dmx[kDmxData + 3]);
    const std::int64_t sent = NowNs();
    if (send(fd, dmx.data(), dmx.size(), 0) != static_cast<ssize_t>(dmx.size())) {
      Die(std::string("send: ") + std::strerror(errno));
    }
    bool seen = false;
    for (int tries = 0; tries < 50 && !seen; ++tries) {
      SleepMs(tries == 0 ? gap_ms : 10);
      const std::string r = control.Ask("get-output-change " + serial + " 1 4");
      // "ok NS L1 L2 L3 L4"
      if (r.rfind("ok ", 0) != 0) Die("control socket: " + r);
      const std::size_t sp = r.find(' ', 3);
      if (sp == std::string::npos || r.substr(sp) != want) continue;
      waits.push_back(std::strtoll(r.c_str() + 3, nullptr, 10) - sent);
      seen = true;
    }
    if (!seen) ++missed;
  }
  std::sort(waits.begin(), waits.end());
  auto pct = [&](double q) -> long long {
    if (waits.empty()) return -1;
    const auto i = static_cast<std::size_t>(std::lround(q * static_cast<double>(waits.size() - 1)));
    return static_cast<long long>(waits[i] / 1000);
  };
  std::printf("latency n=%zu missed=%d p50_us=%lld p99_us=%lld max_us=%lld min_us=%lld\n",
              waits.size(), missed, pct(0.5), pct(0.99), pct(1.0), pct(0.0));
  return 0;
}
