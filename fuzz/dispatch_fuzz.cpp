// SPDX-License-Identifier: MIT
// A live node fed with datagrams, ticks, input changes and mode changes, with
// its invariants checked after every single event through the public API.
//
// Input layout (missing bytes read as 0):
//   0        port flags: PortOutActive ports 1-4 in bits 0-3, PortInActive in 4-7
//   1        bits 0-3 the sub-net box; bits 4-5 the network: primary,
//            secondary, custom, or no adapter at all; bits 6-7 not used
//   2..5     per port: output universe box in bits 0-3, input universe box in 4-7
//   6        MergeLtp ports 1-4 in bits 0-3
//   7..9     the adapter's MAC bytes 4-6 (the primary and secondary addresses)
//   10..13   custom address, first octet first
//   14       custom mask as a prefix length (value mod 33)
//   15       bit 0: the service's Art-Net 4 reply status, bit 1: its web page
// then events, each a kind byte K and its operands:
//   K & 7 = 0     raw datagram: length (2 bytes, high first), then its bytes
//   K & 7 = 1..4  ArtPoll, ArtDmx, ArtAddress, ArtInput: the ID and OpCode
//                 are filled in; length of the rest (2 bytes), then the rest
//   K & 7 = 5     1 to 16 ticks (next byte mod 16, plus 1), then one log
//                 line offered as ArtDiagData at the priority its bits 4-5
//                 choose (DpLow, DpMed, DpHigh, DpCritical)
//   K & 7 = 6     input notification: port mask, channel (2 bytes), value
//   K & 7 = 7     mode change: one byte laid out as byte 0
// For datagrams, bits 3-5 of K choose the sender (see Harness::Sender).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artnet/addressing.h"
#include "artnet/merge_engine.h"
#include "artnet/node.h"
#include "artnet/remote_config.h"
#include "artnet/wire.h"
#include "config/node_config.h"
#include "dmx/frames.h"
#include "dmx/universe.h"

namespace {

using veltrane::artnet::DropReason;
using veltrane::artnet::MergeState;
using veltrane::artnet::Node;
using veltrane::artnet::NodeState;
using veltrane::artnet::NullNodeDisplay;
using veltrane::artnet::OpCode;
using veltrane::dmx::DmxFrame;
using veltrane::dmx::kDmxChannels;
using veltrane::dmx::kPortCount;
using veltrane::dmx::PortFrames;
namespace wire = veltrane::artnet;

constexpr std::size_t kMaxDatagram = 1500;  // what the socket hands on at most
constexpr std::size_t kPorts = kPortCount;

[[noreturn]] void Fail(const char* what, int port = -1) {
  std::fprintf(stderr, "invariant broken: %s (port %d)\n", what, port + 1);
  std::abort();
}
#define CHECK(cond, ...)                                 \
  do {                                                   \
    if (!(cond)) Fail(#cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// Reads the input front to back; past its end every byte is 0.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool Done() const { return at_ >= in_.size(); }
  std::uint8_t Byte() { return at_ < in_.size() ? in_[at_++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t hi = Byte();
    return static_cast<std::uint16_t>((hi << 8) | Byte());
  }
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, in_.size() - std::min(at_, in_.size()));
    const auto out = in_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

struct SentDatagram {
  std::string destination;
  std::vector<std::uint8_t> bytes;
};

// Records what the node sends and whether everything queued was flushed.
class RecordingSender final : public veltrane::artnet::DatagramSender {
 public:
  void Queue(std::string_view destination, std::span<const std::uint8_t> bytes) override {
    CHECK(!bytes.empty() && bytes.size() <= kMaxDatagram);
    // Records are reused from one event to the next: no allocation per datagram.
    if (count_ == records_.size()) records_.emplace_back();
    records_[count_].destination.assign(destination);
    records_[count_].bytes.assign(bytes.begin(), bytes.end());
    ++count_;
    ++unflushed;
  }
  void Flush() override { unflushed = 0; }

  std::span<const SentDatagram> Sent() const { return {records_.data(), count_}; }
  void Clear() { count_ = 0; }

  int unflushed = 0;

 private:
  std::vector<SentDatagram> records_;
  std::size_t count_ = 0;
};

// The checks give the fuzzer no feedback of their own: only the node's code
// is worth exploring, and uninstrumented checks keep every run fast.
#define VELTRANE_NO_COVERAGE __attribute__((no_sanitize("coverage")))

// Channels from `from` (0-based) to the end are 0.
VELTRANE_NO_COVERAGE bool ZeroFrom(const DmxFrame& frame, std::size_t from) {
  static constexpr DmxFrame kZero{};
  return std::memcmp(frame.data() + from, kZero.data(), kDmxChannels - from) == 0;
}

std::uint16_t ReadU16Be(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

bool IsOp(const std::vector<std::uint8_t>& b, OpCode op) {
  const auto code = static_cast<std::uint16_t>(op);
  return b.size() >= wire::kHeaderLen &&
         std::equal(wire::kArtNetId.begin(), wire::kArtNetId.end(), b.begin()) &&
         b[wire::kOpCodeOffset] == (code & 0xFF) && b[wire::kOpCodeOffset + 1] == (code >> 8);
}

// What a dropped datagram must leave exactly as it was.
struct Snapshot {
  NodeState state;
  MergeState merge;
  std::array<DmxFrame, kPorts> out{};

  bool operator==(const Snapshot& o) const {
    const NodeState& a = state;
    const NodeState& b = o.state;
    return a.DmxSequence == b.DmxSequence && a.ReplyOnChange == b.ReplyOnChange &&
           a.ReplyBroadcast == b.ReplyBroadcast && a.DiagEnabled == b.DiagEnabled &&
           a.DiagUnicast == b.DiagUnicast && a.DiagPriority == b.DiagPriority &&
           a.Indicator == b.Indicator && a.NetworkProgrammed == b.NetworkProgrammed &&
           a.NodeIP == b.NodeIP && a.BroadcastIP == b.BroadcastIP &&
           a.LastPollerIP == b.LastPollerIP && a.NodeSubnetMask == b.NodeSubnetMask &&
           a.NodeMAC == b.NodeMAC && a.Subnet == b.Subnet && a.UniIn == b.UniIn &&
           a.UniOut == b.UniOut && a.InputEnabled == b.InputEnabled && a.MergeLtp == b.MergeLtp &&
           a.Merging == b.Merging && a.ShortName == b.ShortName && a.LongName == b.LongName &&
           a.ReportCode == b.ReportCode && a.ReportCounter == b.ReportCounter &&
           merge.MergeSourceA == o.merge.MergeSourceA &&
           merge.MergeSourceB == o.merge.MergeSourceB && merge.MergeFrameA == o.merge.MergeFrameA &&
           merge.MergeFrameB == o.merge.MergeFrameB && merge.MergeLenA == o.merge.MergeLenA &&
           merge.MergeLenB == o.merge.MergeLenB && merge.MergeAgeA == o.merge.MergeAgeA &&
           merge.MergeAgeB == o.merge.MergeAgeB && out == o.out;
  }
};

// Applies an ArtAddress's protocol choices and sACN priority to the
// configuration through its commands, as the runtime does, and remembers
// the priority asked for.
class ApplyingRemote final : public veltrane::artnet::RemoteConfig {
 public:
  explicit ApplyingRemote(veltrane::config::NodeConfig& config) : config_(config) {}
  void SelectProtocol(int port, veltrane::config::Protocol protocol) override {
    CHECK(veltrane::config::Apply(config_, veltrane::config::SetProtocol{port, protocol}).ok());
  }
  void SetAcnPriority(int priority) override {
    asked = priority;
    CHECK(veltrane::config::Apply(config_, veltrane::config::SetAcnPriority{priority}).ok());
  }
  void SetFailsafe(veltrane::config::Failsafe failsafe) override {
    CHECK(veltrane::config::Apply(config_, veltrane::config::SetFailsafe{failsafe}).ok());
  }
  void RecordFailsafeScene() override { ++scenes_recorded; }
  int asked = -1;
  int scenes_recorded = 0;

 private:
  veltrane::config::NodeConfig& config_;
};

class Harness {
 public:
  explicit Harness(Reader& in) : node_(core_, sender_, display_, local_, &remote_) {
    const std::uint8_t flags = in.Byte();
    const std::uint8_t net = in.Byte();
    std::array<std::uint8_t, kPorts> unis{};
    for (auto& u : unis) u = in.Byte();
    const std::uint8_t ltp = in.Byte();
    std::array<std::uint8_t, 3> mac{};
    for (auto& m : mac) m = in.Byte();
    std::array<std::uint8_t, 4> custom{};
    for (auto& c : custom) c = in.Byte();
    const int prefix = in.Byte() % 33;
    const std::uint8_t reply = in.Byte();
    node_.SetReplyOptions(
        {.art_net4_status = (reply & 1) != 0, .web_configuration = (reply & 2) != 0});

    // The start-up, as the runtime runs it.
    node_.ClearInputCopies();
    node_.ResetToDefaults();
    const int network = (net >> 4) & 3;
    if (network != 3) {  // 3: the computer has no adapter to list
      char text[18];
      std::snprintf(text, sizeof text, "00:0A:95:%02X:%02X:%02X", mac[0], mac[1], mac[2]);
      local_.adapter.mac = text;
      local_.network = static_cast<veltrane::config::Network>(network);
    }
    const std::uint32_t ip = std::uint32_t{custom[0]} << 24 | std::uint32_t{custom[1]} << 16 |
                             std::uint32_t{custom[2]} << 8 | custom[3];
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    local_.custom_ip = wire::FormatDottedQuad(ip);
    local_.custom_mask = wire::FormatDottedQuad(mask);
    wire::UseNetwork(local_, node_.state(), display_, node_);
    local_.subnet = net & 0x0F;
    for (std::size_t p = 0; p < kPorts; ++p) {
      local_.ports[p].output_universe = unis[p] & 0x0F;
      local_.ports[p].input_universe = unis[p] >> 4;
    }
    wire::UseLocalAddressing(local_, node_.state(), display_, node_);
    SetFlags(flags);
    for (std::size_t p = 0; p < kPorts; ++p) node_.state().MergeLtp[p] = (ltp >> p & 1) != 0;
    node_.ReplyToController();
    report_counter_ = node_.state().ReportCounter;
    sender_.Clear();
    Senders();
  }

  void Run(Reader& in) {
    while (!in.Done()) {
      const std::uint8_t kind = in.Byte();
      switch (kind & 7) {
        case 0:
          Datagram(kind, {}, in);
          break;
        case 1:
          Datagram(kind, Header(OpCode::kPoll), in);
          break;
        case 2:
          Datagram(kind, Header(OpCode::kDmx), in);
          break;
        case 3:
          Datagram(kind, Header(OpCode::kAddress), in);
          break;
        case 4:
          Datagram(kind, Header(OpCode::kInput), in);
          break;
        case 5: {
          const std::uint8_t b = in.Byte();
          for (int n = b % 16 + 1; n > 0; --n) Tick();
          Diagnostic(b >> 4 & 3);
          break;
        }
        case 6:
          InputChange(in);
          break;
        case 7:
          SetFlags(in.Byte());
          Check();
          break;
      }
    }
  }

 private:
  static std::span<const std::uint8_t> Header(OpCode op) {
    const auto make = [](OpCode code) {
      std::array<std::uint8_t, wire::kHeaderLen> h{};
      std::copy(wire::kArtNetId.begin(), wire::kArtNetId.end(), h.begin());
      h[wire::kOpCodeOffset] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(code) & 0xFF);
      h[wire::kOpCodeOffset + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(code) >> 8);
      return h;
    };
    static const std::array<std::array<std::uint8_t, wire::kHeaderLen>, 4> kHeaders = {
        make(OpCode::kPoll), make(OpCode::kDmx), make(OpCode::kAddress), make(OpCode::kInput)};
    switch (op) {
      case OpCode::kPoll:
        return kHeaders[0];
      case OpCode::kDmx:
        return kHeaders[1];
      case OpCode::kAddress:
        return kHeaders[2];
      default:
        return kHeaders[3];
    }
  }

  void SetFlags(std::uint8_t flags) {
    for (std::size_t p = 0; p < kPorts; ++p) {
      frames_.PortOutActive[p] = (flags >> p & 1) != 0;
      frames_.PortInActive[p] = (flags >> (p + 4) & 1) != 0;
    }
  }

  // The senders a datagram can come from: the node itself, three hosts on
  // its network (two merge sources and a third), its broadcast address, a
  // host just off its network, loopback and 0.0.0.0.
  void Senders() {
    const auto ip = wire::ParseDottedQuad(node_.state().NodeIP).value_or(0x02000001);
    const auto mask = wire::ParseDottedQuad(node_.state().NodeSubnetMask).value_or(0xFF000000);
    const std::uint32_t net = ip & mask;
    senders_ = {ip,          net | (1 & ~mask), net | (2 & ~mask),          net | (3 & ~mask),
                net | ~mask, net ^ 0x01000000,  0x7F000001 /* 127.0.0.1 */, 0};
  }

  void Take(Snapshot& into) const {
    into.state = node_.state();
    into.merge = node_.merge().merge_state();
    into.out = frames_.PortOutFrame;
  }

  void Datagram(std::uint8_t kind, std::span<const std::uint8_t> header, Reader& in) {
    const std::size_t len = std::min<std::size_t>(in.U16(), kMaxDatagram - header.size());
    const auto rest = in.Take(len);
    datagram_.assign(header.begin(), header.end());
    datagram_.insert(datagram_.end(), rest.begin(), rest.end());
    const std::uint32_t sender = senders_[(kind >> 3) & 7];

    Snapshot& before = before_;
    Take(before);
    std::array<std::uint64_t, wire::kDropReasonCount> drops{};
    for (std::size_t r = 0; r < drops.size(); ++r)
      drops[r] = node_.DropCount(static_cast<DropReason>(r));

    const int priority_before = local_.acn_priority;
    remote_.asked = -1;
    const DropReason reason = node_.DispatchPacket(sender, datagram_);

    for (std::size_t r = 0; r < drops.size(); ++r) {
      CHECK(node_.DropCount(static_cast<DropReason>(r)) ==
            drops[r] + (r == static_cast<std::size_t>(reason) && r != 0));
    }
    // The gates in their order.
    const auto ip = wire::ParseDottedQuad(before.state.NodeIP);
    const auto mask = wire::ParseDottedQuad(before.state.NodeSubnetMask);
    if (!ip || !mask) {
      CHECK(reason == DropReason::kNoAddress);
    } else if ((sender & *mask) != (*ip & *mask)) {
      CHECK(reason == DropReason::kForeignNetwork);
    } else if (const DropReason gate = wire::TestHeader(datagram_, nullptr);
               gate != DropReason::kNone) {
      CHECK(reason == gate);
    } else if (IsOp(datagram_, OpCode::kDmx) && datagram_.size() >= wire::kArtDmxMinLen &&
               datagram_[wire::kArtDmxNet] != before.state.Net) {
      // Another Net's universe: not this node's, whatever its sub-net.
      CHECK(reason == DropReason::kOtherNet);
    } else {
      CHECK(reason == DropReason::kNone);
    }
    if (reason != DropReason::kNone) {
      Take(after_);
      CHECK(after_ == before);
      CHECK(sender_.Sent().empty());
    }
    // Only an ArtPoll changes where replies and diagnostics go.
    const NodeState& s = node_.state();
    if (s.LastPollerIP != before.state.LastPollerIP ||
        s.ReplyOnChange != before.state.ReplyOnChange ||
        s.ReplyBroadcast != before.state.ReplyBroadcast ||
        s.DiagEnabled != before.state.DiagEnabled || s.DiagUnicast != before.state.DiagUnicast ||
        s.DiagPriority != before.state.DiagPriority) {
      CHECK(reason == DropReason::kNone && IsOp(datagram_, OpCode::kPoll));
      CHECK(wire::ParseDottedQuad(s.LastPollerIP) == sender);
    }
    if (reason == DropReason::kNone && IsOp(datagram_, OpCode::kPoll) &&
        datagram_.size() >= wire::kArtPollMinLen) {
      // A targeted poll is answered exactly when one of the node's
      // Port-Addresses lies in its range; any other poll always is.
      const std::uint8_t flags = datagram_[wire::kArtPollTalkToMe];
      bool answered = true;
      if ((flags & wire::kTalkToMeTargeted) != 0 && datagram_.size() >= wire::kArtPollTargetedLen) {
        const std::uint16_t top = ReadU16Be(datagram_, wire::kArtPollTargetTop);
        const std::uint16_t bottom = ReadU16Be(datagram_, wire::kArtPollTargetBottom);
        answered = false;
        for (std::size_t p = 0; p < kPorts; ++p) {
          for (const std::uint8_t u : {before.state.UniOut[p], before.state.UniIn[p]}) {
            const int address = (before.state.Net << 8) | (before.state.Subnet << 4) | u;
            answered = answered || (address >= bottom && address <= top);
          }
        }
      }
      if (!answered) {
        Take(after_);
        CHECK(after_ == before);
      } else {
        CHECK(s.DiagEnabled == ((flags & wire::kTalkToMeDiagnostics) != 0));
        CHECK(s.DiagPriority == datagram_[wire::kArtPollDiagPriority]);
      }
      // A reply needs an address to go to; then there is exactly one.
      std::size_t replies = 0;
      for (const SentDatagram& d : sender_.Sent()) replies += IsOp(d.bytes, OpCode::kPollReply);
      if (!answered) CHECK(replies == 0);
    }
    // The sACN priority moves only by an ArtAddress's 1..200, to that value.
    if (local_.acn_priority != priority_before || remote_.asked >= 0) {
      CHECK(reason == DropReason::kNone && IsOp(datagram_, OpCode::kAddress));
      CHECK(datagram_.size() >= wire::kArtAddressMinLen);
      const std::uint8_t byte = datagram_[wire::kArtAddressAcnPriority];
      CHECK(byte >= 1 && byte <= 200);
      CHECK(remote_.asked == byte && local_.acn_priority == byte);
    }
    // Receiving never sends DMX.
    CHECK(s.DmxSequence == before.state.DmxSequence);
    Check(&before);
  }

  void Tick() {
    Take(before_);
    node_.OnTick();
    Check(&before_);
  }

  // A line of the operator's log: it leaves only when the last poll asked
  // for it (CheckSent looks at what left).
  void Diagnostic(int which) {
    static constexpr std::array<std::uint8_t, 4> kPriorities = {wire::kDpLow, wire::kDpMed,
                                                                wire::kDpHigh, wire::kDpCritical};
    Take(before_);
    const std::uint8_t priority = kPriorities[static_cast<std::size_t>(which)];
    diag_priority_ = priority;
    node_.SendDiagnostic(priority, "port 1: device \x01gone\xff");
    Check(&before_);
    diag_priority_ = 0;
  }

  void InputChange(Reader& in) {
    const std::uint8_t ports = in.Byte();
    const std::size_t channel = in.U16() % kDmxChannels;
    const std::uint8_t value = in.Byte();
    for (std::size_t p = 0; p < kPorts; ++p) {
      if ((ports >> p & 1) != 0) frames_.PortInFrame[p][channel] = value;
    }
    Take(before_);
    node_.OnInputChange();
    for (std::size_t p = 0; p < kPorts; ++p) {
      if (frames_.PortInActive[p]) CHECK(node_.PortInSent()[p] == frames_.PortInFrame[p], int(p));
    }
    Check(&before_);
  }

  // After every event.
  VELTRANE_NO_COVERAGE void Check(const Snapshot* before = nullptr) {
    const NodeState& s = node_.state();
    const MergeState& m = node_.merge().merge_state();
    CHECK(sender_.unflushed == 0);

    for (std::size_t p = 0; p < kPorts; ++p) {
      const int port = static_cast<int>(p);
      const bool a = m.MergeSourceA[p] != 0;
      const bool b = m.MergeSourceB[p] != 0;
      CHECK(s.Merging[p] == (a && b), port);
      CHECK(!a || m.MergeSourceA[p] != m.MergeSourceB[p], port);
      CHECK(m.MergeLenA[p] <= kDmxChannels && m.MergeLenB[p] <= kDmxChannels, port);
      CHECK(m.MergeAgeA[p] <= veltrane::artnet::kMergeAgeLimit, port);
      CHECK(m.MergeAgeB[p] <= veltrane::artnet::kMergeAgeLimit, port);
      // Channels beyond a slot's length stay 0: the whole-frame merges rely on it.
      CHECK(ZeroFrom(m.MergeFrameA[p], m.MergeLenA[p]), port);
      CHECK(ZeroFrom(m.MergeFrameB[p], m.MergeLenB[p]), port);
      CHECK(s.UniIn[p] <= 15 && s.UniOut[p] <= 15, port);
      // A port whose mode has no PC output keeps its output frame.
      if (before != nullptr && !frames_.PortOutActive[p]) {
        CHECK(frames_.PortOutFrame[p] == before->out[p], port);
      }
    }
    CHECK(s.Subnet <= 15 && s.Net <= 127);
    // A programmed Net counts as the node's own addressing being overridden.
    bool differs = s.Subnet != local_.subnet || s.Net != local_.net;
    for (std::size_t p = 0; p < kPorts; ++p) {
      differs = differs || s.UniIn[p] != local_.ports[p].input_universe ||
                s.UniOut[p] != local_.ports[p].output_universe;
    }
    CHECK(s.NetworkProgrammed == differs);
    CHECK(s.ReportCode == 1);

    CheckSent(before);
    sender_.Clear();
  }

  // Every reply is counted, every ArtDmx numbered; the last reply of an event
  // describes the node as the event left it.
  VELTRANE_NO_COVERAGE void CheckSent(const Snapshot* before) {
    const NodeState& s = node_.state();
    std::uint8_t sequence = before != nullptr ? before->state.DmxSequence : s.DmxSequence;
    const SentDatagram* last_reply = nullptr;
    for (const SentDatagram& d : sender_.Sent()) {
      if (IsOp(d.bytes, OpCode::kDiagData)) {
        // Only a line offered, when the last poll asked for its priority.
        CHECK(diag_priority_ != 0 && s.DiagEnabled && diag_priority_ >= s.DiagPriority);
        CHECK(d.destination == (s.DiagUnicast ? s.LastPollerIP : s.BroadcastIP));
        CHECK(d.bytes.size() > wire::kArtDiagData &&
              d.bytes.size() <= wire::kArtDiagData + wire::kArtDiagMaxData);
        CHECK(d.bytes[wire::kArtDiagPriority] == diag_priority_);
        CHECK(ReadU16Be(d.bytes, wire::kArtDiagLengthHi) == d.bytes.size() - wire::kArtDiagData);
        CHECK(d.bytes.back() == 0);
        for (std::size_t k = wire::kArtDiagData; k + 1 < d.bytes.size(); ++k) {
          CHECK(d.bytes[k] >= 0x20 && d.bytes[k] < 0x7F);
        }
        continue;
      }
      if (IsOp(d.bytes, OpCode::kPollReply)) {
        CHECK(d.bytes.size() == wire::kArtPollReplyLen);
        CHECK(ReadU16Be(d.bytes, wire::kPollReplyReportCounter) == report_counter_);
        ++report_counter_;
        CHECK(d.destination == (s.ReplyBroadcast ? s.BroadcastIP : s.LastPollerIP));
        last_reply = &d;
      } else {
        CHECK(IsOp(d.bytes, OpCode::kDmx) && d.bytes.size() == wire::kArtDmxSentLen);
        CHECK(d.destination == s.BroadcastIP);
        CHECK(d.bytes[wire::kArtDmxSequence] == sequence);
        ++sequence;
        const std::size_t p = d.bytes[wire::kArtDmxPhysical];
        CHECK(p < kPorts);
        CHECK(frames_.PortInActive[p] && s.InputEnabled[p], int(p));
        CHECK(d.bytes[wire::kArtDmxSubUni] == ((s.Subnet << 4) | s.UniIn[p]), int(p));
        CHECK(ReadU16Be(d.bytes, wire::kArtDmxLengthHi) == kDmxChannels, int(p));
        CHECK(std::equal(frames_.PortInFrame[p].ch.begin(), frames_.PortInFrame[p].ch.end(),
                         d.bytes.begin() + wire::kArtDmxData),
              int(p));
      }
    }
    // A reply is built only when one is sent.
    CHECK(s.ReportCounter == report_counter_);
    CHECK(s.DmxSequence == sequence);
    if (last_reply == nullptr) return;
    const std::vector<std::uint8_t>& r = last_reply->bytes;
    CHECK(r[wire::kPollReplySubSwitch] == s.Subnet);
    CHECK(
        std::equal(s.ShortName.begin(), s.ShortName.end(), r.begin() + wire::kPollReplyShortName));
    CHECK(std::equal(s.LongName.begin(), s.LongName.end(), r.begin() + wire::kPollReplyLongName));
    for (std::size_t p = 0; p < kPorts; ++p) {
      const int port = static_cast<int>(p);
      CHECK(r[wire::kPollReplySwIn + p] == s.UniIn[p], port);
      CHECK(r[wire::kPollReplySwOut + p] == s.UniOut[p], port);
      CHECK(((r[wire::kPollReplyGoodOutput + p] & wire::kGoodOutputMerging) != 0) == s.Merging[p],
            port);
      CHECK(((r[wire::kPollReplyGoodOutput + p] & wire::kGoodOutputLtp) != 0) == s.MergeLtp[p],
            port);
      CHECK(((r[wire::kPollReplyGoodInput + p] & wire::kGoodInputDisabled) != 0) ==
                !s.InputEnabled[p],
            port);
    }
    const std::uint8_t status1 = r[wire::kPollReplyStatus1];
    CHECK(((status1 & wire::kStatus1NetworkProgrammed) != 0) == s.NetworkProgrammed);
    // The window programs' reply keeps zeros beyond the MAC and in the
    // AcnPriority byte; the service's reports its status.
    const wire::ReplyOptions& o = node_.reply_options();
    // Every program shows the failsafe a console chose in Status3 bits 7-6
    // (hold, the default, is 00).
    const auto failsafe = static_cast<std::uint8_t>(static_cast<unsigned>(local_.failsafe)
                                                    << wire::kStatus3FailsafeShift);
    if (!o.art_net4_status) {
      CHECK(r[wire::kPollReplyAcnPriority] == 0);
      CHECK(r[wire::kPollReplyStatus3] == failsafe);
      for (std::size_t i = wire::kPollReplyBindIp; i < r.size(); ++i) {
        if (i != wire::kPollReplyStatus3) CHECK(r[i] == 0, static_cast<int>(i));
      }
    } else {
      CHECK(r[wire::kPollReplyAcnPriority] == local_.acn_priority);
      CHECK(r[wire::kPollReplyStatus2] == (0x18 | (o.web_configuration ? 1 : 0)));
      CHECK(r[wire::kPollReplyStatus3] == (0x20 | failsafe));
      for (std::size_t p = 0; p < kPorts; ++p) {
        const bool sacn = local_.ports[p].protocol == veltrane::config::Protocol::kSacn;
        CHECK(((r[wire::kPollReplyGoodInput + p] & wire::kGoodInputSacn) != 0) == sacn, int(p));
        CHECK(r[wire::kPollReplyGoodOutputB + p] == 0xC0, int(p));
      }
    }
  }

  PortFrames frames_;
  veltrane::dmx::Core core_{frames_};
  RecordingSender sender_;
  NullNodeDisplay display_;
  veltrane::config::NodeConfig local_;
  ApplyingRemote remote_{local_};
  Node node_;
  std::uint8_t diag_priority_ = 0;  // of the line being offered; 0: none
  std::array<std::uint32_t, 8> senders_{};
  std::vector<std::uint8_t> datagram_;
  std::uint16_t report_counter_ = 0;
  Snapshot before_;
  Snapshot after_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One node per input, built in place in static storage: a fresh node
  // without the cost of poisoning a large stack frame or heap block each run.
  alignas(Harness) static unsigned char storage[sizeof(Harness)];
  Reader in({data, size});
  auto* harness = new (storage) Harness(in);
  harness->Run(in);
  harness->~Harness();
  return 0;
}
