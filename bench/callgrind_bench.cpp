// SPDX-License-Identifier: MIT
// Instructions per ArtDmx on the node's per-datagram path, counted with
// callgrind: repeatable on a busy machine, where times are not. Run plainly
// (as `make bench` does), the program runs itself under valgrind once per
// case, counting only inside CountedPackets(), and prints the instructions
// per datagram against the guard.
//
//   bench_callgrind [--check]       all cases, under valgrind; with --check the
//                                   exit status is 1 when a case passes the
//                                   guard or valgrind cannot run (plain runs
//                                   print MISS and go on, so that `make bench`
//                                   runs the rest)
//   bench_callgrind --case NAME N   one case, N datagrams (what valgrind runs)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "artnet/addressing.h"
#include "artnet/datagram_io.h"
#include "artnet/node.h"

namespace {

using namespace veltrane::artnet;
namespace dmx = veltrane::dmx;

constexpr long kGuard = 600;  // instructions per ArtDmx
constexpr int kPackets = 20000;
// The senders as the socket hands them.
constexpr std::uint32_t kSenderA = 0x02000009;  // 2.0.0.9
constexpr std::uint32_t kSenderB = 0x02000008;  // 2.0.0.8

struct Bench {
  Bench() : node(core, sender, display, local) {
    node.ResetToDefaults();
    for (std::size_t p = 1; p < 4; ++p) local.ports[p].output_universe = 1;
    NodeState& s = node.state();
    s.NodeIP = "2.1.2.3";
    s.NodeSubnetMask = "255.0.0.0";
    s.BroadcastIP = "2.255.255.255";
    s.NodeMAC = "02:00:00:F1:02:03";
    frames.PortOutActive = {true, true, true, true};
    frames.PortInActive = {true, true, true, true};
    UseLocalAddressing(local, node.state(), display, node);
  }
  dmx::PortFrames frames;
  dmx::Core core{frames};
  NullDatagramSender sender;
  NullNodeDisplay display;
  veltrane::config::NodeConfig local;
  Node node;
};

std::vector<std::uint8_t> ArtDmx(std::uint8_t seed) {
  std::vector<std::uint8_t> d = {'A',  'r',  't',  '-',  'N',  'e',  't',  0x00, 0x00,
                                 0x50, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
  for (int c = 0; c < 512; ++c) d.push_back(static_cast<std::uint8_t>(c * 31 + seed));
  return d;
}

struct Case {
  const char* name;
  const char* what;
  bool two_sources;
};
constexpr Case kCases[] = {
    {"single", "ArtDmx, one source, one port", false},
    {"htp", "ArtDmx, two sources merged HTP on one port", true},
};

}  // namespace

// The only code callgrind counts (--toggle-collect); not inlined, so that
// the name stays.
extern "C" __attribute__((noinline)) void CountedPackets(Bench* b,
                                                         const std::vector<std::uint8_t>* a,
                                                         const std::vector<std::uint8_t>* c,
                                                         int n) {
  for (int i = 0; i < n; ++i) {
    if (c == nullptr || i % 2 == 0) {
      b->node.OnDatagram(kSenderA, *a);
    } else {
      b->node.OnDatagram(kSenderB, *c);
    }
  }
}

namespace {

int RunCase(const Case& k, int n) {
  auto b = std::make_unique<Bench>();
  const auto a = ArtDmx(1);
  const auto c = ArtDmx(77);
  // First packets of a source are not the steady path: take them first.
  CountedPackets(b.get(), &a, k.two_sources ? &c : nullptr, 0);
  b->node.DispatchPacket(kSenderA, a);
  if (k.two_sources) {
    b->node.DispatchPacket(kSenderB, c);
    if (!b->node.state().Merging[0]) {
      std::fprintf(stderr, "bench_callgrind: the port is not merging\n");
      return 1;
    }
  }
  CountedPackets(b.get(), &a, k.two_sources ? &c : nullptr, n);
  return 0;
}

// The "totals:" or "summary:" figure of a callgrind output file.
long Totals(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  long total = -1;
  while (std::getline(in, line)) {
    for (const char* key : {"totals:", "summary:"}) {
      if (line.rfind(key, 0) == 0)
        total = std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
  }
  return total;
}

long CountUnderValgrind(const char* self, const Case& k, int n, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string out_arg = "--callgrind-out-file=" + out;
    const std::string count = std::to_string(n);
    execlp("valgrind", "valgrind", "--tool=callgrind", "--quiet", "--collect-atstart=no",
           "--toggle-collect=CountedPackets", out_arg.c_str(), self, "--case", k.name,
           count.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return Totals(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--case") == 0) {
    for (const Case& k : kCases) {
      if (std::strcmp(k.name, argv[2]) == 0) return RunCase(k, std::atoi(argv[3]));
    }
    return 2;
  }
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  char dir_template[] = "/tmp/bench-callgrind-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  int status = 0;
  std::printf("instructions per datagram (callgrind, %d datagrams; guard %ld)\n", kPackets, kGuard);
  for (const Case& k : kCases) {
    const long total = CountUnderValgrind(self, k, kPackets, dir + "/" + k.name + ".out");
    if (total < 0) {
      std::printf("  %-7s valgrind did not run (is it installed?)\n", k.name);
      status = 1;
      continue;
    }
    const double per = static_cast<double>(total) / kPackets;
    const bool ok = per < static_cast<double>(kGuard);
    if (!ok) status = 1;
    std::printf("  %-7s %8.1f  %s  %s\n", k.name, per, ok ? "ok  " : "MISS", k.what);
    std::remove((dir + "/" + k.name + ".out").c_str());
  }
  rmdir(dir.c_str());
  const bool check = argc == 2 && std::strcmp(argv[1], "--check") == 0;
  return check ? status : 0;
}
