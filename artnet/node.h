// SPDX-License-Identifier: MIT
// The Art-Net node: its state, the poll reply, the dispatch of received
// datagrams, remote programming (ArtAddress, ArtInput), input forwarding and
// the one-second tick. It owns the merge engine.
//
// A passive engine: state changes only through the entry points below, which
// the runtime's event loop calls on its one thread (datagram received, tick,
// input notification, a configuration command). Nothing here reads a clock, opens
// a socket or touches a widget; everything outbound goes through the
// collaborators passed in, which the caller owns and which outlive the node:
//   - the DMX core (dmx/core.h), whose merge points its ArtDmx feeds and
//     whose ports' frames and mode flags it reads (the output frames are
//     written only through the core),
//   - the datagram sender,
//   - the status displays,
//   - the configuration (config/node_config.h), of which the node reads the
//     locally chosen Net, sub-net and universes, which an ArtAddress "reset"
//     returns to, and each port's protocol (a port on sACN takes no ArtDmx
//     and sends its input as sACN, not as ArtDmx),
//   - optionally, whoever applies an ArtAddress's protocol choices, sACN
//     priority and failsafe to the configuration (remote_config.h); without
//     one they are ignored.
//
// Sending: datagrams are queued on the sender and flushed when the outermost
// node call that queued them returns, so the input frames of one
// notification or tick leave together.
//
// Ports are numbered 1..4 in the operations below; arrays are indexed 0..3.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "artnet/datagram_io.h"
#include "artnet/merge_engine.h"
#include "artnet/node_display.h"
#include "artnet/node_state.h"
#include "artnet/rdm_handler.h"
#include "artnet/remote_config.h"
#include "artnet/reply_sink.h"
#include "artnet/wire.h"
#include "config/node_config.h"
#include "dmx/core.h"
#include "dmx/frames.h"

namespace veltrane::artnet {

// What the ArtPollReply reports beyond the bytes the window programs have
// always sent. The program's entry sets it: the service reports what it is,
// the windows keep their replies byte for byte.
struct ReplyOptions {
  // Status2 (15-bit Port-Address, the sACN switch), GoodOutputB
  // (continuous output, no RDM), AcnPriority, GoodInput bit 0 (input sent as
  // sACN) and Status3 bit 5 (failsafe programmable); every program's
  // Status3 carries the failsafe in force in bits 7-6.
  bool art_net4_status = false;
  // Status2 bit 0, with art_net4_status: a web page configures the node.
  bool web_configuration = false;
};

class Node final : public ReplySink, public DatagramReceiver {
 public:
  Node(dmx::Core& core, DatagramSender& sender, NodeDisplay& display,
       const config::NodeConfig& local, RemoteConfig* remote = nullptr);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // RDM over Art-Net (rdm_node.h): the RDM OpCodes go to `rdm`, whose
  // ports' RDM switches the reply shows and ArtAddress sets. Null: none.
  void SetRdmHandler(RdmHandler* rdm) { rdm_ = rdm; }

  NodeState& state() { return state_; }
  const NodeState& state() const { return state_; }
  MergeEngine& merge() { return merge_; }
  const MergeEngine& merge() const { return merge_; }
  // The configuration the node reads (the sACN priority and protocols).
  const config::NodeConfig& config() const { return local_; }
  void SetReplyOptions(const ReplyOptions& options) { reply_options_ = options; }
  const ReplyOptions& reply_options() const { return reply_options_; }

  // --- Start-up (start_up.h runs it in this order) ---
  // The last forwarded input copies to zero.
  void ClearInputCopies();
  // The node's defaults, which come first: the merge state cleared, the
  // timer's phase and first flag copy, names and report, with the display
  // refreshes in between. The start-up then takes the first adapter's
  // address (addressing.h) and ends with ReplyToController().
  void ResetToDefaults();

  // --- Poll reply ---
  // Builds the 239-byte ArtPollReply from the state and the port flags and
  // sends it to `destination`. Without a usable NodeIP, NodeMAC or
  // destination nothing is built or sent and ReportCounter stays.
  void SendPollReply(std::string_view destination);
  // SendPollReply to BroadcastIP, or to LastPollerIP after a TalkToMe bit 0.
  void ReplyToController();
  // ReplyToController when the last ArtPoll asked for replies on change.
  void ReplyIfAsked() override;
  // Whether a targeted ArtPoll's range bottom..top (inclusive) holds one of
  // the node's Port-Addresses, an input's or an output's.
  bool InTargetRange(std::uint16_t bottom, std::uint16_t top) const;

  // --- Diagnostics (ArtDiagData) ---
  // Whether a line of `priority` (kDpLow...) would go out now: the last
  // ArtPoll asked for diagnostics at or below it.
  bool WantsDiagnostic(std::uint8_t priority) const {
    return state_.DiagEnabled && priority >= state_.DiagPriority;
  }
  // One line of the operator's log as an ArtDiagData, to the last poller
  // (TalkToMe bit 3) or to BroadcastIP, when WantsDiagnostic(priority).
  // The caller bounds the rate. It only reads the state and queues one
  // datagram (from a buffer of its own), so it may be called from inside
  // another node call: a log line may come from anywhere, a RemoteConfig's
  // too.
  void SendDiagnostic(std::uint8_t priority, std::string_view text);

  // --- Reception and dispatch ---
  // Network test, length, ID, OpCode, in that order; the first failing test
  // drops the datagram silently and is returned. Then the handler of its
  // OpCode takes it (kNone), or drops an ArtDmx for another Net (kOtherNet).
  // `sender` is the sender's IPv4 address, first octet in the high byte.
  DropReason DispatchPacket(std::uint32_t sender, std::span<const std::uint8_t> datagram);
  // DatagramReceiver: what the UDP socket calls for each datagram.
  void OnDatagram(std::uint32_t sender, std::span<const std::uint8_t> bytes) override {
    DispatchPacket(sender, bytes);
  }
  // Datagrams dropped since the node was made, per reason (kNone counts none).
  std::uint64_t DropCount(DropReason reason) const {
    return drop_counts_[static_cast<std::size_t>(reason)];
  }
  // Datagrams with a whole Art-Net header, by OpCode, since the node was
  // made; one the node then drops (an ArtDmx of another Net) is among them
  // and counted by its reason as well. An OpCode the node never takes
  // counts 0.
  std::uint64_t ReceivedCount(OpCode op) const;

  // One datagram to `destination`, port 6454; a length outside 1..1500 is
  // not sent.
  void SendDatagram(std::string_view destination, std::span<const std::uint8_t> bytes);

  // --- Input forwarding and the tick ---
  // The driver library's input-change notification: every active port whose
  // input differs from the copy last sent is sent and copied.
  void OnInputChange();
  // One 530-byte ArtDmx of port p's whole input frame to BroadcastIP, when
  // the port's mode passes input, its input is enabled and it is on Art-Net.
  void SendInputFrame(int p, const dmx::DmxFrame& data);
  // The one-second tick: input refresh of one port, the locate lamp, the
  // reply on changed port flags, the merge time-outs.
  void OnTick();

  // --- Synchronous output (ArtSync) ---
  // An ArtSync from the sender of the last ArtDmx, while no port merges two
  // senders, starts sync mode (the merged output is held from then on) or,
  // in it, hands what is held to the output frames, all ports together. An
  // ArtSync from anyone else, or while a port merges, is ignored; a merge
  // that starts ends sync mode. The runtime ends it after four seconds
  // without an ArtSync (EndSyncMode), and hands the output over after each.
  bool SyncMode() const { return sync_mode_; }
  // ArtSyncs taken since the node was made; whose, the last.
  std::uint64_t SyncsTaken() const { return syncs_taken_; }
  std::uint32_t SyncSource() const { return sync_source_; }
  // Back to immediate output: what is held goes to the output frames.
  void EndSyncMode();

  const std::array<dmx::DmxFrame, dmx::kPortCount>& PortInSent() const { return port_in_sent_; }
  std::uint8_t TimerPhase() const { return timer_phase_; }
  const std::array<bool, 2 * dmx::kPortCount>& PortActiveSeen() const { return port_active_seen_; }

 private:
  // Counts nested node calls; the outermost one flushes what was queued.
  class EventScope {
   public:
    explicit EventScope(Node& node) : node_(node) { ++node_.depth_; }
    ~EventScope();
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

   private:
    Node& node_;
  };

  // NodeIP AND mask and the mask, parsed once per change of the two texts.
  bool NodeNetwork(std::uint32_t* network, std::uint32_t* mask);
  // The handlers DispatchPacket calls by OpCode; each tests its own length.
  void HandleArtPoll(std::uint32_t sender, std::span<const std::uint8_t> datagram);
  DropReason HandleArtDmx(std::uint32_t sender, std::span<const std::uint8_t> datagram);
  // Names the core's Art-Net sources at `sender` by an ArtPollReply's ShortName.
  void LearnShortName(std::uint32_t sender, std::span<const std::uint8_t> datagram);
  void HandleArtSync(std::uint32_t sender, std::span<const std::uint8_t> datagram);
  bool AnyMerging() const;
  void HandleArtAddress(std::span<const std::uint8_t> datagram);
  void HandleArtInput(std::span<const std::uint8_t> datagram);
  std::uint8_t Status1() const;
  bool AnyRdmEnabled() const;
  // Status3's failsafe bits (7-6) for the failsafe the configuration holds.
  std::uint8_t FailsafeStatus() const;
  std::array<bool, 2 * dmx::kPortCount> CurrentPortFlags() const;
  bool OnSacn(std::size_t i) const { return local_.ports[i].protocol == config::Protocol::kSacn; }

  dmx::PortFrames& frames_;
  dmx::Core& core_;
  DatagramSender& sender_;
  NodeDisplay& display_;
  const config::NodeConfig& local_;
  RemoteConfig* remote_;
  RdmHandler* rdm_ = nullptr;
  NodeState state_;
  MergeEngine merge_;

  std::array<dmx::DmxFrame, dmx::kPortCount> port_in_sent_{};
  std::uint8_t timer_phase_ = 0;
  std::array<bool, 2 * dmx::kPortCount> port_active_seen_{};  // out 1..4, then in 1..4

  std::array<std::uint64_t, kDropReasonCount> drop_counts_{};
  // ArtPoll, ArtDmx, ArtSync, ArtAddress, ArtInput.
  std::array<std::uint64_t, 5> received_counts_{};
  // The sender of the last ArtDmx taken for the node's sub-net (0: none yet).
  std::uint32_t last_dmx_sender_ = 0;
  bool sync_mode_ = false;
  std::uint64_t syncs_taken_ = 0;
  std::uint32_t sync_source_ = 0;
  int depth_ = 0;
  bool queued_ = false;

  std::string cached_ip_text_;
  std::string cached_mask_text_;
  bool cached_valid_ = false;
  std::uint32_t cached_network_ = 0;
  std::uint32_t cached_mask_ = 0;

  // The packets being built; one at a time, on the runtime's thread.
  ArtPollReplyBytes reply_buf_{};
  ArtDmxBytes dmx_buf_{};
  ArtDiagDataBytes diag_buf_{};
  ReplyOptions reply_options_;
};

}  // namespace veltrane::artnet
