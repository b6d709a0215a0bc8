// The output merge engine: turns received ArtDmx into the four ports' output
// frames. Per port it tracks at most two senders ("sources", told apart by
// their IPv4 address), copies a lone source straight through and merges two
// by highest (HTP) or latest (LTP) value as NodeState.MergeLtp says.
//
// A pure component: it owns the source slots, writes only PortOutFrame (via
// WritePortOutput, the frames' only writer after start-up) and the Merging
// flags of NodeState, and reports merge starts and drops through the display
// and the reply sink. Everything is called on the window thread, one entry at
// a time; nothing reads a clock (time enters as MergeTimeoutTick) and nothing
// is allocated per packet.
//
// Ports are numbered 1..4 in the operations below, as in the window; the
// arrays of MergeState are indexed 0..3.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "artnet/node_display.h"
#include "artnet/node_state.h"
#include "artnet/reply_sink.h"
#include "ports/port_frames.h"

namespace veltrane::artnet {

// A silent source is dropped when its age goes above this many ticks, that is
// on the eleventh one-second tick after its last packet.
inline constexpr std::uint8_t kMergeTimeoutTicks = 10;
// Ages count up to this and stay there.
inline constexpr std::uint8_t kMergeAgeLimit = 11;

// The two source slots of every port. Invariant kept by the engine: channels
// beyond a slot's length are 0 in its frame, so whole-frame merges need no
// per-length cases.
struct MergeState {
  std::array<std::uint32_t, ports::kPortCount> MergeSourceA{};  // 0 = slot free
  std::array<std::uint32_t, ports::kPortCount> MergeSourceB{};
  std::array<ports::DmxFrame, ports::kPortCount> MergeFrameA{};
  std::array<ports::DmxFrame, ports::kPortCount> MergeFrameB{};
  std::array<std::uint16_t, ports::kPortCount> MergeLenA{};  // Length of the last ArtDmx
  std::array<std::uint16_t, ports::kPortCount> MergeLenB{};
  std::array<std::uint8_t, ports::kPortCount> MergeAgeA{};  // ticks since the last ArtDmx
  std::array<std::uint8_t, ports::kPortCount> MergeAgeB{};
};

enum class MergeSlot : std::uint8_t { kA, kB };

class MergeEngine {
 public:
  // All four are owned by the caller and outlive the engine.
  MergeEngine(NodeState& state, ports::PortFrames& frames, NodeDisplay& display, ReplySink& reply);
  MergeEngine(const MergeEngine&) = delete;
  MergeEngine& operator=(const MergeEngine&) = delete;

  // One ArtDmx datagram that passed the dispatcher's network and header
  // checks. `sender` is the sender's dotted-quad text; `packet` the datagram
  // (at most 1500 bytes). A Length above 512 is cut to 512 before any slot is
  // touched; a datagram shorter than its own Length is dropped, and so is one
  // from 0.0.0.0, whose key would read as a free slot.
  void ReceiveArtDmx(std::string_view sender, std::span<const std::uint8_t> packet);
  // The same with the sender already as a number (first octet in the high
  // byte), for a caller that has parsed it for its own network test.
  void ReceiveArtDmxFrom(std::uint32_t source, std::span<const std::uint8_t> packet);

  // Merges slot A and slot B of port p (1..4) into `result`; `newest` is the
  // slot whose packet is being processed (it decides under LTP). Channels
  // beyond the longer source's length come out 0.
  void MergeSources(int p, MergeSlot newest, ports::DmxFrame& result) const;

  // The only writer of PortOutFrame[p]: copies `length` channels of `data`
  // and zeroes the rest. Ignored when p is not 1..4, length is outside
  // 1..512 or the port's mode has no PC output.
  void WritePortOutput(int p, const ports::DmxFrame& data, int length);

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
  void PortStep(int i, std::uint32_t source, const std::uint8_t* data, std::uint16_t length);
  void StartMerging(int i);
  static void StoreIntoSlot(ports::DmxFrame& frame, std::uint16_t& slot_len,
                            const std::uint8_t* data, std::uint16_t length);

  NodeState& state_;
  ports::PortFrames& frames_;
  NodeDisplay& display_;
  ReplySink& reply_;
  MergeState merge_;
  ports::DmxFrame work_{};  // the merge result of the packet in hand
};

}  // namespace veltrane::artnet
