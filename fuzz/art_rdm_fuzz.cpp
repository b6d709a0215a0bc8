// SPDX-License-Identifier: MIT
// RDM over Art-Net: a live Node with its RDM part, fed ArtTodRequest,
// ArtTodControl and ArtRdm datagrams, the lines' answers (responses of any
// bytes, silences, discovery results) and clock steps, with its invariants
// checked after every event.
//
// Input layout (missing bytes read as 0):
//   0   bits 0-3: RDM on for ports 1-4; bits 4-7: the ports' lines carry RDM
//   1   the sub-net (low nibble); 2..5 the ports' output universes (low nibble)
// then events, each a kind byte K and its operands:
//   K & 7 = 0  ArtTodRequest: length of the rest (1 byte), the rest after the OpCode
//   K & 7 = 1  ArtTodControl: the same
//   K & 7 = 2  ArtRdm: Net, Address, then an RDM message: length (1 byte)
//              and bytes from the sub-START Code; with K bit 3 its length
//              byte, PDL and checksum are made right, with bit 4 its class
//              is K's bits 5-7 as 0x10, 0x20, 0x30, 0x21...
//   K & 7 = 3  raw datagram after the ID: length (2 bytes), bytes
//   K & 7 = 4  a line answers: port (low 2 bits), length (2 bytes), bytes;
//              with K bit 3 the bytes become a whole GET_RESPONSE frame
//   K & 7 = 5  a line stays silent: port
//   K & 7 = 6  a discovery ends: port, count (mod 64), 6 bytes per UID
//   K & 7 = 7  the clock steps by the next byte times 20 ms, then RunDue
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "artnet/adapters.h"
#include "artnet/addressing.h"
#include "artnet/node.h"
#include "artnet/rdm_node.h"
#include "artnet/rdm_wire.h"
#include "artnet/start_up.h"
#include "config/node_config.h"
#include "dmx/core.h"
#include "rdm/wire.h"

namespace {

namespace an = veltrane::artnet;
namespace rdm = veltrane::rdm;
using veltrane::dmx::kPortCount;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
#define CHECK(cond)           \
  do {                        \
    if (!(cond)) Fail(#cond); \
  } while (0)

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool Done() const { return at_ >= in_.size(); }
  std::uint8_t Byte() { return at_ < in_.size() ? in_[at_++] : 0; }
  std::vector<std::uint8_t> Take(std::size_t n) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n && !Done(); ++i) out.push_back(Byte());
    return out;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

struct Sent {
  std::vector<std::uint8_t> bytes;
};

class Sender final : public an::DatagramSender {
 public:
  void Queue(std::string_view, std::span<const std::uint8_t> bytes) override {
    queued.push_back({{bytes.begin(), bytes.end()}});
  }
  void Flush() override { flushed = queued.size(); }
  std::vector<Sent> queued;
  std::size_t flushed = 0;
};

class Lines final : public an::RdmLines {
 public:
  bool Available(int port) const override { return carries[Index(port)]; }
  bool SendRequest(int port, std::span<const std::uint8_t> frame) override {
    // Only a whole GET or SET ever reaches a line, and never for a port
    // with RDM off.
    const rdm::ParsedFrame parsed = rdm::ParseFrame(frame);
    CHECK(parsed.error == rdm::FrameError::kNone);
    CHECK(parsed.message.command_class == rdm::CommandClass::kGet ||
          parsed.message.command_class == rdm::CommandClass::kSet);
    CHECK(node != nullptr && node->RdmEnabled(Index(port)));
    ++requests;
    return carries[Index(port)];
  }
  bool StartDiscovery(int port, bool) override {
    CHECK(node != nullptr && node->RdmEnabled(Index(port)));
    return carries[Index(port)];
  }
  static std::size_t Index(int port) {
    CHECK(port >= 1 && port <= static_cast<int>(kPortCount));
    return static_cast<std::size_t>(port - 1);
  }
  std::array<bool, kPortCount> carries{};
  const an::RdmNode* node = nullptr;
  std::uint64_t requests = 0;
};

class Clock final : public an::RdmClock {
 public:
  an::RdmTimePoint Now() const override { return now; }
  an::RdmTimePoint now{std::chrono::seconds(100)};
};

std::vector<std::uint8_t> Header(an::RdmOpCode op) {
  std::vector<std::uint8_t> d(an::kArtNetId.begin(), an::kArtNetId.end());
  d.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(op) & 0xFF));
  d.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(op) >> 8));
  d.push_back(0);
  d.push_back(14);
  return d;
}

// Every datagram the RDM part sends is a whole ArtTodData or ArtRdm.
void CheckSent(const Sent& s, const an::RdmNode& node) {
  const auto& b = s.bytes;
  CHECK(b.size() >= an::kHeaderLen);
  const std::uint16_t op = an::ReadU16Le(b, an::kOpCodeOffset);
  if (op == static_cast<std::uint16_t>(an::RdmOpCode::kTodData)) {
    CHECK(b.size() >= an::kTodDataTod);
    const std::size_t count = b[an::kTodDataUidCount];
    CHECK(count <= an::kTodMaxUidsPerPacket);
    CHECK(b.size() == an::kTodDataTod + count * rdm::kUidSize);
    const int port = b[an::kTodDataPort];
    CHECK(port >= 1 && port <= static_cast<int>(kPortCount));
    const std::size_t total = an::ReadU16Be(b, an::kTodDataUidTotal);
    CHECK(total == node.Tod(port).size());
    const std::size_t first = b[an::kTodDataBlockCount] * an::kTodMaxUidsPerPacket;
    CHECK(count == std::min(an::kTodMaxUidsPerPacket, total - std::min(first, total)));
    return;
  }
  CHECK(op == static_cast<std::uint16_t>(an::RdmOpCode::kRdm));
  std::vector<std::uint8_t> frame = {rdm::kStartCode};
  frame.insert(frame.end(), b.begin() + an::kArtRdmPacket, b.end());
  const rdm::ParsedFrame parsed = rdm::ParseFrame(frame);
  CHECK(parsed.error == rdm::FrameError::kNone);
  CHECK(rdm::IsResponse(parsed.message.command_class));
}

// Datagrams refused at the gate (not those a full queue or a missing line
// turned away after others were taken).
std::uint64_t Refused(const an::RdmNode& node) {
  std::uint64_t n = 0;
  for (auto r = static_cast<std::size_t>(an::RdmDropReason::kTooShort);
       r <= static_cast<std::size_t>(an::RdmDropReason::kNotRequest); ++r) {
    n += node.DropCount(static_cast<an::RdmDropReason>(r));
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in({data, size});
  veltrane::dmx::PortFrames frames;
  veltrane::dmx::Core core(frames);
  Sender sender;
  an::NullNodeDisplay display;
  veltrane::config::NodeConfig config;
  an::Node node(core, sender, display, config);
  Lines lines;
  Clock clock;
  an::RdmNode rdm_node(node.state(), sender, lines, clock);
  lines.node = &rdm_node;
  node.SetRdmHandler(&rdm_node);

  const std::uint8_t flags = in.Byte();
  config.subnet = in.Byte() & 0x0F;
  for (std::size_t p = 0; p < kPortCount; ++p) {
    config.ports[p].output_universe = in.Byte() & 0x0F;
    lines.carries[p] = (flags >> (4 + p) & 1) != 0;
  }
  an::FixedAdapterLister adapters("00:0A:95:9D:68:16\n");
  an::StartNode(node, config, an::ListAdapters(adapters), display);
  an::UseLocalAddressing(config, node.state(), display, node);
  for (int p = 1; p <= static_cast<int>(kPortCount); ++p) {
    rdm_node.SetRdmEnabled(p, (flags >> (p - 1) & 1) != 0);
  }
  constexpr std::uint32_t kController = 0x02000009;  // 2.0.0.9, on the node's network

  std::size_t checked = sender.queued.size();
  while (!in.Done()) {
    const std::uint8_t k = in.Byte();
    const std::uint64_t refused_before = Refused(rdm_node);
    const std::uint64_t requests_before = lines.requests;
    bool datagram = false;
    switch (k & 7) {
      case 0:
      case 1: {
        auto d = Header((k & 7) == 0 ? an::RdmOpCode::kTodRequest : an::RdmOpCode::kTodControl);
        const auto rest = in.Take(in.Byte());
        d.insert(d.end(), rest.begin(), rest.end());
        node.DispatchPacket(kController, d);
        datagram = true;
        break;
      }
      case 2: {
        auto d = Header(an::RdmOpCode::kRdm);
        d.resize(an::kArtRdmPacket, 0);
        d[an::kArtRdmRdmVer] = an::kRdmVer;
        d[an::kArtRdmNet] = in.Byte();
        d[an::kArtRdmAddress] = in.Byte();
        auto message = in.Take(in.Byte());
        if ((k & 0x08) != 0) {
          // Made whole: the fuzzer reaches past the checksum.
          message.resize(
              std::clamp<std::size_t>(message.size(), rdm::kMinFrame - 1, rdm::kMaxFrame - 1));
          message[0] = rdm::kSubStartCode;
          message[1] = static_cast<std::uint8_t>(message.size() - 1);
          message[rdm::kPdlAt - 1] = static_cast<std::uint8_t>(message.size() + 1 - rdm::kMinFrame);
          if ((k & 0x10) != 0) {
            static constexpr std::uint8_t kClasses[] = {0x10, 0x20, 0x30, 0x21,
                                                        0x31, 0x11, 0x00, 0xFF};
            message[rdm::kCommandClassAt - 1] = kClasses[k >> 5];
          }
          std::vector<std::uint8_t> frame = {rdm::kStartCode};
          frame.insert(frame.end(), message.begin(), message.end() - 2);
          const std::uint16_t sum = rdm::Checksum(frame);
          message[message.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
          message[message.size() - 1] = static_cast<std::uint8_t>(sum & 0xFF);
        }
        d.insert(d.end(), message.begin(), message.end());
        node.DispatchPacket(kController, d);
        datagram = true;
        break;
      }
      case 3: {
        std::vector<std::uint8_t> d(an::kArtNetId.begin(), an::kArtNetId.end());
        const std::size_t n = (std::size_t{in.Byte()} << 8 | in.Byte()) % 1500;
        const auto rest = in.Take(n);
        d.insert(d.end(), rest.begin(), rest.end());
        node.DispatchPacket(kController, d);
        break;
      }
      case 4: {
        const int port = (in.Byte() & 3) + 1;
        const std::size_t n = (std::size_t{in.Byte()} << 8 | in.Byte()) % 600;
        auto bytes = in.Take(n);
        if ((k & 0x08) != 0) {
          bytes.resize(std::clamp<std::size_t>(bytes.size(), rdm::kMinFrame, rdm::kMaxFrame));
          bytes[0] = rdm::kStartCode;
          bytes[1] = rdm::kSubStartCode;
          bytes[2] = static_cast<std::uint8_t>(bytes.size() - 2);
          bytes[rdm::kPdlAt] = static_cast<std::uint8_t>(bytes.size() - rdm::kMinFrame);
          bytes[rdm::kCommandClassAt] = 0x21;
          const std::uint16_t sum = rdm::Checksum({bytes.data(), bytes.size() - 2});
          bytes[bytes.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
          bytes[bytes.size() - 1] = static_cast<std::uint8_t>(sum & 0xFF);
        }
        rdm_node.OnLineResponse(port, bytes);
        break;
      }
      case 5:
        rdm_node.OnLineNoResponse((in.Byte() & 3) + 1);
        break;
      case 6: {
        const int port = (in.Byte() & 3) + 1;
        const std::size_t count = in.Byte() % 64;
        std::vector<rdm::Uid> uids;
        for (std::size_t u = 0; u < count; ++u) {
          const auto b = in.Take(rdm::kUidSize);
          std::array<std::uint8_t, rdm::kUidSize> bytes{};
          std::copy(b.begin(), b.end(), bytes.begin());
          uids.push_back(rdm::UidFromBytes(bytes));
        }
        rdm_node.OnDiscoveryDone(port, uids);
        break;
      }
      case 7:
        clock.now += std::chrono::milliseconds(20 * in.Byte());
        rdm_node.RunDue();
        break;
    }
    // A datagram that was dropped put nothing on a line.
    if (datagram && Refused(rdm_node) > refused_before) CHECK(lines.requests == requests_before);
    // Tables sorted and free of repeats; everything sent whole and flushed.
    for (int p = 1; p <= static_cast<int>(kPortCount); ++p) {
      const auto& tod = rdm_node.Tod(p);
      CHECK(std::adjacent_find(tod.begin(), tod.end(), [](const rdm::Uid& a, const rdm::Uid& b) {
              return !(a < b);
            }) == tod.end());
    }
    for (; checked < sender.queued.size(); ++checked) {
      const auto& b = sender.queued[checked].bytes;
      if (b.size() >= an::kHeaderLen && an::IsRdmOpCode(an::ReadU16Le(b, an::kOpCodeOffset))) {
        CheckSent(sender.queued[checked], rdm_node);
      }
    }
    CHECK(sender.flushed == sender.queued.size());
  }
  return 0;
}
