// SPDX-License-Identifier: MIT
#include "runtime/programming_log.h"

#include <string>

#include "artnet/dotted_quad.h"
#include "artnet/wire.h"
#include "artnet/node_state.h"

namespace veltrane::runtime {
namespace {

// The OpCode travels low byte first. No length is tested here: IsProgramming tests it beforehand,
// and Dispatch reads the OpCode only of datagrams the node has taken.
artnet::OpCode OpCodeOf(std::span<const std::uint8_t> datagram) {
  return static_cast<artnet::OpCode>(artnet::ReadU16Le(datagram, artnet::kOpCodeOffset));
}

// What the node's state shows changed, as ": a, b, c"; empty for nothing.
std::string Changes(const artnet::NodeState& before, const artnet::NodeState& after) {
  std::string changes;
  // The first change is led in by ": " and later ones by ", ", so the result can be appended
  // straight after the sender. Net going from 0 to 1 and port 2's input going off give ": Net 1,
  // port 2 input off".
  const auto add = [&changes](const std::string& what) {
    changes += changes.empty() ? ": " : ", ";
    changes += what;
  };
  if (after.ShortName != before.ShortName) {
    add("short name \"" + artnet::NameFieldText(after.ShortName) + "\"");
  }
  if (after.LongName != before.LongName) add("long name \"" + artnet::NameFieldText(after.LongName) + "\"");
  if (after.Net != before.Net) add("Net " + std::to_string(after.Net));
  if (after.Subnet != before.Subnet) add("sub-net " + std::to_string(after.Subnet));
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    const std::string port = "port " + std::to_string(i + 1);
    if (after.UniOut[i] != before.UniOut[i]) {
      add(port + " output universe " + std::to_string(after.UniOut[i]));
    }
    if (after.UniIn[i] != before.UniIn[i]) {
      add(port + " input universe " + std::to_string(after.UniIn[i]));
    }
    if (after.InputEnabled[i] != before.InputEnabled[i]) {
      add(port + " input " + (after.InputEnabled[i] ? "on" : "off"));
    }
    if (after.MergeLtp[i] != before.MergeLtp[i]) {
      add(port + " merge " + (after.MergeLtp[i] ? "LTP" : "HTP"));
    }
  }
  if (after.Indicator != before.Indicator) {
    add(after.Indicator == artnet::IndicatorMode::kLocate ? "locate"
        : after.Indicator == artnet::IndicatorMode::kMute ? "indicator muted"
                                                          : "indicator normal");
  }
  if (after.NetworkProgrammed != before.NetworkProgrammed) {
    add(after.NetworkProgrammed ? "addressing now from the network"
                                : "addressing back to the local choice");
  }
  return changes;
}

// The failsafe commands, which change the configuration, not the node's
// state: named from the packet ("failsafe zero"); empty for any other.
std::string FailsafeCommand(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < artnet::kArtAddressMinLen) return {};
  // The texts stand in the order of the command codes, since the distance from kAcFailHold is the
  // index: kAcFailHold + 1 gives "failsafe zero". The range test below must keep matching the
  // length of this table.
  static constexpr const char* kTexts[] = {"failsafe hold", "failsafe zero", "failsafe full",
                                           "failsafe scene", "failsafe scene recorded"};
  const std::uint8_t command = datagram[artnet::kArtAddressCommand];
  if (command < artnet::kAcFailHold || command > artnet::kAcFailRecord) return {};
  return kTexts[command - artnet::kAcFailHold];
}

}  // namespace

bool ProgrammingLog::IsProgramming(std::span<const std::uint8_t> datagram) {
  // Both bytes of the OpCode must be there before it is read; a shorter datagram is no
  // programming.
  if (datagram.size() < artnet::kOpCodeOffset + 2) return false;
  const artnet::OpCode op = OpCodeOf(datagram);
  return op == artnet::OpCode::kAddress || op == artnet::OpCode::kInput;
}

void ProgrammingLog::Dispatch(artnet::Node& node, std::uint32_t sender,
                              std::span<const std::uint8_t> datagram, Clock::time_point now) {
  // A copy, taken before the node sees the datagram: the changes are found by comparing it with
  // the state afterwards, so a reference would show no difference. The datagram reaches the node
  // before the log is looked at, so a missing log or a full second never keeps it from being
  // applied.
  const artnet::NodeState before = node.state();
  const int priority_before = node.config().acn_priority;
  const artnet::DropReason dropped = node.DispatchPacket(sender, datagram);
  if (log_ == nullptr || dropped != artnet::DropReason::kNone) return;
  std::string changes = Changes(before, node.state());
  const auto add = [&changes](const std::string& what) {
    changes += changes.empty() ? ": " : ", ";
    changes += what;
  };
  // The sACN priority lives in the configuration, not in the node's state.
  if (node.config().acn_priority != priority_before) {
    add("sACN priority " + std::to_string(node.config().acn_priority));
  }
  // Clearing a port's output changes no setting, but the light it sends.
  if (OpCodeOf(datagram) == artnet::OpCode::kAddress &&
      datagram.size() >= artnet::kArtAddressMinLen) {
    const std::uint8_t command = datagram[artnet::kArtAddressCommand];
    // The clear commands run in port order from kAcClearOp0, so kAcClearOp0 + 2 is told as port 3.
    if (command >= artnet::kAcClearOp0 && command < artnet::kAcClearOp0 + dmx::kPortCount) {
      add("port " + std::to_string(command - artnet::kAcClearOp0 + 1) + " output cleared");
    }
    if (const std::string failsafe = FailsafeCommand(datagram); !failsafe.empty()) add(failsafe);
  }
  // A second starts with the first datagram taken at least one second after the last start, not on
  // the clock's full seconds. The count left out is therefore told only when such a datagram
  // comes: after 14 within one second, ten are logged, and the next one after it first writes "4
  // more". That line is not counted in lines_.
  if (now - second_ >= std::chrono::seconds(1)) {
    if (unlogged_ > 0) {
      log_->Line(std::to_string(unlogged_) +
                 " more ArtAddress/ArtInput not logged in the second before");
    }
    second_ = now;
    lines_ = 0;
    unlogged_ = 0;
  }
  if (lines_ >= kLinesPerSecond) {
    ++unlogged_;
    return;
  }
  ++lines_;
  const std::string what = OpCodeOf(datagram) == artnet::OpCode::kAddress ? "ArtAddress" : "ArtInput";
  // A datagram the node took without any difference still gets its line, so the operator sees who
  // sent it.
  log_->Line(what + " from " + artnet::FormatDottedQuad(sender) +
             (changes.empty() ? std::string(": nothing changed") : changes));
}

}  // namespace veltrane::runtime
