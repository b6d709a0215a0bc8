// SPDX-License-Identifier: MIT
// What the node asks of the window that shows it. Implemented by the gateway
// window (a no-op or recording fake in tests). Called on the window thread,
// from inside the node's entry points; an implementation must not call back
// into the node.
#pragma once

namespace veltrane::artnet {

enum class LampColour { kButtonFace, kLime, kRed };

class NodeDisplay {
 public:
  virtual ~NodeDisplay() = default;
  // Rebuild the status texts after a change (the texts are functions of
  // NodeState; the window decides how to show them).
  virtual void RefreshAddressDisplay() = 0;
  virtual void RefreshNameDisplay() = 0;
  virtual void RefreshMergeIndicators() = 0;
  virtual void RefreshInputIndicators() = 0;
  // The locate lamp beside the sub-net box.
  virtual void SetLampColour(LampColour colour) = 0;
  // The network form (adapter and network lists, custom texts, advice text,
  // sub-net and universe positions) changed from the program; show it.
  virtual void NetworkFormChanged() = 0;
};

// Does nothing: for benchmarks, fuzzers and tests that do not look.
class NullNodeDisplay final : public NodeDisplay {
 public:
  void RefreshAddressDisplay() override {}
  void RefreshNameDisplay() override {}
  void RefreshMergeIndicators() override {}
  void RefreshInputIndicators() override {}
  void SetLampColour(LampColour) override {}
  void NetworkFormChanged() override {}
};

}  // namespace veltrane::artnet
