// SPDX-License-Identifier: MIT
// ns per frame through the merge engine's ReceiveFrame, from a source's
// 512-channel frame to the port's output frame, and heap allocations per
// frame (must be 0). Port 1 outputs PC data. The ArtDmx parse before it is
// in bench_dispatch.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <initializer_list>

#include "artnet/merge_engine.h"
#include "artnet/node_display.h"
#include "bench/alloc_counter.h"

namespace veltrane::artnet {
namespace {

struct NoReply final : ReplySink {
  void ReplyIfAsked() override {}
};

std::array<std::uint8_t, 512> MakeFrame(std::uint8_t seed) {
  std::array<std::uint8_t, 512> f{};
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>((i + 18) * seed);
  return f;
}

struct Rig {
  NodeState state;
  dmx::PortFrames frames;
  dmx::Core core{frames};
  NullNodeDisplay display;
  NoReply reply;
  MergeEngine engine{state, core, display, reply};
  Rig() { frames.PortOutActive[0] = true; }
};

// Runs frames alternately from `sources` and reports allocations per frame.
void Run(benchmark::State& bs, bool ltp, std::initializer_list<std::uint32_t> sources) {
  static Rig rig;  // about 5 KB of frames: keep it off the stack
  rig.engine.ResetMergeState();
  rig.state.MergeLtp[0] = ltp;
  const auto a = MakeFrame(3);
  const auto b = MakeFrame(7);
  const std::uint32_t from[2] = {*sources.begin(), *(sources.end() - 1)};
  // Claim the slots before measuring, so every measured frame is in the
  // steady state (single or merging).
  rig.engine.ReceiveFrame(1, from[0], a);
  rig.engine.ReceiveFrame(1, from[1], b);
  const std::uint64_t allocs_before = bench::AllocationCount();
  std::size_t n = 0;
  for (auto _ : bs) {
    rig.engine.ReceiveFrame(1, from[n & 1], (n & 1) ? b : a);
    benchmark::DoNotOptimize(rig.frames.PortOutFrame[0]);
    ++n;
  }
  const std::uint64_t allocs = bench::AllocationCount() - allocs_before;
  bs.counters["allocs/packet"] = static_cast<double>(allocs) / static_cast<double>(n ? n : 1);
  bs.counters["merging"] = rig.state.Merging[0] ? 1 : 0;
  bs.SetItemsProcessed(static_cast<std::int64_t>(n));
}

// Sources keyed as the Art-Net layer keys them: 2.0.0.1 and 2.0.0.2.
constexpr std::uint32_t kA = 0x02000001;
constexpr std::uint32_t kB = 0x02000002;

void BM_SingleSource(benchmark::State& bs) {
  Run(bs, false, {kA});
}
void BM_TwoSourceHtp(benchmark::State& bs) {
  Run(bs, false, {kA, kB});
}
void BM_TwoSourceLtp(benchmark::State& bs) {
  Run(bs, true, {kA, kB});
}

BENCHMARK(BM_SingleSource);
BENCHMARK(BM_TwoSourceHtp);
BENCHMARK(BM_TwoSourceLtp);

}  // namespace
}  // namespace veltrane::artnet
