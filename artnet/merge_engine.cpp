// SPDX-License-Identifier: MIT
#include "artnet/merge_engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace veltrane::artnet {
namespace {

using dmx::DmxFrame;
using dmx::kDmxChannels;
using dmx::kPortCount;

constexpr DmxFrame kSilentFrame{};

// Two sources a port, of one priority; a lone source keeps its slot however
// long it is silent.
constexpr dmx::MergerSettings kArtNetMerge{
    .source_limit = 2, .timeout = kMergeTimeoutTicks, .keep_last_source = true};

template <std::size_t... I>
std::array<dmx::Merger, sizeof...(I)> MakeMergers(std::index_sequence<I...>,
                                                  dmx::PortFrames& frames,
                                                  dmx::MergeObserver& observer) {
  return {dmx::Merger(static_cast<int>(I) + 1, kArtNetMerge, frames.PortOutFrame[I],
                      frames.PortOutActive[I], observer)...};
}

}  // namespace

MergeEngine::MergeEngine(NodeState& state, dmx::PortFrames& frames, NodeDisplay& display,
                         ReplySink& reply)
    : state_(state),
      frames_(frames),
      display_(display),
      reply_(reply),
      mergers_(MakeMergers(std::make_index_sequence<kPortCount>{}, frames, *this)) {}

void MergeEngine::ReceiveFrame(int p, SourceKey source, std::span<const std::uint8_t> frame) {
  if (p < 1 || p > kPortCount || source == kNoSource) return;
  const auto x = static_cast<std::size_t>(p - 1);
  if (!frames_.PortOutActive[x]) return;
  dmx::Merger& merger = mergers_[x];
  // The mode is the node's to change at any time; the merge takes it as it is now.
  merger.SetMode(state_.MergeLtp[x] ? dmx::MergeMode::kLtp : dmx::MergeMode::kHtp);
  merger.Receive(dmx::SourceKey::FromIpv4(source), dmx::kDefaultPriority, frame, ticks_);
}

void MergeEngine::ShowMerging(int port, bool merging) {
  // The flag first: the poll reply reports it.
  state_.Merging[static_cast<std::size_t>(port - 1)] = merging;
  display_.RefreshMergeIndicators();
  reply_.ReplyIfAsked();
}

void MergeEngine::WritePortOutput(int p, const DmxFrame& data, int length) {
  if (p < 1 || p > kPortCount) return;
  if (length < 1 || length > static_cast<int>(kDmxChannels)) return;
  const auto x = static_cast<std::size_t>(p - 1);
  if (!frames_.PortOutActive[x]) return;
  const auto n = static_cast<std::size_t>(length);
  DmxFrame& out = holding_ ? held_[x] : frames_.PortOutFrame[x];
  std::memcpy(out.data(), data.data(), n);
  std::memset(out.data() + n, 0, kDmxChannels - n);
}

void MergeEngine::MergeTimeoutTick() {
  ++ticks_;
  for (dmx::Merger& merger : mergers_) merger.Expire(ticks_);
}

void MergeEngine::ResetMergeState() {
  state_.Merging = {};
  state_.MergeLtp = {};
  ticks_ = 0;
  for (dmx::Merger& merger : mergers_) merger.Reset();
}

void MergeEngine::CancelMerge() {
  state_.Merging = {};
  for (dmx::Merger& merger : mergers_) merger.ForgetSources();
}

void MergeEngine::ClearOutput(int p) {
  WritePortOutput(p, kSilentFrame, static_cast<int>(kDmxChannels));
}

void MergeEngine::HoldOutput() {
  if (holding_) return;
  for (std::size_t x = 0; x < mergers_.size(); ++x) {
    held_[x] = frames_.PortOutFrame[x];
    mergers_[x].SetOutput(held_[x]);
  }
  holding_ = true;
}

void MergeEngine::ReleaseOutput() {
  if (!holding_) return;
  for (std::size_t x = 0; x < mergers_.size(); ++x) {
    if (frames_.PortOutActive[x]) frames_.PortOutFrame[x] = held_[x];
  }
}

void MergeEngine::StopHolding() {
  if (!holding_) return;
  ReleaseOutput();
  for (std::size_t x = 0; x < mergers_.size(); ++x) mergers_[x].SetOutput(frames_.PortOutFrame[x]);
  holding_ = false;
}

MergeState MergeEngine::merge_state() const {
  MergeState m;
  const auto age = [this](dmx::MergeTime last) {
    return static_cast<std::uint8_t>(std::min<dmx::MergeTime>(ticks_ - last, kMergeAgeLimit));
  };
  for (std::size_t x = 0; x < mergers_.size(); ++x) {
    const auto a = mergers_[x].Slot(0);
    const auto b = mergers_[x].Slot(1);
    m.MergeSourceA[x] = a.source.Ipv4();
    m.MergeSourceB[x] = b.source.Ipv4();
    m.MergeFrameA[x] = a.levels;
    m.MergeFrameB[x] = b.levels;
    m.MergeLenA[x] = a.length;
    m.MergeLenB[x] = b.length;
    m.MergeAgeA[x] = age(a.last_frame);
    m.MergeAgeB[x] = age(b.last_frame);
  }
  return m;
}

}  // namespace veltrane::artnet
