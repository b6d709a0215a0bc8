// SPDX-License-Identifier: MIT
// ns per drawing pass of the DMX viewer: every column changed (a console
// fading all channels, the usual case under a flood) and a few columns
// changed. The window runs one pass per 10 ms refresh on its own thread.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "gateway/viewer.h"

namespace veltrane::gateway {
namespace {

void Pass(benchmark::State& bs, int changed_columns) {
  static ViewerImage image;  // 280 KB: off the stack
  dmx::DmxFrame a{};
  dmx::DmxFrame b{};
  for (int x = 0; x < changed_columns; ++x) {
    const int at = x * (kViewerWidth / changed_columns);
    a[at] = static_cast<std::uint8_t>(at * 7);
    b[at] = static_cast<std::uint8_t>(at * 7 + 100);
  }
  dmx::DmxFrame shown{};
  bool flip = false;
  for (auto _ : bs) {
    benchmark::DoNotOptimize(DrawPass(flip ? a : b, shown, image));
    flip = !flip;
  }
}

void BM_ViewerPassAllColumns(benchmark::State& bs) { Pass(bs, kViewerWidth); }
void BM_ViewerPassFourColumns(benchmark::State& bs) { Pass(bs, 4); }
BENCHMARK(BM_ViewerPassAllColumns);
BENCHMARK(BM_ViewerPassFourColumns);

}  // namespace
}  // namespace veltrane::gateway
