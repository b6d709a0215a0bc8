#include "artnet/merge_engine.h"

#include <algorithm>
#include <cstring>

#include "artnet/dotted_quad.h"
#include "artnet/wire.h"

namespace veltrane::artnet {
namespace {

using ports::DmxFrame;
using ports::kDmxChannels;
using ports::kPortCount;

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
  static const Fn chosen = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? Fn{HighestOfAvx2} : Fn{HighestOfPlain};
  }();
  chosen(a, b, out);
}

}  // namespace

MergeEngine::MergeEngine(NodeState& state, ports::PortFrames& frames, NodeDisplay& display,
                         ReplySink& reply)
    : state_(state), frames_(frames), display_(display), reply_(reply) {}

void MergeEngine::ReceiveArtDmx(std::string_view sender, std::span<const std::uint8_t> packet) {
  // The dispatcher's network test has parsed the same text already; a text
  // that isn't an address can't name a source, so the packet is dropped.
  const auto source = ParseDottedQuad(sender);
  if (!source) return;
  ReceiveArtDmxFrom(*source, packet);
}

void MergeEngine::ReceiveArtDmxFrom(std::uint32_t source, std::span<const std::uint8_t> packet) {
  // 1.
  if (packet.size() < kArtDmxMinLen) return;
  // 2. Net, ProtVer, Sequence and Physical are not looked at.
  const std::uint8_t sub_uni = packet[kArtDmxSubUni];
  if ((sub_uni >> 4) != (state_.Subnet & 0x0F)) return;
  // 3.
  const std::uint8_t universe = sub_uni & 0x0F;
  std::array<bool, kPortCount> target{};
  bool any = false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    target[i] = (state_.UniOut[i] & 0x0F) == universe && frames_.PortOutActive[i];
    any = any || target[i];
  }
  if (!any) return;
  // 4. A datagram shorter than its own Length is dropped whole. A Length
  // above 512 is then cut to 512: a universe has 512 channels and a sender
  // that pads its packet still means the first 512, so its data is not lost,
  // and nothing below ever sees more than 512.
  std::uint16_t length = ReadU16Be(packet, kArtDmxLengthHi);
  if (packet.size() < std::size_t{length} + kArtDmxData) return;
  length = std::min<std::uint16_t>(length, kDmxChannels);
  // 5.-6. A source key of 0 would read as a free slot: a sender of 0.0.0.0
  // (a broadcast from a host without an address, which passes the network
  // test of a 0.0.0.0 mask) would set Merging with one slot free and flicker
  // the output between the merge and the lone source. It is no source.
  if (source == 0) return;
  const std::uint8_t* data = packet.data() + kArtDmxData;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i]) PortStep(static_cast<int>(i), source, data, length);
  }
}

// The port step, its cases in the order of the table that defines them; each
// test sees the state the previous ones left.
void MergeEngine::PortStep(int i, std::uint32_t s, const std::uint8_t* data, std::uint16_t length) {
  std::uint32_t& a = merge_.MergeSourceA[static_cast<std::size_t>(i)];
  std::uint32_t& b = merge_.MergeSourceB[static_cast<std::size_t>(i)];
  const auto x = static_cast<std::size_t>(i);
  const int p = i + 1;
  // a. Claim slot A.
  if (a == 0 && s != b) {
    a = s;
    if (b != 0) StartMerging(i);
  }
  // b. Claim slot B.
  if (b == 0 && s != a) {
    b = s;
    if (a != 0) StartMerging(i);
  }
  if (s == a && b == 0) {
    // c. Single source A.
    StoreIntoSlot(merge_.MergeFrameA[x], merge_.MergeLenA[x], data, length);
    WritePortOutput(p, merge_.MergeFrameA[x], length);
    merge_.MergeAgeA[x] = 0;
  } else if (s == b && a == 0) {
    // d. Single source B.
    StoreIntoSlot(merge_.MergeFrameB[x], merge_.MergeLenB[x], data, length);
    WritePortOutput(p, merge_.MergeFrameB[x], length);
    merge_.MergeAgeB[x] = 0;
  } else if (s == a && b != 0) {
    // e. Merge, A newest.
    StoreIntoSlot(merge_.MergeFrameA[x], merge_.MergeLenA[x], data, length);
    MergeSources(p, MergeSlot::kA, work_);
    WritePortOutput(p, work_, std::max(merge_.MergeLenA[x], merge_.MergeLenB[x]));
    merge_.MergeAgeA[x] = 0;
  } else if (s == b && a != 0) {
    // f. Merge, B newest.
    StoreIntoSlot(merge_.MergeFrameB[x], merge_.MergeLenB[x], data, length);
    MergeSources(p, MergeSlot::kB, work_);
    WritePortOutput(p, work_, std::max(merge_.MergeLenA[x], merge_.MergeLenB[x]));
    merge_.MergeAgeB[x] = 0;
  }
  // Otherwise a third sender while both slots are taken: ignored.
}

void MergeEngine::StartMerging(int i) {
  // The flag first: the poll reply reports it.
  state_.Merging[static_cast<std::size_t>(i)] = true;
  display_.RefreshMergeIndicators();
  reply_.ReplyIfAsked();
}

void MergeEngine::StoreIntoSlot(DmxFrame& frame, std::uint16_t& slot_len, const std::uint8_t* data,
                                std::uint16_t length) {
  // Channels beyond the length are zeroed: the whole-frame merges rely on it.
  std::memcpy(frame.data(), data, length);
  std::memset(frame.data() + length, 0, kDmxChannels - length);
  slot_len = length;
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
