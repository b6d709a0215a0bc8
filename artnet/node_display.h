// SPDX-License-Identifier: MIT
// What the node asks of whoever shows it. Implemented by the runtime, which
// publishes it to the views (a no-op or recording fake in tests). Called on
// the runtime's thread, from inside the node's entry points; an implementation must not call back
// into the node.
#pragma once

namespace veltrane::artnet {

enum class LampColour { kButtonFace, kLime, kRed };

class NodeDisplay {
 public:
  virtual ~NodeDisplay() = default;
  // Rebuild the status texts after a change (the texts are functions of
  // NodeState; each view decides how to show them).
  virtual void RefreshAddressDisplay() = 0;
  virtual void RefreshNameDisplay() = 0;
  virtual void RefreshMergeIndicators() = 0;
  virtual void RefreshInputIndicators() = 0;
  // The locate lamp (the node's indicator).
  virtual void SetLampColour(LampColour colour) = 0;
  // The node's adapter, address or addressing changed; show it.
  virtual void AddressChanged() = 0;
};

// Does nothing: for benchmarks, fuzzers and tests that do not look.
class NullNodeDisplay final : public NodeDisplay {
 public:
  void RefreshAddressDisplay() override {}
  void RefreshNameDisplay() override {}
  void RefreshMergeIndicators() override {}
  void RefreshInputIndicators() override {}
  void SetLampColour(LampColour) override {}
  void AddressChanged() override {}
};

}  // namespace veltrane::artnet
