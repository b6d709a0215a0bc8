// SPDX-License-Identifier: MIT
// What the node's RDM part (rdm_node.h) needs around it, as small interfaces
// its owner implements: the DMX lines behind the ports (the runtime binds
// them to the driver library; tests to a fake), the time, and who hears
// about fixtures and about the node's own requests. All are called on the
// runtime's thread, and none of them may call back into RdmNode from inside
// the call: a line's answer comes later, through RdmNode's On* entry points.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "artnet/rdm_wire.h"

namespace veltrane::artnet {

class RdmLines {
 public:
  virtual ~RdmLines() = default;
  // Whether port `port` (1..4) has a device that can carry RDM now.
  virtual bool Available(int port) const = 0;
  // Puts one request on the port's line: an RDM frame from its START Code
  // to its checksum. Its answer comes through RdmNode::OnLineResponse (the
  // frame) or OnLineNoResponse. False: not sent, and no answer will come.
  virtual bool SendRequest(int port, std::span<const std::uint8_t> frame) = 0;
  // Starts discovery on the port's line: `full` un-mutes every responder
  // and searches the whole UID space; else only new responders are sought
  // and the known ones checked. Its result, every UID on the line, comes
  // through RdmNode::OnDiscoveryDone. False: not started.
  virtual bool StartDiscovery(int port, bool full) = 0;
};

using RdmTimePoint = std::chrono::steady_clock::time_point;

class RdmClock {
 public:
  virtual ~RdmClock() = default;
  virtual RdmTimePoint Now() const = 0;
};

// Told of changes of the tables and the answers to the node's own requests.
class RdmObserver {
 public:
  virtual ~RdmObserver() = default;
  virtual void FixtureAppeared(int port, const rdm::Uid& uid) = 0;
  virtual void FixtureLeft(int port, const rdm::Uid& uid) = 0;
  // The answer to a request queued with RdmNode::QueueOwnRequest (`tag` as
  // given): the response frame, START Code included, or nothing when the
  // line gave none or the request could not be sent.
  virtual void OwnAnswer(int port, std::uint32_t tag,
                         std::optional<std::span<const std::uint8_t>> frame) = 0;
};

}  // namespace veltrane::artnet
