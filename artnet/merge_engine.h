// SPDX-License-Identifier: MIT
// The Art-Net side of the output merge: feeds the frames of ArtDmx senders
// ("sources") to the DMX core's merge point of each port (dmx/core.h), which
// keeps the sources and applies Art-Net's rules, and shows the merge in
// NodeState.Merging, the display and the poll reply. Per port the core keeps
// at most two Art-Net sources, all of one priority, keyed by their IPv4
// address; a lone source is copied straight through, two merge by highest
// (HTP) or latest (LTP) value as NodeState.MergeLtp says.
//
// The port step, for a frame of source S on port p, makes six tests in this
// order, each on the state the previous ones left (slot A is the merger's
// slot 0, slot B its slot 1):
//   claim slot A     A free, S not in B   S takes A; merging starts if B is taken
//   claim slot B     B free, S not in A   S takes B; merging starts if A is taken
//   single source A  S in A, B free       store into A; output A's frame, S's length
//   single source B  S in B, A free       store into B; output B's frame, S's length
//   merge, A newest  S in A, B taken      store into A; output the merge, the longer length
//   merge, B newest  S in B, A taken      store into B; output the merge, the longer length
// So a new source's first frame is output at once, and a sender in neither
// slot while both are taken changes nothing on that port. The merger does
// these as its general rules with a limit of two sources: it claims the
// lowest free slot, refuses a third source, and leaves the output as it was
// when the lengths it would write are 0.
//
// Time-outs: a merging source silent for more than ten one-second ticks is
// dropped, slot A first; a lone source is never dropped, so the port keeps
// sending its last frame.
//
// The port's output frame (PortOutFrame) is written by the core's merge and
// by WritePortOutput (AcClearOp), both only while the port's mode has PC
// output.
// Everything is called on the runtime's thread, one entry at a time; nothing
// reads a clock (time enters as MergeTimeoutTick) and nothing is allocated
// per frame.
//
// Ports are numbered 1..4 in the operations below, as in the window; the
// arrays of MergeState are indexed 0..3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "artnet/node_display.h"
#include "artnet/node_state.h"
#include "artnet/reply_sink.h"
#include "dmx/core.h"
#include "dmx/frames.h"

namespace veltrane::artnet {

// A silent source is dropped when its age goes above this many ticks, that is
// on the eleventh one-second tick after its last packet.
inline constexpr std::uint8_t kMergeTimeoutTicks = dmx::kArtNetTimeoutTicks;
// Ages, as MergeState shows them, count up to this and stay there.
inline constexpr std::uint8_t kMergeAgeLimit = 11;

// The two source slots of every port as the core holds them (a view, made
// on request): each source's IPv4 address, first octet in the high byte
// (the core's key of that address and UDP port 0); 0 marks a free slot.
// Channels beyond a slot's length are 0 in its frame.
struct MergeState {
  std::array<std::uint32_t, dmx::kPortCount> MergeSourceA{};  // 0: slot free
  std::array<std::uint32_t, dmx::kPortCount> MergeSourceB{};
  std::array<dmx::DmxFrame, dmx::kPortCount> MergeFrameA{};
  std::array<dmx::DmxFrame, dmx::kPortCount> MergeFrameB{};
  std::array<std::uint16_t, dmx::kPortCount> MergeLenA{};  // channels of the last frame
  std::array<std::uint16_t, dmx::kPortCount> MergeLenB{};
  std::array<std::uint8_t, dmx::kPortCount> MergeAgeA{};  // ticks since the last frame
  std::array<std::uint8_t, dmx::kPortCount> MergeAgeB{};
};

class MergeEngine final : private dmx::CoreObserver {
 public:
  // All four are owned by the caller and outlive the engine, which hears of
  // the core's Art-Net sources from now on.
  MergeEngine(NodeState& state, dmx::Core& core, NodeDisplay& display, ReplySink& reply);
  ~MergeEngine() override;
  MergeEngine(const MergeEngine&) = delete;
  MergeEngine& operator=(const MergeEngine&) = delete;

  // One frame of `source` for port p (1..4): frame[0] is channel 1 and the
  // frame's size is its length, of which only the first 512 channels count.
  // It goes through the port step above. Ignored when p is not 1..4, the
  // source is 0 (0.0.0.0, the key of a free slot), or the port's mode has
  // no PC output (no slot is claimed and the output frame stays).
  void ReceiveFrame(int p, std::uint32_t source, std::span<const std::uint8_t> frame);

  // Copies `length` channels of `data` to PortOutFrame[p] and zeroes the
  // rest. Ignored when p is not 1..4, length is outside 1..512 or the port's
  // mode has no PC output.
  void WritePortOutput(int p, const dmx::DmxFrame& data, int length);

  // One tick of the one-second timer: ages the sources and drops a merging
  // source that has been silent for more than ten ticks.
  void MergeTimeoutTick();

  // Start-up (the node's defaults): Merging and MergeLtp of every port
  // false, every slot free with a zero frame, length and age. Refreshes
  // nothing; the caller refreshes the merge indicators next.
  void ResetMergeState();

  // AcCancelMerge: every port back to Idle (both sources 0, Merging false).
  // Frames, lengths, ages and the output frames stay; the caller refreshes.
  void CancelMerge();

  // AcClearOp: WritePortOutput(p, 512 zeros, 512). The slots stay as they
  // are, so the next ArtDmx for the port writes the output again.
  void ClearOutput(int p);

  // The slots of every port as they are now.
  MergeState merge_state() const;

  // Synchronous output (ArtSync), the core's Art-Net hold: while held, the
  // merges and WritePortOutput of the ports fed by Art-Net (and of those not
  // fed yet) write a frame of the core's instead of PortOutFrame, so the
  // library sees nothing new until ReleaseOutput copies them over, all those
  // ports together. A port fed by sACN is never held here. HoldOutput starts
  // from the output frames as they are; StopHolding releases what is held
  // and writes PortOutFrame again. Each port's gate holds as ever: a port
  // without PC output is not written.
  void HoldOutput() { core_.HoldArtNet(); }
  void ReleaseOutput() { core_.ReleaseArtNet(); }
  void StopHolding() { core_.StopArtNet(); }
  bool holding() const { return core_.holding_art_net(); }

  // The mode of port p's merge from NodeState.MergeLtp, for every port.
  void ApplyModes();

 private:
  // dmx::CoreObserver: the merge shows in Merging, the indicators and the
  // poll reply; sources coming, going or refused show nowhere here.
  void SourceAdded(int, const dmx::Source&) override {}
  void SourceGone(int port, const dmx::Source& source, dmx::GoneReason why) override;
  void SourceLimitReached(int, const dmx::Source&) override {}
  void MergeStarted(int port) override { ShowMerging(port, true); }
  void MergeEnded(int port) override { ShowMerging(port, false); }
  void ShowMerging(int port, bool merging);

  NodeState& state_;
  dmx::Core& core_;
  NodeDisplay& display_;
  ReplySink& reply_;
};

}  // namespace veltrane::artnet
