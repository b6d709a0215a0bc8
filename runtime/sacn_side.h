// SPDX-License-Identifier: MIT
// The runtime's sACN side, inside the runtime only: its socket, the receive
// side and its observer (sources to the log; output handed over after a
// drain or a time-out), the sender of the ports' input and the groups
// joined. Its headers stay out of the windows' sources.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "artnet/dotted_quad.h"
#include "dmx/frames.h"
#include "runtime/runtime.h"
#include "sacn/cid.h"
#include "sacn/receiver.h"
#include "sacn/sender.h"
#include "sacn/socket.h"

namespace veltrane::runtime {

struct Runtime::Sacn final : sacn::ReceiverObserver, sacn::DatagramReceiver {
  explicit Sacn(Runtime& r)
      : runtime(r),
        receiver(r.core_, *this),
        sender(r.options_.sacn_sender != nullptr ? *r.options_.sacn_sender
               : r.options_.sender != nullptr    ? static_cast<sacn::DatagramSender&>(null_out)
                                                 : socket) {
    if (auto made = sacn::MakeCid()) cid = *made;
  }

  void OnDatagram(std::uint32_t from, std::span<const std::uint8_t> bytes) override {
    ++runtime.sacn_datagrams_;
    receiver.Receive(from, bytes, drain_time);
  }
  std::string Text(const sacn::SourceInfo& source) const {
    const std::string_view name = source.name.substr(0, source.name.find('\0'));
    return "port " + std::to_string(source.port) + ": sACN source " + sacn::CidText(source.cid) +
           " \"" + std::string(name) + "\" at " + artnet::FormatDottedQuad(source.address) +
           ", priority " + std::to_string(source.priority) + ", universe " +
           std::to_string(source.universe);
  }
  void SourceAppeared(const sacn::SourceInfo& source) override {
    runtime.Log(Text(source) + " appeared");
  }
  void SourceGone(const sacn::SourceInfo& source, sacn::GoneReason why) override {
    runtime.Log(Text(source) + " gone (" + std::string(sacn::GoneReasonName(why)) + ")");
  }
  void SourceLimitReached(const sacn::SourceInfo& refused) override {
    runtime.Log(Text(refused) + " refused: the port merges as many sources as it can");
  }
  void OutputChanged(int) override { output_changed = true; }

  Runtime& runtime;
  sacn::Socket socket;
  sacn::NullDatagramSender null_out;
  sacn::Receiver receiver;
  sacn::Sender sender;
  sacn::Cid cid{};
  std::uint32_t adapter = 0;
  bool output_changed = false;
  // The clock read once for a whole drain of the socket: on some machines a
  // reading costs as much as taking a packet.
  Clock::time_point drain_time{};
  // Per port: the universe its input is sent on (0: none), the frame last
  // sent on change.
  std::array<std::uint16_t, dmx::kPortCount> sending{};
  std::array<dmx::DmxFrame, dmx::kPortCount> sent{};
  // The synchronization addresses whose groups were joined for the ports.
  std::array<std::uint16_t, dmx::kPortCount> sync_groups{};
};

}  // namespace veltrane::runtime
