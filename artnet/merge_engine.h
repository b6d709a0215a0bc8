// The output merge engine: turns the DMX frames that senders ("sources") send
// for a port into the port's output frame. Per port it tracks at most two
// sources, copies a lone source straight through and merges two by highest
// (HTP) or latest (LTP) value as NodeState.MergeLtp says.
//
// A pure component in the manner of a DMX merger: it is given a port, a
// source and a frame, and knows no protocol. The Art-Net layer (the Node)
// parses ArtDmx, picks the ports by universe and keys each source by its IPv4
// address; a second protocol could feed it the same way with keys of its
// own. It owns the source slots, writes only PortOutFrame (via
// WritePortOutput, the frames' only writer after start-up) and the Merging
// flags of NodeState, and reports merge starts and drops through the display
// and the reply sink. Everything is called on the window thread, one entry at
// a time; nothing reads a clock (time enters as MergeTimeoutTick) and nothing
// is allocated per frame.
//
// The port step, for a frame of source S on port p, makes six tests in this
// order, each on the state the previous ones left:
//   claim slot A     A free, S not in B   S takes A; merging starts if B is taken
//   claim slot B     B free, S not in A   S takes B; merging starts if A is taken
//   single source A  S in A, B free       store into A; output A's frame, S's length
//   single source B  S in B, A free       store into B; output B's frame, S's length
//   merge, A newest  S in A, B taken      store into A; output the merge, the longer length
//   merge, B newest  S in B, A taken      store into B; output the merge, the longer length
// So a new source's first frame is output at once, and a sender in neither
// slot while both are taken changes nothing on that port.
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
#include "dmx/frames.h"

namespace veltrane::artnet {

// A silent source is dropped when its age goes above this many ticks, that is
// on the eleventh one-second tick after its last packet.
inline constexpr std::uint8_t kMergeTimeoutTicks = 10;
// Ages count up to this and stay there.
inline constexpr std::uint8_t kMergeAgeLimit = 11;

// What tells sources apart: a key that the protocol feeding the engine
// chooses (Art-Net: the sender's IPv4 address, first octet in the high byte).
// kNoSource marks a free slot and is never a source.
using SourceKey = std::uint32_t;
inline constexpr SourceKey kNoSource = 0;

// The two source slots of every port. Invariant kept by the engine: channels
// beyond a slot's length are 0 in its frame, so whole-frame merges need no
// per-length cases.
struct MergeState {
  std::array<SourceKey, dmx::kPortCount> MergeSourceA{};  // kNoSource: slot free
  std::array<SourceKey, dmx::kPortCount> MergeSourceB{};
  std::array<dmx::DmxFrame, dmx::kPortCount> MergeFrameA{};
  std::array<dmx::DmxFrame, dmx::kPortCount> MergeFrameB{};
  std::array<std::uint16_t, dmx::kPortCount> MergeLenA{};  // channels of the last frame
  std::array<std::uint16_t, dmx::kPortCount> MergeLenB{};
  std::array<std::uint8_t, dmx::kPortCount> MergeAgeA{};  // ticks since the last frame
  std::array<std::uint8_t, dmx::kPortCount> MergeAgeB{};
};

enum class MergeSlot : std::uint8_t { kA, kB };

class MergeEngine {
 public:
  // All four are owned by the caller and outlive the engine.
  MergeEngine(NodeState& state, dmx::PortFrames& frames, NodeDisplay& display, ReplySink& reply);
  MergeEngine(const MergeEngine&) = delete;
  MergeEngine& operator=(const MergeEngine&) = delete;

  // One frame of `source` for port p (1..4): frame[0] is channel 1 and the
  // frame's size is its length, of which only the first 512 channels count.
  // It goes through the port step above. Ignored when p is not 1..4, the
  // source is kNoSource, or the port's mode has no PC output (no slot is
  // claimed and the output frame stays).
  void ReceiveFrame(int p, SourceKey source, std::span<const std::uint8_t> frame);

  // Merges slot A and slot B of port p (1..4) into `result`; `newest` is the
  // slot whose packet is being processed (it decides under LTP). Channels
  // beyond the longer source's length come out 0.
  void MergeSources(int p, MergeSlot newest, dmx::DmxFrame& result) const;

  // The only writer of PortOutFrame[p]: copies `length` channels of `data`
  // and zeroes the rest. Ignored when p is not 1..4, length is outside
  // 1..512 or the port's mode has no PC output.
  void WritePortOutput(int p, const dmx::DmxFrame& data, int length);

  // One tick of the one-second timer: ages the sources and drops a merging
  // source that has been silent for more than ten ticks.
  void MergeTimeoutTick();

  // Start-up (InitGateway): Merging and MergeLtp of every port false, every
  // slot free with a zero frame, length and age. Refreshes nothing; the
  // caller refreshes the merge indicators next.
  void ResetMergeState();

  // AcCancelMerge: every port back to Idle (both sources 0, Merging false).
  // Frames, lengths, ages and the output frames stay; the caller refreshes.
  void CancelMerge();

  // AcClearOp: WritePortOutput(p, 512 zeros, 512). The slots stay as they
  // are, so the next ArtDmx for the port writes the output again.
  void ClearOutput(int p);

  const MergeState& merge_state() const { return merge_; }

 private:
  void PortStep(std::size_t x, SourceKey s, std::span<const std::uint8_t> frame);
  void StartMerging(std::size_t x);
  static void StoreIntoSlot(dmx::DmxFrame& slot, std::uint16_t& slot_len,
                            std::span<const std::uint8_t> frame);

  NodeState& state_;
  dmx::PortFrames& frames_;
  NodeDisplay& display_;
  ReplySink& reply_;
  MergeState merge_;
  dmx::DmxFrame work_{};  // the merge result of the frame in hand
};

}  // namespace veltrane::artnet
