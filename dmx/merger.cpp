// SPDX-License-Identifier: MIT
#include "dmx/merger.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace veltrane::dmx {
namespace {

// The whole-frame kernels of the usual cases: copies and HTP over 512
// channels. Each is built twice and picked once by the processor's features:
// AVX2 halves the passes where it is there. (Plain pointers, not an ifunc:
// the sanitizer runtimes crash in ifunc resolvers.) The copies move vectors
// by hand: a byte loop or an aggregate copy becomes `rep movsq` or a call to
// memcpy, several times the instructions for 512 bytes.
using Vec32 = std::uint8_t __attribute__((vector_size(32)));
using Vec16 = std::uint8_t __attribute__((vector_size(16)));

template <typename Vec>
[[gnu::always_inline]] inline void CopyLoop(const std::uint8_t* __restrict from,
                                            std::uint8_t* __restrict to) {
#pragma GCC unroll 32
  for (std::size_t i = 0; i < kDmxChannels; i += sizeof(Vec)) {
    Vec v;  // unaligned loads and stores: a packet's data starts anywhere
    std::memcpy(&v, from + i, sizeof v);
    std::memcpy(to + i, &v, sizeof v);
  }
}
// The count is a constant and the pointers don't alias, so GCC vectorises
// this at -O2 as well as at -O3.
[[gnu::always_inline]] inline void HighestOfLoop(const std::uint8_t* __restrict a,
                                                 const std::uint8_t* __restrict b,
                                                 std::uint8_t* __restrict out) {
  for (std::size_t i = 0; i < kDmxChannels; ++i) out[i] = a[i] > b[i] ? a[i] : b[i];
}

void CopyPlain(const std::uint8_t* from, std::uint8_t* to) {
  CopyLoop<Vec16>(from, to);
}
[[gnu::target("avx2")]] void CopyAvx2(const std::uint8_t* from, std::uint8_t* to) {
  CopyLoop<Vec32>(from, to);
}
void HighestOfPlain(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  HighestOfLoop(a, b, out);
}
[[gnu::target("avx2")]] void HighestOfAvx2(const std::uint8_t* a, const std::uint8_t* b,
                                           std::uint8_t* out) {
  HighestOfLoop(a, b, out);
}

struct Kernels {
  void (*copy)(const std::uint8_t* from, std::uint8_t* to);  // 512 channels
  void (*highest_of)(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out);
};
const Kernels& Chosen() {
  static const Kernels kChosen = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? Kernels{CopyAvx2, HighestOfAvx2}
                                          : Kernels{CopyPlain, HighestOfPlain};
  }();
  return kChosen;
}

// out := max(out, a), for a third source and more (rare: vectorised, not twice).
void RaiseTo(std::uint8_t* __restrict out, const std::uint8_t* __restrict a) {
  for (std::size_t i = 0; i < kDmxChannels; ++i) out[i] = a[i] > out[i] ? a[i] : out[i];
}

// A source's rank on its channels 0..n-1: priority + 1 where it drives the
// channel, 0 where it does not.
inline std::uint8_t Rank(std::uint8_t channel_priority) {
  return channel_priority == 0 ? 0 : static_cast<std::uint8_t>(channel_priority + 1);
}

}  // namespace

Merger::Merger(int port, const MergerSettings& settings, DmxFrame& output,
               const bool& output_active, MergeObserver& observer)
    : port_(port),
      limit_(std::clamp(settings.source_limit, 1, kMaxSources)),
      timeout_(settings.timeout),
      keep_last_(settings.keep_last_source),
      output_(&output),
      output_active_(output_active),
      observer_(observer) {}

MergeResult Merger::Receive(const SourceKey& source, std::uint8_t priority,
                            std::span<const std::uint8_t> levels, MergeTime now) {
  if (source.IsNone()) return MergeResult::kNoKey;
  if (priority > kMaxPriority) return MergeResult::kPriorityOutOfRange;
  const int slot = FindOrAdd(source);
  if (slot < 0) return MergeResult::kSourceLimit;
  // Nothing below ever sees more than a universe's 512 channels.
  if (levels.size() > kDmxChannels) levels = levels.first(kDmxChannels);
  const auto i = static_cast<std::size_t>(slot);
  // Channels beyond the length are zeroed: the whole-frame merges rely on it.
  const std::size_t length = levels.size();
  DmxFrame& f = levels_[i];
  if (length == kDmxChannels) {
    Chosen().copy(levels.data(), f.data());  // the usual frame
  } else {
    std::copy(levels.begin(), levels.end(), f.ch.begin());  // an empty frame may have no data
    std::memset(f.data() + length, 0, kDmxChannels - length);
  }
  lengths_[i] = static_cast<std::uint16_t>(length);
  priorities_[i] = priority;
  last_frame_[i] = now;
  frame_sequence_[i] = ++sequence_;
  WriteOutput();
  return MergeResult::kTaken;
}

MergeResult Merger::SetChannelPriorities(const SourceKey& source,
                                         std::span<const std::uint8_t> priorities) {
  if (source.IsNone()) return MergeResult::kNoKey;
  const int slot = Find(source);
  if (slot < 0) return MergeResult::kUnknownSource;
  if (priorities.size() > kDmxChannels) priorities = priorities.first(kDmxChannels);
  if (std::any_of(priorities.begin(), priorities.end(),
                  [](std::uint8_t p) { return p > kMaxPriority; })) {
    return MergeResult::kPriorityOutOfRange;
  }
  const auto i = static_cast<std::size_t>(slot);
  has_channel_priorities_[i] = !priorities.empty();
  DmxFrame& p = channel_priorities_[i];
  std::copy(priorities.begin(), priorities.end(), p.ch.begin());
  std::memset(p.data() + priorities.size(), 0, kDmxChannels - priorities.size());
  WriteOutput();
  return MergeResult::kTaken;
}

int Merger::Find(const SourceKey& source) const {
  for (std::uint32_t live = live_; live != 0; live &= live - 1) {
    const int i = std::countr_zero(live);
    if (sources_[static_cast<std::size_t>(i)] == source) return i;
  }
  return -1;
}

MergeResult Merger::Remove(const SourceKey& source) {
  if (source.IsNone()) return MergeResult::kNoKey;
  return Remove(std::span<const SourceKey>(&source, 1));
}

MergeResult Merger::Remove(std::span<const SourceKey> sources) {
  bool removed = false;
  for (int i = 0; i < limit_; ++i) {
    if ((live_ >> i & 1U) == 0) continue;
    const SourceKey& held = sources_[static_cast<std::size_t>(i)];
    if (std::find(sources.begin(), sources.end(), held) == sources.end()) continue;
    RemoveSlot(i);
    removed = true;
  }
  if (!removed) return MergeResult::kUnknownSource;
  WriteOutput();
  return MergeResult::kTaken;
}

int Merger::FindOrAdd(const SourceKey& source) {
  // The sources held first (usually one or two), then the lowest free slot.
  if (const int held = Find(source); held >= 0) return held;
  const int free_slot = std::countr_one(live_);
  if (free_slot >= limit_) {
    if (!limit_told_) {
      limit_told_ = true;
      observer_.SourceLimitReached(port_, source);
    }
    return -1;
  }
  const auto i = static_cast<std::size_t>(free_slot);
  sources_[i] = source;
  has_channel_priorities_[i] = false;
  live_ |= 1U << free_slot;
  ++count_;
  observer_.SourceAdded(port_, source);
  if (count_ == 2) observer_.MergeStarted(port_);
  return free_slot;
}

void Merger::Expire(MergeTime now) {
  bool removed = false;
  for (int i = 0; i < limit_; ++i) {
    if ((live_ >> i & 1U) == 0) continue;
    const MergeTime last = last_frame_[static_cast<std::size_t>(i)];
    if (now <= last || now - last <= timeout_) continue;
    // Slot order decides: when several fell silent together the lower ones go
    // first, and with keep_last_source the highest of them stays.
    if (keep_last_ && count_ == 1) break;
    RemoveSlot(i);
    removed = true;
  }
  if (removed) WriteOutput();
}

void Merger::RemoveSlot(int slot) {
  const auto i = static_cast<std::size_t>(slot);
  const SourceKey gone = sources_[i];
  sources_[i] = kNoSource;
  live_ &= ~(1U << slot);
  --count_;
  limit_told_ = false;
  observer_.SourceRemoved(port_, gone);
  if (count_ == 1) observer_.MergeEnded(port_);
}

void Merger::ForgetSources() {
  sources_ = {};
  live_ = 0;
  count_ = 0;
  limit_told_ = false;
}

void Merger::Reset() {
  ForgetSources();
  sequence_ = 0;
  levels_ = {};
  lengths_ = {};
  priorities_ = {};
  has_channel_priorities_ = {};
  last_frame_ = {};
  frame_sequence_ = {};
  channel_priorities_ = {};
}

Merger::SlotView Merger::Slot(int slot) const {
  const auto i = static_cast<std::size_t>(std::clamp(slot, 0, kMaxSources - 1));
  return {sources_[i],    levels_[i],     lengths_[i],
          priorities_[i], last_frame_[i], has_channel_priorities_[i]};
}

void Merger::WriteOutput() {
  if (!output_active_ || live_ == 0) return;
  const auto first = static_cast<std::size_t>(std::countr_zero(live_));
  if (count_ == 1 && !has_channel_priorities_[first]) {
    // A lone source: its frame, unless it is empty.
    if (lengths_[first] != 0) Put(levels_[first]);
    return;
  }
  // One priority for every source and none per channel: the plain merges.
  std::uint16_t longest = 0;
  bool plain = true;
  const std::uint8_t first_priority = priorities_[first];
  for (std::uint32_t live = live_; live != 0; live &= live - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(live));
    longest = std::max(longest, lengths_[i]);
    plain = plain && priorities_[i] == first_priority && !has_channel_priorities_[i];
  }
  if (longest == 0) return;  // no source drives a channel: the output stays
  if (plain) {
    MergeEqual(merged_);
  } else {
    MergeByPriority(merged_);
  }
  Put(merged_);
}

void Merger::Put(const DmxFrame& frame) {
  if (std::memcmp(output_->data(), frame.data(), kDmxChannels) == 0) return;
  Chosen().copy(frame.data(), output_->data());
  ++output_changes_;
}

// Two sources or more, of one priority. HTP over whole frames: channels beyond a source's
// length hold 0 and give way to the others. LTP: the newest source up to its
// length, the one before it beyond, and so on.
void Merger::MergeEqual(DmxFrame& out) const {
  if (mode_ == MergeMode::kHtp) {
    std::uint32_t live = live_;
    const auto a = static_cast<std::size_t>(std::countr_zero(live));
    live &= live - 1;
    const auto b = static_cast<std::size_t>(std::countr_zero(live));
    live &= live - 1;
    Chosen().highest_of(levels_[a].data(), levels_[b].data(), out.data());
    for (; live != 0; live &= live - 1) {
      RaiseTo(out.data(), levels_[static_cast<std::size_t>(std::countr_zero(live))].data());
    }
    return;
  }
  std::array<std::uint8_t, kMaxSources> order{};
  const int n = ByAge(order);
  // Start from the newest source at least as long as every older one (the
  // older ones are hidden under it), copied whole; the newer ones over it.
  int start = 0;
  std::uint16_t longest_older = 0;
  for (int k = 0; k < n; ++k) {
    const std::uint16_t len = lengths_[order[static_cast<std::size_t>(k)]];
    if (len >= longest_older) start = k;
    longest_older = std::max(longest_older, len);
  }
  Chosen().copy(levels_[order[static_cast<std::size_t>(start)]].data(), out.data());
  for (int k = start + 1; k < n; ++k) {
    const std::size_t s = order[static_cast<std::size_t>(k)];
    std::memcpy(out.data(), levels_[s].data(), lengths_[s]);
  }
}

// Sources of several priorities, or with priorities per channel: first the
// highest rank of each channel, then the sources of that rank decide it.
void Merger::MergeByPriority(DmxFrame& out) {
  top_ = {};
  for (std::uint32_t live = live_; live != 0; live &= live - 1) {
    const auto s = static_cast<std::size_t>(std::countr_zero(live));
    const std::size_t n = lengths_[s];
    std::uint8_t* __restrict top = top_.data();
    if (has_channel_priorities_[s]) {
      const std::uint8_t* __restrict p = channel_priorities_[s].data();
      for (std::size_t c = 0; c < n; ++c) top[c] = std::max(top[c], Rank(p[c]));
    } else {
      const auto rank = static_cast<std::uint8_t>(priorities_[s] + 1);
      for (std::size_t c = 0; c < n; ++c) top[c] = std::max(top[c], rank);
    }
  }
  std::array<std::uint8_t, kMaxSources> order{};
  const int count = ByAge(order);
  out = {};
  const bool htp = mode_ == MergeMode::kHtp;
  // Oldest first, so that under LTP the newest of a rank is written last.
  for (int k = 0; k < count; ++k) {
    const std::size_t s = order[static_cast<std::size_t>(k)];
    const std::size_t n = lengths_[s];
    const std::uint8_t* __restrict v = levels_[s].data();
    const std::uint8_t* __restrict top = top_.data();
    std::uint8_t* __restrict o = out.data();
    const std::uint8_t* p = channel_priorities_[s].data();
    const bool per_channel = has_channel_priorities_[s];
    const auto rank = static_cast<std::uint8_t>(priorities_[s] + 1);
    for (std::size_t c = 0; c < n; ++c) {
      const std::uint8_t r = per_channel ? Rank(p[c]) : rank;
      if (r == 0 || r != top[c]) continue;
      o[c] = htp ? std::max(o[c], v[c]) : v[c];
    }
  }
}

void Merger::Owners(std::array<std::uint8_t, kDmxChannels>& owner) const {
  owner.fill(kNoOwner);
  std::array<std::uint8_t, kDmxChannels> top{};
  for (std::uint32_t live = live_; live != 0; live &= live - 1) {
    const auto s = static_cast<std::size_t>(std::countr_zero(live));
    const auto rank = static_cast<std::uint8_t>(priorities_[s] + 1);
    for (std::size_t c = 0; c < lengths_[s]; ++c) {
      top[c] =
          std::max(top[c], has_channel_priorities_[s] ? Rank(channel_priorities_[s][c]) : rank);
    }
  }
  std::array<std::uint8_t, kMaxSources> order{};
  const int count = ByAge(order);
  const bool htp = mode_ == MergeMode::kHtp;
  // Oldest first, as the merge writes: under LTP the newest of a rank owns
  // the channel, under HTP the highest level (the older source on a tie).
  for (int k = 0; k < count; ++k) {
    const std::size_t s = order[static_cast<std::size_t>(k)];
    const auto rank = static_cast<std::uint8_t>(priorities_[s] + 1);
    for (std::size_t c = 0; c < lengths_[s]; ++c) {
      const std::uint8_t r = has_channel_priorities_[s] ? Rank(channel_priorities_[s][c]) : rank;
      if (r == 0 || r != top[c]) continue;
      if (!htp || owner[c] == kNoOwner || levels_[s][c] > levels_[owner[c]][c]) {
        owner[c] = static_cast<std::uint8_t>(s);
      }
    }
  }
}

int Merger::ByAge(std::array<std::uint8_t, kMaxSources>& order) const {
  int n = 0;
  for (std::uint32_t live = live_; live != 0; live &= live - 1) {
    const auto s = static_cast<std::uint8_t>(std::countr_zero(live));
    // Insertion by frame sequence: a handful of slots.
    int k = n++;
    while (k > 0 && frame_sequence_[order[static_cast<std::size_t>(k - 1)]] > frame_sequence_[s]) {
      order[static_cast<std::size_t>(k)] = order[static_cast<std::size_t>(k - 1)];
      --k;
    }
    order[static_cast<std::size_t>(k)] = s;
  }
  return n;
}

}  // namespace veltrane::dmx
