// SPDX-License-Identifier: MIT
#include "artnet/node.h"

#include <algorithm>

#include "artnet/rdm_wire.h"
#include "dmx/universe.h"

namespace veltrane::artnet {

namespace {

constexpr int kRefreshPhases = 4;  // one port's input per tick, so each every four seconds

// An ArtAddress addressing byte applied to value `v` whose locally chosen
// value is `local`; a programmed value is the byte's bits under `mask`.
std::uint8_t ApplyAddressByte(std::uint8_t b, std::uint8_t v, std::uint8_t local,
                              std::uint8_t mask = 0x0F) {
  if (b == kAddressReset) return local;
  if ((b & kAddressProgram) != 0) return b & mask;
  return v;
}

}  // namespace

Node::EventScope::~EventScope() {
  if (--node_.depth_ == 0 && node_.queued_) {
    node_.queued_ = false;
    node_.sender_.Flush();
  }
}

Node::Node(dmx::Core& core, DatagramSender& sender, NodeDisplay& display,
           const config::NodeConfig& local, RemoteConfig* remote)
    : frames_(core.frames()),
      core_(core),
      sender_(sender),
      display_(display),
      local_(local),
      remote_(remote),
      merge_(state_, core, display, *this) {}

void Node::ClearInputCopies() {
  for (auto& f : port_in_sent_) f = dmx::DmxFrame{};
}

void Node::ResetToDefaults() {
  EventScope scope(*this);
  // Each group of defaults is shown before the next is set.
  // Sequence from 0, replies broadcast and none on change, addressing set
  // locally, the indicator normal.
  state_.DmxSequence = 0;
  state_.ReplyOnChange = false;
  state_.ReplyBroadcast = true;
  state_.DiagEnabled = false;
  state_.DiagUnicast = false;
  state_.DiagPriority = 0;
  state_.NetworkProgrammed = false;
  display_.RefreshAddressDisplay();
  display_.RefreshNameDisplay();
  state_.Indicator = IndicatorMode::kNormal;
  // Addressing at 0, every input enabled.
  state_.Net = 0;
  state_.Subnet = 0;
  state_.UniIn.fill(0);
  state_.UniOut.fill(0);
  state_.InputEnabled.fill(true);
  display_.RefreshInputIndicators();
  // Every port idle under HTP: Merging, MergeLtp, sources, frames, lengths
  // and ages; output at once.
  EndSyncMode();
  last_dmx_sender_ = 0;
  merge_.ResetMergeState();
  display_.RefreshMergeIndicators();
  // The tick starts at port 1, and the port flags of now are the ones a
  // later change is told against.
  timer_phase_ = 0;
  port_active_seen_ = CurrentPortFlags();
  // No names; the report's code and counter from the start.
  state_.ShortName.fill(0);
  state_.LongName.fill(0);
  state_.ReportCode = 1;
  state_.ReportCounter = 0;
}

// --- Poll reply --------------------------------------------------------------

std::uint8_t Node::Status1() const {
  std::uint8_t s = 0;
  switch (state_.Indicator) {
    case IndicatorMode::kMute:
      s = kStatus1IndicatorMute;
      break;
    case IndicatorMode::kNormal:
      s = kStatus1IndicatorNormal;
      break;
    case IndicatorMode::kLocate:
      s = kStatus1IndicatorLocate;
      break;
  }
  s |= state_.NetworkProgrammed ? kStatus1NetworkProgrammed : kStatus1LocallyProgrammed;
  if (AnyRdmEnabled()) s |= kStatus1RdmCapable;
  return s;
}

std::uint8_t Node::FailsafeStatus() const {
  // Every program shows the failsafe in force; the default, hold, is 00, so
  // a reply of a node never programmed keeps the byte it always had.
  return static_cast<std::uint8_t>(static_cast<unsigned>(local_.failsafe) << kStatus3FailsafeShift);
}

void Node::SendPollReply(std::string_view destination) {
  EventScope scope(*this);
  const auto ip = ParseDottedQuad(state_.NodeIP);
  const auto mac = ParseMacText(state_.NodeMAC);
  // Without an address there is nothing to report and nowhere to send: the
  // reply is abandoned before anything changes.
  if (!ip || !mac || !ParseDottedQuad(destination)) return;

  PollReplyFields f{.ip = *ip,
                    .net = state_.Net,
                    .subnet = state_.Subnet,
                    .status1 = Status1(),
                    .short_name = state_.ShortName,
                    .long_name = state_.LongName,
                    .report_code = state_.ReportCode,
                    .report_counter = state_.ReportCounter,
                    .mac = *mac,
                    .status3 = FailsafeStatus()};
  for (std::size_t p = 0; p < dmx::kPortCount; ++p) {
    f.good_input[p] = static_cast<std::uint8_t>((frames_.PortInActive[p] ? kGoodInputActive : 0) |
                                                (state_.InputEnabled[p] ? 0 : kGoodInputDisabled));
    f.good_output[p] = static_cast<std::uint8_t>(
        (frames_.PortOutActive[p] ? kGoodOutputActive : 0) |
        (state_.Merging[p] ? kGoodOutputMerging : 0) | (state_.MergeLtp[p] ? kGoodOutputLtp : 0) |
        (OnSacn(p) ? kGoodOutputSacn : 0));
    f.sw_in[p] = state_.UniIn[p];
    f.sw_out[p] = state_.UniOut[p];
    // The RDM bits appear only once a port has RDM on, so that a node
    // without RDM sends the bytes it always sent.
    if (AnyRdmEnabled() && !rdm_->RdmEnabled(p)) f.good_output_b[p] = kGoodOutputBRdmDisabled;
  }
  if (reply_options_.art_net4_status) {
    f.status2 = static_cast<std::uint8_t>(
        kStatus2PortAddress15 | kStatus2CanSwitchSacn |
        (reply_options_.web_configuration ? kStatus2WebConfiguration : 0));
    f.acn_priority = local_.acn_priority;
    // The failsafe is programmable here; bits 7-6 stay the mode in force.
    f.status3 |= kStatus3FailsafeProgrammable;
    for (std::size_t p = 0; p < dmx::kPortCount; ++p) {
      if (OnSacn(p)) f.good_input[p] |= kGoodInputSacn;
      // The devices refresh the line whether the data changes or not; RDM
      // as each port has it.
      const bool rdm = rdm_ != nullptr && rdm_->RdmEnabled(p);
      f.good_output_b[p] =
          static_cast<std::uint8_t>(kGoodOutputBContinuous | (rdm ? 0 : kGoodOutputBRdmDisabled));
    }
  }
  BuildArtPollReply(f, reply_buf_);
  ++state_.ReportCounter;  // wraps from 65535 to 0
  SendDatagram(destination, reply_buf_);
}

bool Node::AnyRdmEnabled() const {
  if (rdm_ == nullptr) return false;
  for (std::size_t p = 0; p < dmx::kPortCount; ++p) {
    if (rdm_->RdmEnabled(p)) return true;
  }
  return false;
}

void Node::ReplyToController() {
  EventScope scope(*this);
  SendPollReply(state_.ReplyBroadcast ? state_.BroadcastIP : state_.LastPollerIP);
}

void Node::ReplyIfAsked() {
  EventScope scope(*this);
  if (state_.ReplyOnChange) ReplyToController();
}

bool Node::InTargetRange(std::uint16_t bottom, std::uint16_t top) const {
  const auto in = [&](std::uint8_t universe) {
    const std::uint16_t address =
        dmx::PortAddress{state_.Net, state_.Subnet, static_cast<std::uint8_t>(universe & 0x0F)}
            .Value();
    return address >= bottom && address <= top;
  };
  for (std::size_t p = 0; p < dmx::kPortCount; ++p) {
    if (in(state_.UniOut[p]) || in(state_.UniIn[p])) return true;
  }
  return false;
}

void Node::HandleArtPoll(std::uint32_t sender, std::span<const std::uint8_t> datagram) {
  EventScope scope(*this);
  if (datagram.size() < kArtPollMinLen) return;
  const std::uint8_t talk_to_me = datagram[kArtPollTalkToMe];
  // A targeted poll for other Port-Addresses is not for this node: it is
  // neither answered nor taken as the last poll (its TalkToMe would steer
  // the replies of a node it did not ask). An older console's 14 bytes
  // carry no range and are answered as ever.
  if ((talk_to_me & kTalkToMeTargeted) != 0 && datagram.size() >= kArtPollTargetedLen &&
      !InTargetRange(ReadU16Be(datagram, kArtPollTargetBottom),
                     ReadU16Be(datagram, kArtPollTargetTop))) {
    return;
  }
  state_.ReplyOnChange = (talk_to_me & kTalkToMeOnChange) != 0;
  state_.ReplyBroadcast = (talk_to_me & kTalkToMeUnicast) == 0;
  state_.DiagEnabled = (talk_to_me & kTalkToMeDiagnostics) != 0;
  state_.DiagUnicast = (talk_to_me & kTalkToMeDiagUnicast) != 0;
  state_.DiagPriority = datagram[kArtPollDiagPriority];
  state_.LastPollerIP = FormatDottedQuad(sender);
  ReplyToController();
}

void Node::SendDiagnostic(std::uint8_t priority, std::string_view text) {
  EventScope scope(*this);
  if (!WantsDiagnostic(priority)) return;
  const std::string& to = state_.DiagUnicast ? state_.LastPollerIP : state_.BroadcastIP;
  if (!ParseDottedQuad(to)) return;
  const std::size_t length = BuildArtDiagData(priority, text, diag_buf_);
  SendDatagram(to, std::span<const std::uint8_t>(diag_buf_).first(length));
}

// --- Reception and dispatch ----------------------------------------------------

bool Node::NodeNetwork(std::uint32_t* network, std::uint32_t* mask) {
  if (state_.NodeIP != cached_ip_text_ || state_.NodeSubnetMask != cached_mask_text_) {
    cached_ip_text_ = state_.NodeIP;
    cached_mask_text_ = state_.NodeSubnetMask;
    const auto ip = ParseDottedQuad(cached_ip_text_);
    const auto m = ParseDottedQuad(cached_mask_text_);
    cached_valid_ = ip.has_value() && m.has_value();
    cached_mask_ = cached_valid_ ? *m : 0;
    cached_network_ = cached_valid_ ? (*ip & *m) : 0;
  }
  *network = cached_network_;
  *mask = cached_mask_;
  return cached_valid_;
}

namespace {

// The place of `op` among the received counts; -1 for one the node never
// takes.
int ReceivedIndex(OpCode op) {
  switch (op) {
    case OpCode::kPoll:
      return 0;
    case OpCode::kDmx:
      return 1;
    case OpCode::kSync:
      return 2;
    case OpCode::kAddress:
      return 3;
    case OpCode::kInput:
      return 4;
    case OpCode::kPollReply:
    case OpCode::kDiagData:
      break;
  }
  return -1;
}

}  // namespace

std::uint64_t Node::ReceivedCount(OpCode op) const {
  const int i = ReceivedIndex(op);
  return i < 0 ? 0 : received_counts_[static_cast<std::size_t>(i)];
}

DropReason Node::DispatchPacket(std::uint32_t sender, std::span<const std::uint8_t> datagram) {
  EventScope scope(*this);
  DropReason reason = DropReason::kNone;
  std::uint32_t network = 0;
  std::uint32_t mask = 0;
  OpCode op{};
  if (!NodeNetwork(&network, &mask)) {
    reason = DropReason::kNoAddress;
  } else if ((sender & mask) != network) {
    reason = DropReason::kForeignNetwork;
  } else {
    reason = TestHeader(datagram, &op);
    // The RDM OpCodes are not the header test's: its handler takes them.
    if (reason == DropReason::kUnknownOpCode && rdm_ != nullptr &&
        IsRdmOpCode(ReadU16Le(datagram, kOpCodeOffset))) {
      rdm_->OnRdmDatagram(sender, ReadU16Le(datagram, kOpCodeOffset), datagram);
      reason = DropReason::kNone;
    }
  }
  if (reason == DropReason::kNone) {
    if (const int i = ReceivedIndex(op); i >= 0) ++received_counts_[static_cast<std::size_t>(i)];
    switch (op) {
      case OpCode::kPoll:
        HandleArtPoll(sender, datagram);
        break;
      case OpCode::kDmx:
        reason = HandleArtDmx(sender, datagram);
        break;
      case OpCode::kSync:
        HandleArtSync(sender, datagram);
        break;
      case OpCode::kAddress:
        HandleArtAddress(datagram);
        break;
      case OpCode::kInput:
        HandleArtInput(datagram);
        break;
      case OpCode::kPollReply:  // TestHeader never passes these
      case OpCode::kDiagData:
        break;
    }
  }
  if (reason == DropReason::kUnknownOpCode) LearnShortName(sender, datagram);
  if (reason != DropReason::kNone) ++drop_counts_[static_cast<std::size_t>(reason)];
  return reason;
}

void Node::LearnShortName(std::uint32_t sender, std::span<const std::uint8_t> datagram) {
  // Another node's ArtPollReply, still dropped and counted as before: the
  // ShortName names the sources at its address.
  if (datagram.size() < kPollReplyShortName + kShortNameLen ||
      ReadU16Le(datagram, kOpCodeOffset) != static_cast<std::uint16_t>(OpCode::kPollReply)) {
    return;
  }
  const auto name = datagram.subspan(kPollReplyShortName, kShortNameLen);
  (void)core_.NameSources(
      dmx::Protocol::kArtNet, sender,
      name.first(static_cast<std::size_t>(std::find(name.begin(), name.end(), 0) - name.begin())));
}

// The Art-Net side of receiving DMX: the packet's address picks the ports,
// and its data goes to the merge as a frame of the sender's.
DropReason Node::HandleArtDmx(std::uint32_t sender, std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kArtDmxMinLen) return DropReason::kNone;
  // The Port-Address from the top: Net, sub-net, universe. A console on a
  // large network sends other Nets' universes to the same broadcast address;
  // taken, they would mix another part of the rig into this node's lines.
  // ProtVer, Sequence and Physical are not looked at.
  if (datagram[kArtDmxNet] != state_.Net) return DropReason::kOtherNet;
  const std::uint8_t sub_uni = datagram[kArtDmxSubUni];
  if ((sub_uni >> 4) != (state_.Subnet & 0x0F)) return DropReason::kNone;
  // A datagram shorter than its own Length is dropped whole. A Length above
  // 512 is then cut to 512: a universe has 512 channels and a sender that
  // pads its packet still means the first 512, so its data is not lost.
  const std::size_t length = ReadU16Be(datagram, kArtDmxLengthHi);
  if (datagram.size() < length + kArtDmxData) return DropReason::kNone;
  const auto frame = datagram.subspan(kArtDmxData, std::min(length, dmx::kDmxChannels));
  last_dmx_sender_ = sender;
  // The source is the sender's address. A sender of 0.0.0.0 (a host without
  // an address, which passes the network test of a 0.0.0.0 mask) is the
  // merge's kNoSource, which it ignores: as a key it would read as a free
  // slot and flicker the output between a merge and a lone source.
  // A port on sACN takes its output from there alone.
  const std::uint8_t universe = sub_uni & 0x0F;
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    if ((state_.UniOut[i] & 0x0F) == universe && !OnSacn(i)) {
      merge_.ReceiveFrame(static_cast<int>(i) + 1, sender, frame);
    }
  }
  // Two senders on a port: a sync could only be one of theirs, so the
  // output goes out at once again.
  if (sync_mode_ && AnyMerging()) EndSyncMode();
  return DropReason::kNone;
}

bool Node::AnyMerging() const {
  return std::any_of(state_.Merging.begin(), state_.Merging.end(), [](bool m) { return m; });
}

void Node::HandleArtSync(std::uint32_t sender, std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kArtSyncMinLen) return;
  // Only the controller whose ArtDmx the ports take may sync them, and none
  // while two are merged (whose frames would it release?).
  if (sender != last_dmx_sender_ || last_dmx_sender_ == 0 || AnyMerging()) return;
  ++syncs_taken_;
  sync_source_ = sender;
  if (sync_mode_) {
    merge_.ReleaseOutput();
  } else {
    // What came before went out at once; from now on it waits for a sync.
    sync_mode_ = true;
    merge_.HoldOutput();
  }
}

void Node::EndSyncMode() {
  if (!sync_mode_) return;
  sync_mode_ = false;
  merge_.StopHolding();
}

void Node::SendDatagram(std::string_view destination, std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxDatagram) return;
  sender_.Queue(destination, bytes);
  queued_ = true;
}

// --- Remote programming ----------------------------------------------------------

void Node::HandleArtAddress(std::span<const std::uint8_t> datagram) {
  EventScope scope(*this);
  if (datagram.size() < kArtAddressMinLen) return;
  // A name is taken whole when its first byte is set: a controller can
  // replace a name but never clear it.
  if (datagram[kArtAddressShortName] != 0) {
    std::copy_n(datagram.begin() + kArtAddressShortName, kShortNameLen, state_.ShortName.begin());
  }
  if (datagram[kArtAddressLongName] != 0) {
    std::copy_n(datagram.begin() + kArtAddressLongName, kLongNameLen, state_.LongName.begin());
  }
  display_.RefreshNameDisplay();

  for (std::size_t p = 0; p < dmx::kPortCount; ++p) {
    state_.UniIn[p] = ApplyAddressByte(datagram[kArtAddressSwIn + p], state_.UniIn[p],
                                       local_.ports[p].input_universe);
  }
  for (std::size_t p = 0; p < dmx::kPortCount; ++p) {
    state_.UniOut[p] = ApplyAddressByte(datagram[kArtAddressSwOut + p], state_.UniOut[p],
                                        local_.ports[p].output_universe);
  }
  state_.Subnet = ApplyAddressByte(datagram[kArtAddressSubSwitch], state_.Subnet, local_.subnet);
  state_.Net = ApplyAddressByte(datagram[kArtAddressNetSwitch], state_.Net, local_.net, kNetMax);

  bool differs = state_.Subnet != local_.subnet || state_.Net != local_.net;
  for (std::size_t p = 0; p < dmx::kPortCount; ++p) {
    differs = differs || state_.UniIn[p] != local_.ports[p].input_universe ||
              state_.UniOut[p] != local_.ports[p].output_universe;
  }
  state_.NetworkProgrammed = differs;
  display_.RefreshAddressDisplay();

  // The sACN priority and the protocols are the configuration's: the runtime
  // applies them, and the reply below shows them.
  const std::uint8_t priority = datagram[kArtAddressAcnPriority];
  if (remote_ != nullptr && priority >= kAcnPriorityMin && priority <= kAcnPriorityMax) {
    remote_->SetAcnPriority(priority);
  }

  const std::uint8_t command = datagram[kArtAddressCommand];
  if (command >= kAcArtNetSel0 && command < kAcArtNetSel0 + dmx::kPortCount) {
    if (remote_ != nullptr)
      remote_->SelectProtocol(command - kAcArtNetSel0 + 1, config::Protocol::kArtNet);
  } else if (command >= kAcAcnSel0 && command < kAcAcnSel0 + dmx::kPortCount) {
    if (remote_ != nullptr)
      remote_->SelectProtocol(command - kAcAcnSel0 + 1, config::Protocol::kSacn);
  } else if (command >= kAcRdmEnable0 && command < kAcRdmEnable0 + dmx::kPortCount) {
    if (rdm_ != nullptr) rdm_->SetRdmEnabled(command - kAcRdmEnable0 + 1, true);
  } else if (command >= kAcRdmDisable0 && command < kAcRdmDisable0 + dmx::kPortCount) {
    if (rdm_ != nullptr) rdm_->SetRdmEnabled(command - kAcRdmDisable0 + 1, false);
  } else if (command == kAcCancelMerge) {
    merge_.CancelMerge();
  } else if (command == kAcLedNormal) {
    state_.Indicator = IndicatorMode::kNormal;
  } else if (command == kAcLedMute) {
    state_.Indicator = IndicatorMode::kMute;
  } else if (command == kAcLedLocate) {
    state_.Indicator = IndicatorMode::kLocate;
  } else if (command >= kAcFailHold && command <= kAcFailScene) {
    if (remote_ != nullptr) {
      remote_->SetFailsafe(static_cast<config::Failsafe>(command - kAcFailHold));
    }
  } else if (command == kAcFailRecord) {
    if (remote_ != nullptr) remote_->RecordFailsafeScene();
  } else if (command >= kAcMergeLtp0 && command < kAcMergeLtp0 + dmx::kPortCount) {
    state_.MergeLtp[command - kAcMergeLtp0] = true;
  } else if (command >= kAcMergeHtp0 && command < kAcMergeHtp0 + dmx::kPortCount) {
    state_.MergeLtp[command - kAcMergeHtp0] = false;
  }
  merge_.ApplyModes();  // a port on sACN merges as it is set too
  display_.RefreshMergeIndicators();
  if (command >= kAcClearOp0 && command < kAcClearOp0 + dmx::kPortCount) {
    merge_.ClearOutput(command - kAcClearOp0 + 1);
  }
  ReplyToController();  // every accepted ArtAddress is answered
}

void Node::HandleArtInput(std::span<const std::uint8_t> datagram) {
  EventScope scope(*this);
  if (datagram.size() < kArtInputMinLen) return;
  if (datagram[kArtInputNumPortsLo] == kNumPorts) {
    for (std::size_t p = 0; p < dmx::kPortCount; ++p) {
      state_.InputEnabled[p] = (datagram[kArtInputInput + p] & kArtInputDisable) == 0;
    }
  }
  display_.RefreshInputIndicators();
  ReplyIfAsked();
}

// --- Input forwarding and the tick ---------------------------------------------

void Node::OnInputChange() {
  EventScope scope(*this);
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    if (!frames_.PortInActive[i]) continue;
    if (frames_.PortInFrame[i] == port_in_sent_[i]) continue;
    SendInputFrame(static_cast<int>(i) + 1, frames_.PortInFrame[i]);
    // Recorded even when the input is disabled and nothing went out, so a
    // re-enabled port sends on its next change or refresh, not before.
    port_in_sent_[i] = frames_.PortInFrame[i];
  }
}

void Node::SendInputFrame(int p, const dmx::DmxFrame& data) {
  EventScope scope(*this);
  if (p < 1 || p > dmx::kPortCount) return;
  const auto i = static_cast<std::size_t>(p - 1);
  if (!frames_.PortInActive[i] || !state_.InputEnabled[i] || OnSacn(i)) return;
  const auto sub_uni =
      static_cast<std::uint8_t>(((state_.Subnet & 0x0F) << 4) | (state_.UniIn[i] & 0x0F));
  BuildArtDmx(state_.DmxSequence, static_cast<std::uint8_t>(i), state_.Net, sub_uni, data,
              dmx_buf_);
  ++state_.DmxSequence;  // one counter for all ports; 255 is followed by 0
  SendDatagram(state_.BroadcastIP, dmx_buf_);
}

std::array<bool, 2 * dmx::kPortCount> Node::CurrentPortFlags() const {
  std::array<bool, 2 * dmx::kPortCount> flags{};
  std::copy(frames_.PortOutActive.begin(), frames_.PortOutActive.end(), flags.begin());
  std::copy(frames_.PortInActive.begin(), frames_.PortInActive.end(),
            flags.begin() + dmx::kPortCount);
  return flags;
}

void Node::OnTick() {
  EventScope scope(*this);
  // The input of one port each tick, so a controller that missed a change
  // catches up; the copy last sent on change stays.
  const std::size_t q = timer_phase_ % kRefreshPhases;
  if (frames_.PortInActive[q] && state_.InputEnabled[q]) {
    SendInputFrame(static_cast<int>(q) + 1, frames_.PortInFrame[q]);
  }
  ++timer_phase_;
  // The lamp: locate blinks red on even phases (2 and 4), off on odd.
  switch (state_.Indicator) {
    case IndicatorMode::kMute:
      display_.SetLampColour(LampColour::kButtonFace);
      break;
    case IndicatorMode::kNormal:
      display_.SetLampColour(LampColour::kLime);
      break;
    case IndicatorMode::kLocate:
      display_.SetLampColour(timer_phase_ % 2 == 0 ? LampColour::kRed : LampColour::kButtonFace);
      break;
  }
  if (timer_phase_ == kRefreshPhases) timer_phase_ = 0;
  // A change of the ports' modes is told once per tick: several flag
  // changes between two ticks give one reply.
  if (const auto flags = CurrentPortFlags(); flags != port_active_seen_) {
    port_active_seen_ = flags;
    ReplyIfAsked();
  }
  // Silent merge sources age and drop out.
  merge_.MergeTimeoutTick();
}

}  // namespace veltrane::artnet
