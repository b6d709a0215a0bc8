// SPDX-License-Identifier: MIT
#include "artnet/merge_engine.h"

#include <algorithm>

namespace veltrane::artnet {
namespace {

using dmx::DmxFrame;
using dmx::kDmxChannels;
using dmx::kPortCount;

constexpr DmxFrame kSilentFrame{};

}  // namespace

MergeEngine::MergeEngine(NodeState& state, dmx::Core& core, NodeDisplay& display, ReplySink& reply)
    : state_(state), core_(core), display_(display), reply_(reply) {
  core_.SetObserver(dmx::Protocol::kArtNet, this);
}

MergeEngine::~MergeEngine() {
  core_.SetObserver(dmx::Protocol::kArtNet, nullptr);
}

void MergeEngine::ReceiveFrame(int p, std::uint32_t source, std::span<const std::uint8_t> frame) {
  if (p < 1 || p > kPortCount || source == 0) return;
  const auto x = static_cast<std::size_t>(p - 1);
  if (!core_.frames().PortOutActive[x]) return;
  // The mode is the node's to change at any time; the merge takes it as it is now.
  core_.SetMode(p, state_.MergeLtp[x] ? dmx::MergeMode::kLtp : dmx::MergeMode::kHtp);
  dmx::Feed feed;
  feed.key = dmx::SourceKey::FromIpv4(source);
  feed.protocol = dmx::Protocol::kArtNet;
  feed.address = source;
  (void)core_.Receive(p, feed, frame);
}

void MergeEngine::ApplyModes() {
  for (int p = 1; p <= kPortCount; ++p) {
    core_.SetMode(p, state_.MergeLtp[static_cast<std::size_t>(p - 1)] ? dmx::MergeMode::kLtp
                                                                      : dmx::MergeMode::kHtp);
  }
}

void MergeEngine::ShowMerging(int port, bool merging) {
  // The flag first: the poll reply reports it.
  state_.Merging[static_cast<std::size_t>(port - 1)] = merging;
  display_.RefreshMergeIndicators();
  reply_.ReplyIfAsked();
}

void MergeEngine::SourceGone(int port, const dmx::Source&, dmx::GoneReason why) {
  // Forgotten for another protocol's data: no merge of Art-Net's is left.
  if (why == dmx::GoneReason::kStopped && state_.Merging[static_cast<std::size_t>(port - 1)] &&
      core_.source_count(port) < 2) {
    ShowMerging(port, false);
  }
}

void MergeEngine::WritePortOutput(int p, const DmxFrame& data, int length) {
  core_.WriteOutput(p, data, length);
}

void MergeEngine::MergeTimeoutTick() {
  core_.ArtNetTick();
}

void MergeEngine::ResetMergeState() {
  state_.Merging = {};
  state_.MergeLtp = {};
  core_.ResetArtNet();
  ApplyModes();
}

void MergeEngine::CancelMerge() {
  state_.Merging = {};
  core_.CancelSources(dmx::Protocol::kArtNet);
}

void MergeEngine::ClearOutput(int p) {
  WritePortOutput(p, kSilentFrame, static_cast<int>(kDmxChannels));
}

MergeState MergeEngine::merge_state() const {
  MergeState m;
  const auto age = [this](std::uint64_t last) {
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(core_.ticks() - last, kMergeAgeLimit));
  };
  for (int p = 1; p <= kPortCount; ++p) {
    const auto x = static_cast<std::size_t>(p - 1);
    const auto a = core_.Slot(p, 0);
    const auto b = core_.Slot(p, 1);
    m.MergeSourceA[x] = a.source.Ipv4();
    m.MergeSourceB[x] = b.source.Ipv4();
    m.MergeFrameA[x] = a.levels;
    m.MergeFrameB[x] = b.levels;
    m.MergeLenA[x] = a.length;
    m.MergeLenB[x] = b.length;
    m.MergeAgeA[x] = age(core_.SlotSource(p, 0).last_tick);
    m.MergeAgeB[x] = age(core_.SlotSource(p, 1).last_tick);
  }
  return m;
}

}  // namespace veltrane::artnet
