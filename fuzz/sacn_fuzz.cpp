// SPDX-License-Identifier: MIT
// The sACN parser and Receiver over the DMX core's merge points, driven by datagrams of eight
// sources on a stepped clock, and checked after every event against a plain model of the Receiver's
// rules: per port, the sources held (limit, sequence window, Stream_Terminated, 2.5 s time-outs,
// per-channel priorities and their own 2.5 s) and the output per channel: among the live sources
// that carry the channel and drive it, the highest priority decides and the highest value among
// those wins; no source carrying any channel leaves the output as it was. Datagrams the fuzzer
// builds must parse back to what was built; whatever else parses must be what the layers' lengths
// say.
//
// Input layout (missing bytes read as 0):
//   0        bits 0-2 the source limit - 1; bit 3 port 4's gate shut;
//            ports 1-4 listen to universes 1, 1, 2, 3 at the start
// then events, each a kind byte K and its operands:
//   K & 7 = 0..3  a data packet from source K >> 5: a priority byte P
//                 (below 0xF0: 0, 100, 150 or 200 by P & 3; else 200 +
//                 (P & 15), refused above 200), a sequence byte S (below
//                 0xC0: the source's next; else the next minus S & 63), an
//                 options byte O (0 unless O >= 0xE0: then its bits 5-7 as
//                 Preview, Stream_Terminated, Force_Synchronization), a
//                 start code byte C (0 below 0xC0, 0xDD below 0xF8, else C),
//                 a universe byte (1, 2, 3 or 4 by its low bits; 0 or 64000
//                 when its bit 7 is set), a length (2 bytes, high first, mod
//                 516, of which 512 are sent), a fill byte, then the
//                 length's bytes with the fill standing in for missing ones;
//                 K bits 3-4 = 3: then a byte at an offset (2 bytes) is
//                 replaced by the next byte
//   K & 7 = 4     the clock steps by the next byte x 10 ms, then Expire
//   K & 7 = 5     a raw datagram: a length byte (x 6, so up to 1530), then
//                 its bytes
//   K & 7 = 6     port (K >> 3 & 3) + 1 listens to universe (next byte & 3),
//                 0 meaning none
//   K & 7 = 7     Expire at the present time
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "dmx/core.h"
#include "dmx/frames.h"
#include "sacn/receiver.h"
#include "sacn/wire.h"

namespace {

using std::chrono::milliseconds;
using veltrane::dmx::DmxFrame;
using veltrane::dmx::kDmxChannels;
using veltrane::dmx::kPortCount;
using veltrane::dmx::PortFrames;
using veltrane::sacn::BuildDataPacket;
using veltrane::sacn::Cid;
using veltrane::sacn::DataPacket;
using veltrane::sacn::DataPacketBytes;
using veltrane::sacn::DropReason;
using veltrane::sacn::GoneReason;
using veltrane::sacn::kCid;
using veltrane::sacn::kDiscoveryList;
using veltrane::sacn::kSlots;
using veltrane::sacn::kSyncPacketLen;
using veltrane::sacn::Packet;
using veltrane::sacn::PacketKind;
using veltrane::sacn::ParseDatagram;
using veltrane::sacn::Receiver;
using veltrane::sacn::ReceiverObserver;
using veltrane::sacn::ReceiverSettings;
using veltrane::sacn::SourceInfo;
using veltrane::sacn::TimePoint;

constexpr std::size_t kSources = 8;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "sacn differs from the model: %s\n", what);
  std::abort();
}
#define CHECK(cond)           \
  do {                        \
    if (!(cond)) Fail(#cond); \
  } while (0)

// The checks and the model give the fuzzer no feedback of their own.
#define VELTRANE_NO_COVERAGE __attribute__((no_sanitize("coverage")))

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool Done() const { return at_ >= in_.size(); }
  std::uint8_t Byte() { return at_ < in_.size() ? in_[at_++] : 0; }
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

Cid CidOf(std::size_t source) {
  Cid c{};
  c.fill(0x5A);
  c[15] = static_cast<std::uint8_t>(source);
  return c;
}

struct Counts {
  std::array<int, kPortCount> appeared{};
  std::array<int, kPortCount> gone{};
  std::array<int, kPortCount> refused{};
  bool operator==(const Counts&) const = default;
};

class Recorder final : public ReceiverObserver {
 public:
  void SourceAppeared(const SourceInfo& s) override { ++counts.appeared[Index(s.port)]; }
  void SourceGone(const SourceInfo& s, GoneReason) override { ++counts.gone[Index(s.port)]; }
  void SourceLimitReached(const SourceInfo& s) override { ++counts.refused[Index(s.port)]; }
  void OutputChanged(int port) override { changed[Index(port)] = true; }
  static std::size_t Index(int port) {
    CHECK(port >= 1 && port <= kPortCount);
    return static_cast<std::size_t>(port - 1);
  }
  Counts counts;
  std::array<bool, kPortCount> changed{};
};

// The Receiver's rules, written plainly: a list of sources per port, the
// output channel by channel.
class Model {
 public:
  struct Source {
    bool live = false;
    Cid cid{};
    std::uint8_t priority = 0;
    std::uint8_t last_sequence = 0;
    std::size_t length = 0;
    DmxFrame levels{};
    bool per_channel = false;
    DmxFrame channel_priority{};
    TimePoint last{};
    TimePoint last_per_channel{};
  };
  struct Port {
    std::uint16_t universe = 0;
    std::vector<Source> sources;
    bool limit_told = false;
    DmxFrame out{};
    bool gate = true;
  };

  Model(int limit, const std::array<std::uint16_t, kPortCount>& universes,
        const std::array<bool, kPortCount>& gates)
      : limit_(limit) {
    for (std::size_t p = 0; p < kPortCount; ++p) {
      ports_[p].universe = universes[p];
      ports_[p].gate = gates[p];
    }
  }

  VELTRANE_NO_COVERAGE void Data(const Packet& packet, TimePoint now) {
    const DataPacket& d = packet.data;
    if (d.preview()) return;
    if (d.start_code != 0 && d.start_code != 0xDD) return;
    for (std::size_t p = 0; p < kPortCount; ++p) {
      Port& port = ports_[p];
      if (port.universe != d.universe) continue;
      auto it = std::find_if(port.sources.begin(), port.sources.end(),
                             [&](const Source& s) { return s.cid == packet.cid; });
      if (it != port.sources.end()) {
        const auto behind = static_cast<std::int8_t>(d.sequence - it->last_sequence);
        if (behind <= 0 && behind > -20) continue;
        it->last_sequence = d.sequence;
        it->last = now;
        if (d.stream_terminated()) {
          port.sources.erase(it);
          port.limit_told = false;
          ++counts.gone[p];
          Write(port);
          continue;
        }
      } else {
        if (d.stream_terminated()) continue;
        if (port.sources.size() >= static_cast<std::size_t>(limit_)) {
          if (!port.limit_told) ++counts.refused[p];
          port.limit_told = true;
          continue;
        }
        Source s;
        s.live = true;
        s.cid = packet.cid;
        s.priority = d.priority;
        s.last_sequence = d.sequence;
        s.last = now;
        port.sources.push_back(s);
        ++counts.appeared[p];
        it = port.sources.end() - 1;
      }
      if (d.start_code == 0) {
        it->priority = d.priority;
        it->length = d.slots.size();
        it->levels = {};
        std::copy(d.slots.begin(), d.slots.end(), it->levels.ch.begin());
      } else {
        it->per_channel = true;
        it->last_per_channel = now;
        it->channel_priority = {};
        for (std::size_t c = 0; c < d.slots.size(); ++c) {
          it->channel_priority[c] = std::min<std::uint8_t>(d.slots[c], 200);
        }
      }
      Write(port);
    }
  }

  VELTRANE_NO_COVERAGE void Expire(TimePoint now) {
    for (std::size_t p = 0; p < kPortCount; ++p) {
      Port& port = ports_[p];
      // Fall-backs first; then the silent sources go together, written once.
      for (Source& s : port.sources) {
        if (now - s.last < milliseconds(2500) && s.per_channel &&
            now - s.last_per_channel >= milliseconds(2500)) {
          s.per_channel = false;
          Write(port);
        }
      }
      const std::size_t before = port.sources.size();
      std::erase_if(port.sources,
                    [&](const Source& s) { return now - s.last >= milliseconds(2500); });
      if (port.sources.size() != before) {
        counts.gone[p] += static_cast<int>(before - port.sources.size());
        port.limit_told = false;
        Write(port);
      }
    }
  }

  VELTRANE_NO_COVERAGE void Listen(std::size_t p, std::uint16_t universe) {
    Port& port = ports_[p];
    if (port.universe == universe) return;
    counts.gone[p] += static_cast<int>(port.sources.size());
    port.sources.clear();
    port.limit_told = false;
    port.universe = universe;
  }

  const DmxFrame& out(std::size_t p) const { return ports_[p].out; }
  std::size_t source_count(std::size_t p) const { return ports_[p].sources.size(); }
  Counts counts;

 private:
  VELTRANE_NO_COVERAGE static void Write(Port& port) {
    if (!port.gate) return;
    std::size_t longest = 0;
    for (const Source& s : port.sources) longest = std::max(longest, s.length);
    if (longest == 0) return;  // no source carries a channel: the output stays
    // Beyond the longest frame no source carries a channel.
    std::fill(port.out.ch.begin() + static_cast<std::ptrdiff_t>(longest), port.out.ch.end(), 0);
    for (std::size_t c = 0; c < longest; ++c) {
      int top = 0;
      std::uint8_t value = 0;
      for (const Source& s : port.sources) {
        if (c >= s.length) continue;
        const int rank = s.per_channel
                             ? (s.channel_priority[c] == 0 ? 0 : s.channel_priority[c] + 1)
                             : s.priority + 1;
        if (rank == 0 || rank < top) continue;
        if (rank > top) value = 0;
        top = rank;
        value = std::max(value, s.levels[c]);
      }
      port.out[c] = value;
    }
  }

  int limit_;
  std::array<Port, kPortCount> ports_{};
};

// What a datagram that parsed says must agree with its bytes.
VELTRANE_NO_COVERAGE void CheckParsed(std::span<const std::uint8_t> d, const Packet& p) {
  CHECK(d.size() >= 44);
  CHECK(std::equal(p.cid.begin(), p.cid.end(), d.begin() + kCid));
  switch (p.kind) {
    case PacketKind::kData:
      CHECK(d.size() == kSlots + p.data.slots.size());
      CHECK(p.data.slots.size() <= kDmxChannels);
      CHECK(p.data.slots.empty() || p.data.slots.data() == d.data() + kSlots);
      CHECK(p.data.priority <= 200);
      CHECK(p.data.universe >= 1 && p.data.universe <= 63999);
      CHECK(p.data.source_name.size() == 64);
      break;
    case PacketKind::kSync:
      CHECK(d.size() == kSyncPacketLen);
      break;
    case PacketKind::kDiscovery:
      CHECK(d.size() == kDiscoveryList + p.discovery.list.size());
      CHECK(p.discovery.list.size() % 2 == 0 && p.discovery.universe_count() <= 512);
      CHECK(p.discovery.page <= p.discovery.last_page);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in({data, size});
  const std::uint8_t settings = in.Byte();
  const int limit = (settings & 7) + 1;
  std::array<std::uint16_t, kPortCount> universes = {1, 1, 2, 3};
  std::array<bool, kPortCount> gates = {true, true, true, (settings & 8) == 0};

  auto frames = std::make_unique<PortFrames>();
  for (std::size_t p = 0; p < kPortCount; ++p) frames->PortOutActive[p] = gates[p];
  Recorder recorder;
  auto core = std::make_unique<veltrane::dmx::Core>(*frames);
  auto receiver = std::make_unique<Receiver>(*core, recorder, ReceiverSettings{limit});
  for (std::size_t p = 0; p < kPortCount; ++p) {
    receiver->Listen(static_cast<int>(p) + 1, universes[p]);
  }
  auto model = std::make_unique<Model>(limit, universes, gates);
  std::array<std::uint8_t, kSources> next_sequence{};
  TimePoint now{std::chrono::seconds(1000)};
  std::array<DmxFrame, kPortCount> told{};
  auto packet_bytes = std::make_unique<DataPacketBytes>();
  std::vector<std::uint8_t> datagram;

  const auto deliver = [&](std::span<const std::uint8_t> d) {
    // A copy of exactly its length, so that a read past it is seen.
    datagram.assign(d.begin(), d.end());
    Packet parsed;
    DropReason reason = ParseDatagram(datagram, &parsed);
    if (reason == DropReason::kNone && parsed.kind == PacketKind::kData &&
        parsed.data.sync_address != 0) {
      // The model outputs at once: a data packet names no synchronization
      // address here (the core's hold is tests/dmx/core_test.cpp's).
      datagram[veltrane::sacn::kSyncAddress] = 0;
      datagram[veltrane::sacn::kSyncAddress + 1] = 0;
      reason = ParseDatagram(datagram, &parsed);
    }
    if (reason == DropReason::kNone) {
      CheckParsed(datagram, parsed);
      if (parsed.kind == PacketKind::kData) model->Data(parsed, now);
    }
    const DropReason got = receiver->Receive(0x0A000001, datagram, now);
    if (reason != DropReason::kNone) CHECK(got == reason);
  };

  std::size_t events = 0;  // for the report of a finding
  while (!in.Done()) {
    ++events;
    const std::uint8_t k = in.Byte();
    switch (k & 7) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const std::size_t source = k >> 5;
        const std::uint8_t pb = in.Byte();
        static constexpr std::uint8_t kPriorities[] = {0, 100, 150, 200};
        const auto priority =
            pb < 0xF0 ? kPriorities[pb & 3] : static_cast<std::uint8_t>(200 + (pb & 15));
        const std::uint8_t sb = in.Byte();
        const auto sequence = static_cast<std::uint8_t>(
            sb < 0xC0 ? next_sequence[source] : next_sequence[source] - (sb & 63));
        next_sequence[source] = static_cast<std::uint8_t>(sequence + 1);
        const std::uint8_t ob = in.Byte();
        const std::uint8_t options = ob >= 0xE0 ? static_cast<std::uint8_t>(ob << 3 & 0xE0) : 0;
        const std::uint8_t cb = in.Byte();
        const std::uint8_t start = cb < 0xC0 ? 0 : cb < 0xF8 ? 0xDD : cb;
        const std::uint8_t ub = in.Byte();
        const std::uint16_t universe = (ub & 0x80) != 0 ? ((ub & 1) != 0 ? 64000 : 0)
                                                        : static_cast<std::uint16_t>((ub & 3) + 1);
        const std::size_t hi = in.Byte();
        const std::size_t length = (hi << 8 | in.Byte()) % 516;
        const std::uint8_t fill = in.Byte();
        std::array<std::uint8_t, 516> levels{};
        levels.fill(fill);
        const auto given = in.Take(length);
        std::copy(given.begin(), given.end(), levels.begin());
        const std::size_t n = BuildDataPacket({.cid = CidOf(source),
                                               .source_name = "fuzz",
                                               .priority = priority,
                                               .sequence = sequence,
                                               .options = options,
                                               .universe = universe,
                                               .start_code = start},
                                              std::span(levels.data(), length), *packet_bytes);
        std::span<std::uint8_t> bytes(packet_bytes->data(), n);
        if ((k >> 3 & 3) == 3) {
          const std::size_t at = (static_cast<std::size_t>(in.Byte()) << 8 | in.Byte()) % n;
          bytes[at] = in.Byte();
        } else {
          // Built and untouched: it parses back to what was built, or is
          // refused for the one field out of range.
          Packet p;
          const DropReason r = ParseDatagram(bytes, &p);
          if (priority > 200) {
            CHECK(r == DropReason::kBadPriority);
          } else if (universe == 0 || universe == 64000) {
            CHECK(r == DropReason::kBadUniverse);
          } else {
            CHECK(r == DropReason::kNone);
            CHECK(p.kind == PacketKind::kData && p.cid == CidOf(source));
            CHECK(p.data.priority == priority && p.data.sequence == sequence);
            CHECK(p.data.options == options && p.data.start_code == start);
            CHECK(p.data.universe == universe);
            CHECK(p.data.slots.size() == std::min<std::size_t>(length, 512));
            CHECK(std::equal(p.data.slots.begin(), p.data.slots.end(), levels.begin()));
          }
        }
        deliver(bytes);
        break;
      }
      case 4:
        now += milliseconds(10 * in.Byte());
        receiver->Expire(now);
        model->Expire(now);
        break;
      case 5:
        deliver(in.Take(static_cast<std::size_t>(in.Byte()) * 6));
        break;
      case 6: {
        const auto p = static_cast<std::size_t>(k >> 3 & 3);
        const auto universe = static_cast<std::uint16_t>(in.Byte() & 3);
        if (universe == 0) {
          receiver->StopListening(static_cast<int>(p) + 1);
        } else {
          CHECK(receiver->Listen(static_cast<int>(p) + 1, universe));
        }
        model->Listen(p, universe);
        break;
      }
      case 7:
        receiver->Expire(now);
        model->Expire(now);
        break;
    }
    // Time moves only with an Expire: every deadline left is still ahead.
    if (const auto next = receiver->NextDeadline()) CHECK(*next > now);
    for (std::size_t p = 0; p < kPortCount; ++p) {
      const DmxFrame& out = frames->PortOutFrame[p];
      if (std::memcmp(out.data(), model->out(p).data(), kDmxChannels) != 0) {
        std::size_t c = 0;
        while (out[c] == model->out(p)[c]) ++c;
        std::fprintf(stderr, "event %zu, port %zu channel %zu: %d, the model %d\n", events, p + 1,
                     c + 1, out[c], model->out(p)[c]);
        Fail("the output");
      }
      CHECK(static_cast<std::size_t>(receiver->source_count(static_cast<int>(p) + 1)) ==
            model->source_count(p));
      // Told whenever the levels moved since the last telling (within one
      // event they may move and come back, told all the same).
      const bool moved = std::memcmp(out.data(), told[p].data(), kDmxChannels) != 0;
      if (moved) CHECK(recorder.changed[p]);
      if (recorder.changed[p]) told[p] = out;
      recorder.changed[p] = false;
    }
    CHECK(recorder.counts == model->counts);
  }
  return 0;
}
