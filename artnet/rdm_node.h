// SPDX-License-Identifier: MIT
// RDM over Art-Net: the node's part that carries E1.20 between controllers
// on the network and the DMX lines behind its output ports.
//
// Per port, while RDM is on for it:
//   - a table of devices (ToD), built by full discovery when RDM comes on,
//     when the port's line appears and on ArtTodControl AtcFlush, and kept
//     fresh by incremental discovery every kIncrementalInterval (a fixture
//     that leaves the line leaves the table);
//   - ArtTodRequest answered with ArtTodData to the requester, blocks of up
//     to 200 UIDs; a table that changes is broadcast;
//   - ArtRdm requests queued (kQueueDepth) and put on the line one at a
//     time; the response goes back as ArtRdm to the requester. A line that
//     stays silent for kLineTimeout ends the transaction with no answer (a
//     controller gives up after 2 s), and a request that waited longer than
//     kControllerTimeout is dropped unsent: nobody waits for it any more.
// The port's Port-Address is the node's Net, sub-net and output universe,
// whatever the protocol its DMX comes from (sACN has no RDM of its own).
// Every packet refused is counted by its reason and never reaches a line.
//
// A passive engine like the Node: the runtime's thread calls every entry
// point; time comes from the RdmClock, read only when an RDM event is
// handled; the collaborators are the caller's and outlive it. Nothing here
// runs for an ArtDmx.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "artnet/datagram_io.h"
#include "artnet/node_state.h"
#include "artnet/rdm_handler.h"
#include "artnet/rdm_lines.h"
#include "artnet/rdm_wire.h"
#include "dmx/frames.h"

namespace veltrane::artnet {

class RdmNode final : public RdmHandler {
 public:
  static constexpr std::size_t kQueueDepth = 8;
  static constexpr std::chrono::milliseconds kLineTimeout{1000};
  static constexpr std::chrono::milliseconds kControllerTimeout{2000};
  static constexpr std::chrono::seconds kIncrementalInterval{10};
  // A discovery the line never finishes is given up after this.
  static constexpr std::chrono::seconds kDiscoveryTimeout{60};
  // How often RunDue asks whether the ports' lines came or went.
  static constexpr std::chrono::seconds kLineCheckInterval{1};

  RdmNode(const NodeState& state, DatagramSender& sender, RdmLines& lines, const RdmClock& clock,
          RdmObserver* observer = nullptr);

  // --- RdmHandler (the Node calls these) ---
  void OnRdmDatagram(std::uint32_t sender, std::uint16_t op,
                     std::span<const std::uint8_t> datagram) override;
  bool RdmEnabled(std::size_t i) const override { return ports_[i].enabled; }
  // On: a full discovery follows. Off: the queue is dropped (the node's own
  // requests answered with nothing) and the table is no longer served.
  void SetRdmEnabled(int port, bool on) override;

  // --- The lines' answers ---
  void OnLineResponse(int port, std::span<const std::uint8_t> frame);
  void OnLineNoResponse(int port);
  void OnDiscoveryDone(int port, std::span<const rdm::Uid> uids);

  // --- Time ---
  // Time-outs, background discovery, and lines that came or went (asked of
  // RdmLines::Available). The runtime calls it after each wake-up.
  void RunDue();
  // When RunDue next has something to do; nothing: no deadline.
  std::optional<RdmTimePoint> NextDeadline() const;

  // --- The node's own use (the HTTP side) ---
  // A full discovery on port `port`; false when RDM is off there.
  bool Discover(int port);
  // Queues `frame` (START Code to checksum, a GET or SET) like a
  // controller's; its answer goes to RdmObserver::OwnAnswer with `tag`.
  // False (and no answer) when RDM is off on the port, the frame is no
  // request or the queue is full.
  bool QueueOwnRequest(int port, std::uint32_t tag, std::span<const std::uint8_t> frame);

  // --- State ---
  const std::vector<rdm::Uid>& Tod(int port) const { return ports_[Index(port)].tod; }
  bool Discovering(int port) const { return ports_[Index(port)].busy == Busy::kDiscovery; }
  std::uint64_t DropCount(RdmDropReason reason) const {
    return drop_counts_[static_cast<std::size_t>(reason)];
  }
  std::uint64_t TransactionsTimedOut() const { return timed_out_; }
  std::uint64_t ResponsesSent() const { return responses_sent_; }

 private:
  enum class Busy : std::uint8_t { kIdle, kTransaction, kDiscovery };
  struct Request {
    std::uint32_t requester = 0;  // IPv4 address; the node itself when `own`
    std::uint32_t tag = 0;
    bool own = false;
    RdmTimePoint queued{};
    std::size_t size = 0;
    rdm::FrameBuffer frame{};  // START Code to checksum
  };
  struct Port {
    bool enabled = false;
    bool available = false;  // as RdmLines said at the last look
    std::vector<rdm::Uid> tod;
    std::array<Request, kQueueDepth> queue{};
    std::size_t head = 0;
    std::size_t count = 0;
    Busy busy = Busy::kIdle;
    Request current{};
    RdmTimePoint deadline{};
    // A discovery waits for the line: full or incremental, and whether its
    // table goes out when it ends even unchanged (AtcFlush asked for it).
    bool discovery_wanted = false;
    bool full_wanted = false;
    bool send_when_done = false;
    RdmTimePoint next_incremental{};
  };

  static std::size_t Index(int port) { return static_cast<std::size_t>(port - 1); }
  // The low byte of port i's Port-Address: sub-net and output universe.
  std::uint8_t PortAddress(std::size_t i) const;
  void Drop(RdmDropReason reason) { ++drop_counts_[static_cast<std::size_t>(reason)]; }
  void HandleTodRequest(std::uint32_t sender, std::span<const std::uint8_t> datagram);
  void HandleTodControl(std::uint32_t sender, std::span<const std::uint8_t> datagram);
  void HandleArtRdm(std::uint32_t sender, std::span<const std::uint8_t> datagram);
  bool Enqueue(std::size_t i, const Request& request);
  void WantDiscovery(std::size_t i, bool full, bool send_when_done);
  // Starts what waits on an idle line: a discovery first, then the oldest
  // request still worth sending.
  void Pump(std::size_t i);
  void EndTransaction(std::size_t i, std::optional<std::span<const std::uint8_t>> frame);
  void ClearQueue(std::size_t i);
  void ReplaceTod(std::size_t i, std::vector<rdm::Uid> uids, bool send_anyway);
  // Every block of port i's table to `destination`.
  void SendTod(std::size_t i, std::string_view destination);

  const NodeState& state_;
  DatagramSender& sender_;
  RdmLines& lines_;
  const RdmClock& clock_;
  RdmObserver* observer_;
  std::array<Port, dmx::kPortCount> ports_{};
  std::array<std::uint64_t, kRdmDropReasonCount> drop_counts_{};
  RdmTimePoint next_line_check_{};
  std::uint64_t timed_out_ = 0;
  std::uint64_t responses_sent_ = 0;
  // The packets being built; one at a time.
  ArtTodDataBytes tod_buf_{};
  ArtRdmBytes rdm_buf_{};
};

}  // namespace veltrane::artnet
