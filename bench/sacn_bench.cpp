// SPDX-License-Identifier: MIT
// ns per sACN packet in-process, from a received 638-byte datagram (a whole
// universe) to the port's output frame: the parse alone, parse and merge of
// one source, and of eight sources at one priority taking turns (HTP over
// eight frames); and the sender's build of a packet. Heap allocations per
// packet must be 0. The socket's receive is bench/e2e's.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/alloc_counter.h"
#include "sacn/receiver.h"
#include "sacn/sender.h"
#include "sacn/wire.h"

namespace veltrane::sacn {
namespace {

constexpr std::size_t kSequences = 256;

// Every sequence number of one source's stream, levels changing with it, so
// that each packet is taken and changes the output.
struct Stream {
  std::vector<DataPacketBytes> packets = std::vector<DataPacketBytes>(kSequences);
  std::size_t length = 0;
  explicit Stream(std::uint8_t source) {
    Cid cid{};
    cid.fill(0x42);
    cid[15] = source;
    std::array<std::uint8_t, 512> levels{};
    for (std::size_t s = 0; s < kSequences; ++s) {
      for (std::size_t i = 0; i < levels.size(); ++i) {
        levels[i] = static_cast<std::uint8_t>((i + s) * (source + 3));
      }
      length = BuildDataPacket({.cid = cid,
                                .source_name = "bench console",
                                .priority = 100,
                                .sequence = static_cast<std::uint8_t>(s),
                                .universe = 1},
                               levels, packets[s]);
    }
  }
  std::span<const std::uint8_t> Packet(std::size_t s) const {
    return {packets[s % kSequences].data(), length};
  }
};

struct Rig {
  dmx::PortFrames frames;
  dmx::Core core{frames};
  NullReceiverObserver observer;
  Receiver receiver{core, observer};
  Rig() {
    frames.PortOutActive[0] = true;
    receiver.Listen(1, 1);
  }
};

void Report(benchmark::State& bs, std::uint64_t allocs_before, std::size_t n) {
  const std::uint64_t allocs = bench::AllocationCount() - allocs_before;
  bs.counters["allocs/packet"] = static_cast<double>(allocs) / static_cast<double>(n ? n : 1);
  bs.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_Parse(benchmark::State& bs) {
  const Stream stream(1);
  const std::uint64_t allocs_before = bench::AllocationCount();
  std::size_t n = 0;
  for (auto _ : bs) {
    Packet p;
    benchmark::DoNotOptimize(ParseDatagram(stream.Packet(n), &p));
    benchmark::DoNotOptimize(p);
    ++n;
  }
  Report(bs, allocs_before, n);
}

// `sources` consoles at priority 100 on one universe, taking turns packet by
// packet; each packet is parsed and merged into port 1's frame.
void RunSources(benchmark::State& bs, int sources) {
  std::vector<std::unique_ptr<Stream>> streams;
  for (int s = 0; s < sources; ++s) {
    streams.push_back(std::make_unique<Stream>(static_cast<std::uint8_t>(s + 1)));
  }
  auto rig = std::make_unique<Rig>();
  TimePoint now{std::chrono::seconds(100)};
  // Every source held before measuring: the steady state.
  for (int s = 0; s < sources; ++s) rig->receiver.Receive(0x0A000001, streams[s]->Packet(0), now);
  const std::uint64_t allocs_before = bench::AllocationCount();
  std::size_t n = 0;
  std::size_t dropped = 0;
  for (auto _ : bs) {
    const auto s = static_cast<std::size_t>(n % static_cast<std::size_t>(sources));
    const std::size_t sequence = n / static_cast<std::size_t>(sources) + 1;
    dropped += rig->receiver.Receive(0x0A000001, streams[s]->Packet(sequence), now) !=
               DropReason::kNone;
    benchmark::DoNotOptimize(rig->frames.PortOutFrame[0]);
    ++n;
  }
  Report(bs, allocs_before, n);
  bs.counters["sources"] = rig->receiver.source_count(1);
  bs.counters["dropped"] = static_cast<double>(dropped);
}

void BM_ParseAndMergeOneSource(benchmark::State& bs) {
  RunSources(bs, 1);
}
void BM_ParseAndMergeEightSourcesEqualPriority(benchmark::State& bs) {
  RunSources(bs, 8);
}

void BM_SenderBuildsAPacket(benchmark::State& bs) {
  NullDatagramSender out;
  Sender sender(out);
  Cid cid{};
  cid.fill(0x24);
  sender.SetIdentity(cid, "bench node", 100);
  dmx::DmxFrame frame;
  for (std::size_t i = 0; i < dmx::kDmxChannels; ++i) frame[i] = static_cast<std::uint8_t>(i);
  const TimePoint now{std::chrono::seconds(100)};
  const std::uint64_t allocs_before = bench::AllocationCount();
  std::size_t n = 0;
  for (auto _ : bs) {
    benchmark::DoNotOptimize(sender.SendLevels(1, frame.ch, now));
    ++n;
  }
  Report(bs, allocs_before, n);
}

BENCHMARK(BM_Parse);
BENCHMARK(BM_ParseAndMergeOneSource);
BENCHMARK(BM_ParseAndMergeEightSourcesEqualPriority);
BENCHMARK(BM_SenderBuildsAPacket);

}  // namespace
}  // namespace veltrane::sacn
