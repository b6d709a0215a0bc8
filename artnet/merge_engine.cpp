#include "artnet/merge_engine.h"

#include <algorithm>
#include <cstring>

namespace veltrane::artnet {
namespace {

using dmx::DmxFrame;
using dmx::kDmxChannels;
using dmx::kPortCount;

constexpr DmxFrame kSilentFrame{};

// Whole-frame HTP: the count is a constant and the pointers don't alias, so
// GCC vectorises this at -O2 as well as at -O3. Built twice and picked once
// by the processor's features: AVX2 halves the passes where it is there. (A
// plain pointer, not an ifunc: the sanitizer runtimes crash in ifunc
// resolvers.)
[[gnu::always_inline]] inline void HighestOfLoop(const std::uint8_t* __restrict a,
                                                 const std::uint8_t* __restrict b,
                                                 std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < kDmxChannels; ++i) out[i] = a[i] > b[i] ? a[i] : b[i];
}
void HighestOfPlain(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  HighestOfLoop(a, b, out);
}
[[gnu::target("avx2")]] void HighestOfAvx2(const std::uint8_t* a, const std::uint8_t* b,
                                           std::uint8_t* out) {
  HighestOfLoop(a, b, out);
}

void HighestOf(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  using Fn = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*);
  static const Fn kChosen = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? Fn{HighestOfAvx2} : Fn{HighestOfPlain};
  }();
  kChosen(a, b, out);
}

}  // namespace

MergeEngine::MergeEngine(NodeState& state, dmx::PortFrames& frames, NodeDisplay& display,
                         ReplySink& reply)
    : state_(state), frames_(frames), display_(display), reply_(reply) {}

void MergeEngine::ReceiveFrame(int p, SourceKey source, std::span<const std::uint8_t> frame) {
  if (p < 1 || p > kPortCount || source == kNoSource) return;
  const auto x = static_cast<std::size_t>(p - 1);
  if (!frames_.PortOutActive[x]) return;
  // Nothing below ever sees more than a universe's 512 channels.
  if (frame.size() > kDmxChannels) frame = frame.first(kDmxChannels);
  PortStep(x, source, frame);
}

// The six cases of the port step, in the order of the table in the header.
void MergeEngine::PortStep(std::size_t x, SourceKey s, std::span<const std::uint8_t> frame) {
  SourceKey& a = merge_.MergeSourceA[x];
  SourceKey& b = merge_.MergeSourceB[x];
  const int p = static_cast<int>(x) + 1;
  const auto length = static_cast<std::uint16_t>(frame.size());
  // Claim slot A.
  if (a == kNoSource && s != b) {
    a = s;
    if (b != kNoSource) StartMerging(x);
  }
  // Claim slot B.
  if (b == kNoSource && s != a) {
    b = s;
    if (a != kNoSource) StartMerging(x);
  }
  if (s == a && b == kNoSource) {
    // Single source A.
    StoreIntoSlot(merge_.MergeFrameA[x], merge_.MergeLenA[x], frame);
    WritePortOutput(p, merge_.MergeFrameA[x], length);
    merge_.MergeAgeA[x] = 0;
  } else if (s == b && a == kNoSource) {
    // Single source B.
    StoreIntoSlot(merge_.MergeFrameB[x], merge_.MergeLenB[x], frame);
    WritePortOutput(p, merge_.MergeFrameB[x], length);
    merge_.MergeAgeB[x] = 0;
  } else if (s == a && b != kNoSource) {
    // Merge, A newest.
    StoreIntoSlot(merge_.MergeFrameA[x], merge_.MergeLenA[x], frame);
    MergeSources(p, MergeSlot::kA, work_);
    WritePortOutput(p, work_, std::max(merge_.MergeLenA[x], merge_.MergeLenB[x]));
    merge_.MergeAgeA[x] = 0;
  } else if (s == b && a != kNoSource) {
    // Merge, B newest.
    StoreIntoSlot(merge_.MergeFrameB[x], merge_.MergeLenB[x], frame);
    MergeSources(p, MergeSlot::kB, work_);
    WritePortOutput(p, work_, std::max(merge_.MergeLenA[x], merge_.MergeLenB[x]));
    merge_.MergeAgeB[x] = 0;
  }
  // Otherwise a third sender while both slots are taken: ignored.
}

void MergeEngine::StartMerging(std::size_t x) {
  // The flag first: the poll reply reports it.
  state_.Merging[x] = true;
  display_.RefreshMergeIndicators();
  reply_.ReplyIfAsked();
}

void MergeEngine::StoreIntoSlot(DmxFrame& slot, std::uint16_t& slot_len,
                                std::span<const std::uint8_t> frame) {
  // Channels beyond the length are zeroed: the whole-frame merges rely on it.
  const std::size_t length = frame.size();
  std::copy(frame.begin(), frame.end(), slot.ch.begin());  // an empty frame may have no data
  std::memset(slot.data() + length, 0, kDmxChannels - length);
  slot_len = static_cast<std::uint16_t>(length);
}

void MergeEngine::MergeSources(int p, MergeSlot newest, DmxFrame& result) const {
  if (p < 1 || p > kPortCount) return;
  const auto x = static_cast<std::size_t>(p - 1);
  const DmxFrame& a = merge_.MergeFrameA[x];
  const DmxFrame& b = merge_.MergeFrameB[x];
  if (!state_.MergeLtp[x]) {
    // HTP over channels 1..min(LA, LB); beyond it the shorter slot holds
    // zeros, so the longer source alone decides there and both are 0 beyond
    // the longer length: one pass over the whole frame covers all three rules.
    HighestOf(a.data(), b.data(), result.data());
    return;
  }
  // LTP: the newest source up to its length, then the other one, which holds
  // zeros beyond its own length. When the newest is the longer one that is
  // simply the newest frame.
  const bool a_newest = newest == MergeSlot::kA;
  const DmxFrame& n = a_newest ? a : b;
  const DmxFrame& o = a_newest ? b : a;
  const std::uint16_t n_len = a_newest ? merge_.MergeLenA[x] : merge_.MergeLenB[x];
  const std::uint16_t o_len = a_newest ? merge_.MergeLenB[x] : merge_.MergeLenA[x];
  if (n_len >= o_len) {
    result = n;
  } else {
    result = o;
    std::memcpy(result.data(), n.data(), n_len);
  }
}

void MergeEngine::WritePortOutput(int p, const DmxFrame& data, int length) {
  if (p < 1 || p > kPortCount) return;
  if (length < 1 || length > static_cast<int>(kDmxChannels)) return;
  const auto x = static_cast<std::size_t>(p - 1);
  if (!frames_.PortOutActive[x]) return;
  const auto n = static_cast<std::size_t>(length);
  DmxFrame& out = frames_.PortOutFrame[x];
  if (n == kDmxChannels) {
    out = data;  // the usual case, a whole frame: a copy of known size
    return;
  }
  std::memcpy(out.data(), data.data(), n);
  std::memset(out.data() + n, 0, kDmxChannels - n);
}

void MergeEngine::MergeTimeoutTick() {
  for (std::size_t x = 0; x < merge_.MergeAgeA.size(); ++x) {
    if (merge_.MergeAgeA[x] < kMergeAgeLimit) ++merge_.MergeAgeA[x];
    if (merge_.MergeAgeB[x] < kMergeAgeLimit) ++merge_.MergeAgeB[x];
  }
  for (std::size_t x = 0; x < merge_.MergeAgeA.size(); ++x) {
    const int p = static_cast<int>(x) + 1;
    // Slot A first: when both fell silent together only A goes, and B stays
    // as a lone source whose last frame the port keeps sending.
    if (merge_.MergeAgeA[x] > kMergeTimeoutTicks && state_.Merging[x]) {
      merge_.MergeSourceA[x] = 0;
      state_.Merging[x] = false;
      display_.RefreshMergeIndicators();
      reply_.ReplyIfAsked();
      WritePortOutput(p, merge_.MergeFrameB[x], merge_.MergeLenB[x]);
    }
    if (merge_.MergeAgeB[x] > kMergeTimeoutTicks && state_.Merging[x]) {
      merge_.MergeSourceB[x] = 0;
      state_.Merging[x] = false;
      display_.RefreshMergeIndicators();
      reply_.ReplyIfAsked();
      WritePortOutput(p, merge_.MergeFrameA[x], merge_.MergeLenA[x]);
    }
  }
}

void MergeEngine::ResetMergeState() {
  state_.Merging = {};
  state_.MergeLtp = {};
  merge_ = MergeState{};
}

void MergeEngine::CancelMerge() {
  state_.Merging = {};
  merge_.MergeSourceA = {};
  merge_.MergeSourceB = {};
}

void MergeEngine::ClearOutput(int p) {
  WritePortOutput(p, kSilentFrame, static_cast<int>(kDmxChannels));
}

}  // namespace veltrane::artnet
