// SPDX-License-Identifier: MIT
// Fakes of the node's outward interfaces that count what the components ask
// for, and for the reply note the merge flags as they were at that moment.
#pragma once

#include <array>
#include <vector>

#include "artnet/node_display.h"
#include "artnet/node_state.h"
#include "artnet/reply_sink.h"

namespace veltrane::artnet::testing {

struct RecordingDisplay final : NodeDisplay {
  int address = 0, name = 0, merge = 0, input = 0, form = 0;
  void RefreshAddressDisplay() override { ++address; }
  void RefreshNameDisplay() override { ++name; }
  void RefreshMergeIndicators() override { ++merge; }
  void RefreshInputIndicators() override { ++input; }
  void SetLampColour(LampColour) override {}
  void AddressChanged() override { ++form; }
};

struct RecordingReply final : ReplySink {
  explicit RecordingReply(const NodeState& s) : state(s) {}
  void ReplyIfAsked() override { merging_seen.push_back(state.Merging); }
  int count() const { return static_cast<int>(merging_seen.size()); }
  const NodeState& state;
  std::vector<std::array<bool, dmx::kPortCount>> merging_seen;
};

}  // namespace veltrane::artnet::testing
