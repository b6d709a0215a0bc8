// ns per ArtDmx through the merge engine's ReceiveArtDmx, from the sender's
// text to the port's output frame, and heap allocations per packet (must be
// 0). One 530-byte ArtDmx for universe 0; port 1 outputs PC data.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "artnet/merge_engine.h"
#include "artnet/node_display.h"
#include "bench/alloc_counter.h"

namespace veltrane::artnet {
namespace {

struct NoReply final : ReplySink {
  void ReplyIfAsked() override {}
};

std::array<std::uint8_t, 530> MakeArtDmx(std::uint8_t seed) {
  std::array<std::uint8_t, 530> p{'A',  'r',  't', '-', 'N', 'e', 't', 0x00,  // ID
                                  0x00, 0x50,                                 // OpCode ArtDmx
                                  0x00, 0x0E,                                 // ProtVer 14
                                  0x00, 0x00,                                 // Sequence, Physical
                                  0x00, 0x00,                                 // SubUni, Net
                                  0x02, 0x00};                                // Length 512
  for (std::size_t i = 18; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * seed);
  return p;
}

struct Rig {
  NodeState state;
  ports::PortFrames frames;
  NullNodeDisplay display;
  NoReply reply;
  MergeEngine engine{state, frames, display, reply};
  Rig() { frames.PortOutActive[0] = true; }
};

// Runs `packets` alternately from `senders` and reports allocations per packet.
void Run(benchmark::State& bs, bool ltp, std::initializer_list<std::string_view> senders) {
  static Rig rig;  // about 5 KB of frames: keep it off the stack
  rig.engine.ResetMergeState();
  rig.state.MergeLtp[0] = ltp;
  const auto a = MakeArtDmx(3);
  const auto b = MakeArtDmx(7);
  const std::string_view from[2] = {*senders.begin(), *(senders.end() - 1)};
  // Claim the slots before measuring, so every measured packet is in the
  // steady state (single or merging).
  rig.engine.ReceiveArtDmx(from[0], a);
  rig.engine.ReceiveArtDmx(from[1], b);
  const std::uint64_t allocs_before = bench::AllocationCount();
  std::size_t n = 0;
  for (auto _ : bs) {
    rig.engine.ReceiveArtDmx(from[n & 1], (n & 1) ? b : a);
    benchmark::DoNotOptimize(rig.frames.PortOutFrame[0]);
    ++n;
  }
  const std::uint64_t allocs = bench::AllocationCount() - allocs_before;
  bs.counters["allocs/packet"] = static_cast<double>(allocs) / static_cast<double>(n ? n : 1);
  bs.counters["merging"] = rig.state.Merging[0] ? 1 : 0;
  bs.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_SingleSource(benchmark::State& bs) {
  Run(bs, false, {"2.0.0.1"});
}
void BM_TwoSourceHtp(benchmark::State& bs) {
  Run(bs, false, {"2.0.0.1", "2.0.0.2"});
}
void BM_TwoSourceLtp(benchmark::State& bs) {
  Run(bs, true, {"2.0.0.1", "2.0.0.2"});
}

BENCHMARK(BM_SingleSource);
BENCHMARK(BM_TwoSourceHtp);
BENCHMARK(BM_TwoSourceLtp);

}  // namespace
}  // namespace veltrane::artnet
