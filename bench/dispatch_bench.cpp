// SPDX-License-Identifier: MIT
// The node's per-datagram path in process: DispatchPacket for the datagrams
// that matter under load, and input forwarding. Reports time per datagram
// (per notification for OnInputChange) and heap allocations per packet,
// which must be 0.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "artnet/addressing.h"
#include "artnet/datagram_io.h"
#include "artnet/node.h"
#include "bench/alloc_counter.h"

namespace {

using namespace veltrane::artnet;
namespace dmx = veltrane::dmx;

// The senders as the socket hands them.
constexpr std::uint32_t kSenderA = 0x02000009;        // 2.0.0.9
constexpr std::uint32_t kSenderB = 0x02000008;        // 2.0.0.8
constexpr std::uint32_t kForeignSender = 0x0A000005;  // 10.0.0.5, off the node's network

// A node after start-up on 2.1.2.3/8, every port passing PC data to its
// output and its input to the PC, all on universe 0.
struct Bench {
  Bench() : node(core, sender, display, local) {
    node.ResetToDefaults();
    NodeState& s = node.state();
    s.NodeIP = "2.1.2.3";
    s.NodeSubnetMask = "255.0.0.0";
    s.BroadcastIP = "2.255.255.255";
    s.NodeMAC = "02:00:00:F1:02:03";
    frames.PortOutActive = {true, true, true, true};
    frames.PortInActive = {true, true, true, true};
  }
  dmx::PortFrames frames;
  dmx::Core core{frames};
  NullDatagramSender sender;
  NullNodeDisplay display;
  veltrane::config::NodeConfig local;
  Node node;
};

std::vector<std::uint8_t> ArtPoll() {
  return {'A', 'r', 't', '-', 'N', 'e', 't', 0x00, 0x00, 0x20, 0x00, 0x0E, 0x00, 0x00};
}

std::vector<std::uint8_t> ArtDmx(std::uint8_t seed) {
  std::vector<std::uint8_t> d = {'A',  'r',  't',  '-',  'N',  'e',  't',  0x00, 0x00,
                                 0x50, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
  for (int c = 0; c < 512; ++c) d.push_back(static_cast<std::uint8_t>(c * 31 + seed));
  return d;
}

void ReportAllocations(benchmark::State& state, std::uint64_t before, double packets_per_iter) {
  const auto allocations = veltrane::bench::AllocationCount() - before;
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocations) /
                         (static_cast<double>(state.iterations()) * packets_per_iter));
  state.counters["packets"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * packets_per_iter, benchmark::Counter::kIsRate);
}

void BM_ArtPollAccepted(benchmark::State& state) {
  auto b = std::make_unique<Bench>();
  const auto poll = ArtPoll();
  const auto before = veltrane::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b->node.DispatchPacket(kSenderA, poll));
  }
  ReportAllocations(state, before, 1);
}
BENCHMARK(BM_ArtPollAccepted);

void BM_ForeignDatagramDropped(benchmark::State& state) {
  auto b = std::make_unique<Bench>();
  const auto dmx = ArtDmx(1);
  const auto before = veltrane::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b->node.DispatchPacket(kForeignSender, dmx));
  }
  ReportAllocations(state, before, 1);
}
BENCHMARK(BM_ForeignDatagramDropped);

// One port taking the packet (the other three listen to universe 1).
void BM_ArtDmxSingleSource(benchmark::State& state) {
  auto b = std::make_unique<Bench>();
  for (std::size_t p = 1; p < 4; ++p) b->local.ports[p].output_universe = 1;
  UseLocalAddressing(b->local, b->node.state(), b->display, b->node);
  const auto dmx = ArtDmx(1);
  const auto before = veltrane::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b->node.DispatchPacket(kSenderA, dmx));
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before, 1);
}
BENCHMARK(BM_ArtDmxSingleSource);

// Two sources taking turns on one port: every packet merges. One datagram
// per iteration.
void MergeBench(benchmark::State& state, bool ltp) {
  auto b = std::make_unique<Bench>();
  for (std::size_t p = 1; p < 4; ++p) b->local.ports[p].output_universe = 1;
  UseLocalAddressing(b->local, b->node.state(), b->display, b->node);
  b->node.state().MergeLtp[0] = ltp;
  const auto a = ArtDmx(1);
  const auto c = ArtDmx(77);
  b->node.DispatchPacket(kSenderA, a);
  b->node.DispatchPacket(kSenderB, c);
  if (!b->node.state().Merging[0]) state.SkipWithError("the port is not merging");
  const auto before = veltrane::bench::AllocationCount();
  bool turn = false;
  for (auto _ : state) {
    turn = !turn;
    benchmark::DoNotOptimize(turn ? b->node.DispatchPacket(kSenderA, a)
                                  : b->node.DispatchPacket(kSenderB, c));
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before, 1);
}
void BM_ArtDmxMergeHtp(benchmark::State& state) {
  MergeBench(state, false);
}
void BM_ArtDmxMergeLtp(benchmark::State& state) {
  MergeBench(state, true);
}
BENCHMARK(BM_ArtDmxMergeHtp);
BENCHMARK(BM_ArtDmxMergeLtp);

// Every notification finds all four inputs changed: four 530-byte ArtDmx
// built and handed to the sender.
void BM_OnInputChangeFourPorts(benchmark::State& state) {
  auto b = std::make_unique<Bench>();
  std::uint8_t v = 0;
  const auto before = veltrane::bench::AllocationCount();
  for (auto _ : state) {
    ++v;
    for (auto& f : b->frames.PortInFrame) f[0] = v;
    b->node.OnInputChange();
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before, 4);
}
BENCHMARK(BM_OnInputChangeFourPorts);

// A notification with nothing changed: four 512-byte comparisons.
void BM_OnInputChangeNothingNew(benchmark::State& state) {
  auto b = std::make_unique<Bench>();
  const auto before = veltrane::bench::AllocationCount();
  for (auto _ : state) {
    b->node.OnInputChange();
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before, 1);
}
BENCHMARK(BM_OnInputChangeNothingNew);

}  // namespace
