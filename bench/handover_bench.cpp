// SPDX-License-Identifier: MIT
// The program's hand-over of its output to the driver library after a batch
// of datagrams, as veltrane's runtime does it (tarvex_dispatch with nothing
// pending): four links in mode 6 on virtual devices, the library's clock
// stopped, every port's frame changed before each hand-over (or left as it
// was). Runs against whichever libtarvex.so the loader finds, so the same
// program measures an older library with LD_LIBRARY_PATH.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "tarvex.h"
#include "tarvex_sim.h"

namespace {

constexpr int kLinks = 4;
constexpr const char* kDevices = "VTX0000000000001,VTX0000000000002,VTX0000000000003,VTX0000000000004";

struct alignas(64) Frame {
  std::array<unsigned char, TARVEX_FRAME_LEN> ch{};
};

struct Rig {
  std::array<Frame, kLinks> out{};
  std::array<Frame, kLinks> in{};
  Rig() {
    tarvex_sim_set_clock(0);
    tarvex_sim_reset(kDevices);
    unsigned char list[TARVEX_LIST_BYTES];
    GetAllConnectedInterfaces(list);
    for (int i = 0; i < kLinks; ++i) {
      OpenLink(list + i * TARVEX_SERIAL_LEN, out[i].ch.data(), in[i].ch.data());
      SetInterfaceMode(list + i * TARVEX_SERIAL_LEN, 6);
    }
    tarvex_dispatch();  // the requests of the links' start
  }
  ~Rig() { tarvex_sim_reset(nullptr); }
};

void BM_HandOverChangedOutput(benchmark::State& state) {
  Rig rig;
  std::uint8_t n = 0;
  for (auto _ : state) {
    ++n;
    for (auto& f : rig.out) f.ch[0] = n;  // one merge per port since the last hand-over
    tarvex_dispatch();
  }
}
BENCHMARK(BM_HandOverChangedOutput);

void BM_HandOverUnchangedOutput(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) tarvex_dispatch();
}
BENCHMARK(BM_HandOverUnchangedOutput);

}  // namespace
