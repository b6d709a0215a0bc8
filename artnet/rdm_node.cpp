// SPDX-License-Identifier: MIT
#include "artnet/rdm_node.h"

#include <algorithm>

#include "artnet/dotted_quad.h"

namespace veltrane::artnet {

RdmNode::RdmNode(const NodeState& state, DatagramSender& sender, RdmLines& lines,
                 const RdmClock& clock, RdmObserver* observer)
    : state_(state), sender_(sender), lines_(lines), clock_(clock), observer_(observer) {}

std::uint8_t RdmNode::PortAddress(std::size_t i) const {
  return static_cast<std::uint8_t>(((state_.Subnet & 0x0F) << 4) | (state_.UniOut[i] & 0x0F));
}

// --- Datagrams -------------------------------------------------------------------

void RdmNode::OnRdmDatagram(std::uint32_t sender, std::uint16_t op,
                            std::span<const std::uint8_t> datagram) {
  switch (static_cast<RdmOpCode>(op)) {
    case RdmOpCode::kTodRequest:
      HandleTodRequest(sender, datagram);
      break;
    case RdmOpCode::kTodControl:
      HandleTodControl(sender, datagram);
      break;
    case RdmOpCode::kRdm:
      HandleArtRdm(sender, datagram);
      break;
    case RdmOpCode::kTodData:  // another node's table: nothing for us
      break;
  }
}

void RdmNode::HandleTodRequest(std::uint32_t sender, std::span<const std::uint8_t> datagram) {
  TodRequestView view;
  if (const RdmDropReason r = ParseTodRequest(datagram, &view); r != RdmDropReason::kNone) {
    Drop(r);
    return;
  }
  if (view.net != state_.Net) {
    Drop(RdmDropReason::kOtherNet);
    return;
  }
  // Each port's table once, however often the request names its address.
  std::array<bool, dmx::kPortCount> asked{};
  for (const std::uint8_t address : view.addresses) {
    for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
      asked[i] = asked[i] || (ports_[i].enabled && PortAddress(i) == address);
    }
  }
  // The request is answered to whoever asked. Art-Net lets a node broadcast
  // ArtTodData; a table that changes is, but an answer concerns only its
  // asker, and every controller on the network would otherwise take a
  // table per request of any of them.
  const std::string destination = FormatDottedQuad(sender);
  bool any = false;
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    if (!asked[i]) continue;
    any = true;
    SendTod(i, destination);
  }
  if (!any) Drop(RdmDropReason::kNoPort);
  sender_.Flush();
}

void RdmNode::HandleTodControl(std::uint32_t /*sender*/, std::span<const std::uint8_t> datagram) {
  TodControlView view;
  if (const RdmDropReason r = ParseTodControl(datagram, &view); r != RdmDropReason::kNone) {
    Drop(r);
    return;
  }
  if (view.net != state_.Net) {
    Drop(RdmDropReason::kOtherNet);
    return;
  }
  bool any = false;
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    if (!ports_[i].enabled || PortAddress(i) != view.address) continue;
    any = true;
    // AtcFlush: the table is discovered afresh and sent when done, changed
    // or not, since the controller waits for it. The old table is served
    // until then: fixtures do not vanish from a console while it asks.
    // The other commands (AtcNone, and Art-Net 4's switches of background
    // discovery, which stays on here) change nothing.
    if (view.command == kAtcFlush) WantDiscovery(i, true, true);
  }
  if (!any) Drop(RdmDropReason::kNoPort);
  sender_.Flush();
}

void RdmNode::HandleArtRdm(std::uint32_t sender, std::span<const std::uint8_t> datagram) {
  ArtRdmView view;
  if (const RdmDropReason r = ParseArtRdm(datagram, &view); r != RdmDropReason::kNone) {
    Drop(r);
    return;
  }
  if (view.net != state_.Net) {
    Drop(RdmDropReason::kOtherNet);
    return;
  }
  Request request;
  request.requester = sender;
  request.queued = clock_.Now();
  request.frame[rdm::kStartCodeAt] = rdm::kStartCode;
  std::copy(view.message.begin(), view.message.end(), request.frame.begin() + rdm::kSubStartCodeAt);
  request.size = view.message.size() + 1;
  // Ports sharing the universe each take it: the fixture may be on any of
  // their lines, and only the one it is on answers.
  bool any = false;
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    if (!ports_[i].enabled || PortAddress(i) != view.address) continue;
    any = true;
    if (Enqueue(i, request)) Pump(i);
  }
  if (!any) Drop(RdmDropReason::kNoPort);
  sender_.Flush();
}

bool RdmNode::Enqueue(std::size_t i, const Request& request) {
  Port& port = ports_[i];
  if (port.count == kQueueDepth) {
    Drop(RdmDropReason::kQueueFull);
    return false;
  }
  port.queue[(port.head + port.count) % kQueueDepth] = request;
  ++port.count;
  return true;
}

// --- The line ------------------------------------------------------------------

void RdmNode::WantDiscovery(std::size_t i, bool full, bool send_when_done) {
  Port& port = ports_[i];
  port.discovery_wanted = true;
  port.full_wanted = port.full_wanted || full;
  port.send_when_done = port.send_when_done || send_when_done;
  Pump(i);
}

void RdmNode::Pump(std::size_t i) {
  Port& port = ports_[i];
  if (port.busy != Busy::kIdle) return;
  const int p = static_cast<int>(i) + 1;
  const RdmTimePoint now = clock_.Now();
  if (port.discovery_wanted) {
    const bool full = port.full_wanted;
    port.discovery_wanted = false;
    port.full_wanted = false;
    if (port.enabled && lines_.StartDiscovery(p, full)) {
      port.busy = Busy::kDiscovery;
      port.deadline = now + kDiscoveryTimeout;
      return;
    }
    // No line to discover on: the table is empty, and a controller that
    // flushed it is told so at once rather than left waiting.
    const bool send = port.send_when_done;
    port.send_when_done = false;
    ReplaceTod(i, {}, send);
  }
  while (port.count > 0) {
    const Request& next = port.queue[port.head];
    port.head = (port.head + 1) % kQueueDepth;
    --port.count;
    if (!next.own && now - next.queued > kControllerTimeout) {
      Drop(RdmDropReason::kStale);
      continue;
    }
    if (port.enabled && lines_.SendRequest(p, {next.frame.data(), next.size})) {
      port.current = next;
      port.busy = Busy::kTransaction;
      port.deadline = now + kLineTimeout;
      return;
    }
    if (next.own) {
      if (observer_ != nullptr) observer_->OwnAnswer(p, next.tag, std::nullopt);
    } else {
      Drop(RdmDropReason::kNoLine);
    }
  }
}

void RdmNode::EndTransaction(std::size_t i, std::optional<std::span<const std::uint8_t>> frame) {
  Port& port = ports_[i];
  port.busy = Busy::kIdle;
  const Request& done = port.current;
  const int p = static_cast<int>(i) + 1;
  if (done.own) {
    if (observer_ != nullptr) observer_->OwnAnswer(p, done.tag, frame);
  } else if (frame) {
    // Back to the controller that asked, from the port's Port-Address as
    // it is now (a console that re-addressed the port meanwhile gets the
    // answer from where the port is).
    const std::size_t length = BuildArtRdm(state_.Net, PortAddress(i), *frame, rdm_buf_);
    if (length > 0) {
      sender_.Queue(FormatDottedQuad(done.requester), {rdm_buf_.data(), length});
      ++responses_sent_;
    }
  }
  Pump(i);
  sender_.Flush();
}

void RdmNode::OnLineResponse(int port, std::span<const std::uint8_t> frame) {
  if (port < 1 || port > dmx::kPortCount) return;
  const std::size_t i = Index(port);
  // A late answer, after its time-out, has nobody left to go to.
  if (ports_[i].busy != Busy::kTransaction) return;
  if (CheckRdmResponse(frame) != RdmDropReason::kNone) {
    Drop(RdmDropReason::kBadResponse);
    EndTransaction(i, std::nullopt);
    return;
  }
  EndTransaction(i, frame);
}

void RdmNode::OnLineNoResponse(int port) {
  if (port < 1 || port > dmx::kPortCount) return;
  const std::size_t i = Index(port);
  if (ports_[i].busy != Busy::kTransaction) return;
  // A broadcast, a fixture that is gone, or one that did not answer: the
  // controller sees nothing and times out, as on a wire.
  EndTransaction(i, std::nullopt);
}

void RdmNode::OnDiscoveryDone(int port, std::span<const rdm::Uid> uids) {
  if (port < 1 || port > dmx::kPortCount) return;
  const std::size_t i = Index(port);
  Port& p = ports_[i];
  if (p.busy != Busy::kDiscovery) return;
  p.busy = Busy::kIdle;
  p.next_incremental = clock_.Now() + kIncrementalInterval;
  const bool send = p.send_when_done;
  p.send_when_done = false;
  ReplaceTod(i, {uids.begin(), uids.end()}, send);
  Pump(i);
  sender_.Flush();
}

void RdmNode::ReplaceTod(std::size_t i, std::vector<rdm::Uid> uids, bool send_anyway) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  Port& port = ports_[i];
  const int p = static_cast<int>(i) + 1;
  if (observer_ != nullptr) {
    for (const rdm::Uid& uid : port.tod) {
      if (!std::binary_search(uids.begin(), uids.end(), uid)) observer_->FixtureLeft(p, uid);
    }
    for (const rdm::Uid& uid : uids) {
      if (!std::binary_search(port.tod.begin(), port.tod.end(), uid)) {
        observer_->FixtureAppeared(p, uid);
      }
    }
  }
  const bool changed = uids != port.tod;
  port.tod = std::move(uids);
  if ((changed || send_anyway) && port.enabled) SendTod(i, state_.BroadcastIP);
}

void RdmNode::SendTod(std::size_t i, std::string_view destination) {
  const std::vector<rdm::Uid>& tod = ports_[i].tod;
  const auto total = static_cast<std::uint16_t>(std::min<std::size_t>(tod.size(), 0xFFFF));
  // One block at least: an empty table is told as such.
  const std::size_t blocks =
      std::max<std::size_t>(1, (total + kTodMaxUidsPerPacket - 1) / kTodMaxUidsPerPacket);
  for (std::size_t b = 0; b < blocks && b <= 0xFF; ++b) {
    const std::size_t first = b * kTodMaxUidsPerPacket;
    const std::size_t count =
        std::min(kTodMaxUidsPerPacket, total - std::min<std::size_t>(first, total));
    const std::size_t length = BuildArtTodData(
        static_cast<int>(i) + 1, state_.Net, PortAddress(i), total, static_cast<std::uint8_t>(b),
        std::span<const rdm::Uid>(tod).subspan(std::min<std::size_t>(first, total), count),
        tod_buf_);
    sender_.Queue(destination, {tod_buf_.data(), length});
  }
}

void RdmNode::ClearQueue(std::size_t i) {
  Port& port = ports_[i];
  while (port.count > 0) {
    const Request& next = port.queue[port.head];
    port.head = (port.head + 1) % kQueueDepth;
    --port.count;
    if (next.own && observer_ != nullptr)
      observer_->OwnAnswer(static_cast<int>(i) + 1, next.tag, std::nullopt);
  }
}

// --- Switches, time and the node's own use ---------------------------------------

void RdmNode::SetRdmEnabled(int port, bool on) {
  if (port < 1 || port > dmx::kPortCount) return;
  const std::size_t i = Index(port);
  if (ports_[i].enabled == on) return;
  ports_[i].enabled = on;
  if (on) {
    ports_[i].available = lines_.Available(port);
    WantDiscovery(i, true, false);
  } else {
    ClearQueue(i);
    ports_[i].discovery_wanted = false;
  }
  sender_.Flush();
}

bool RdmNode::Discover(int port) {
  if (port < 1 || port > dmx::kPortCount || !ports_[Index(port)].enabled) return false;
  WantDiscovery(Index(port), true, true);
  sender_.Flush();
  return true;
}

bool RdmNode::QueueOwnRequest(int port, std::uint32_t tag, std::span<const std::uint8_t> frame) {
  if (port < 1 || port > dmx::kPortCount || !ports_[Index(port)].enabled) return false;
  if (frame.size() < rdm::kMinFrame || frame.size() > rdm::kMaxFrame) return false;
  Request request;
  request.own = true;
  request.tag = tag;
  request.queued = clock_.Now();
  std::copy(frame.begin(), frame.end(), request.frame.begin());
  request.size = frame.size();
  if (!Enqueue(Index(port), request)) return false;
  Pump(Index(port));
  return true;
}

void RdmNode::RunDue() {
  bool any_enabled = false;
  for (const Port& port : ports_) any_enabled = any_enabled || port.enabled;
  if (!any_enabled) return;
  const RdmTimePoint now = clock_.Now();
  // The lines are asked about once a second, not on every wake-up of a
  // loop that may be draining a flood of ArtDmx.
  const bool check_lines = now >= next_line_check_;
  if (check_lines) next_line_check_ = now + kLineCheckInterval;
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    Port& port = ports_[i];
    if (!port.enabled) continue;
    const int p = static_cast<int>(i) + 1;
    if (port.busy == Busy::kTransaction && now >= port.deadline) {
      ++timed_out_;
      EndTransaction(i, std::nullopt);
    } else if (port.busy == Busy::kDiscovery && now >= port.deadline) {
      port.busy = Busy::kIdle;
      port.next_incremental = now + kIncrementalInterval;
    }
    // A line that appears is discovered in full; one that goes takes its
    // fixtures with it.
    const bool available = check_lines ? lines_.Available(p) : port.available;
    if (available != port.available) {
      port.available = available;
      WantDiscovery(i, true, false);
    } else if (port.busy == Busy::kIdle && !port.discovery_wanted && now >= port.next_incremental) {
      if (available) {
        WantDiscovery(i, false, false);
      } else {
        port.next_incremental = now + kIncrementalInterval;
      }
    }
  }
  sender_.Flush();
}

std::optional<RdmTimePoint> RdmNode::NextDeadline() const {
  std::optional<RdmTimePoint> next;
  const auto take = [&next](RdmTimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const Port& port : ports_) {
    if (!port.enabled) continue;
    if (port.busy != Busy::kIdle) {
      take(port.deadline);
    } else {
      take(port.next_incremental);
    }
  }
  return next;
}

}  // namespace veltrane::artnet
