// SPDX-License-Identifier: MIT
// Bytes from a "DMX USB Pro" widget, split wherever the input says, through
// the stream decoder and into what the widget's worker makes of the messages:
// the received-input image (labels 5 and 9), the serial (label 10) and the
// parameters (label 3). The worker's thread and port are not run: the same
// pure pieces are driven in the worker's order.
//
// What must hold after every event:
// - the decoder emits exactly what a plain reference decoder emits for the
//   same stream and the same silences, however the stream was split (the
//   reference holds the whole stream in a vector: no fixed buffer, no chunks);
// - every byte fed is in an emitted message, counted as skipped, or pending,
//   and no more than one incomplete message is ever pending;
// - after any garbage, a well-formed message comes out whole when it follows
//   a silence, or kMaxMessage - 1 bytes without a start byte: those end any
//   candidate the garbage began (its length field reaches at most that far).
//   Without either, garbage may legitimately hold a candidate whose length
//   swallows the good message; the reference check covers that case;
// - the input levels match a model of the widget's packet image: a broken
//   change-of-state message changes nothing, no message writes past the
//   image, a rejected packet leaves the levels alone;
// - a serial reply becomes "USBPRO00" and eight hex digits that read back to
//   the reply; a parameters reply gives a frame period within 1..40 frames
//   a second.
//
// Input layout (missing bytes read as 0): events, each a kind byte K and its
// operands:
//   K & 3 = 0  bytes from the widget in one read: a length byte L, then
//              L + 1 bytes (with K bit 7: (L + 1) * 16 bytes), fewer when the
//              input ends
//   K & 3 = 1  the widget falls silent: the worker abandons the pending
//              candidate, again and again, until nothing is pending
//   K & 3 = 2  the worker asks the widget to report again (label 8 sent):
//              the widget restarts its change-of-state image from zeros
//   K & 3 = 3  a well-formed message after whatever came before: label,
//              length (2 bytes, low first, mod 601), where to split it (a
//              byte, 0..255 spread over the message), with K bit 2 clear a
//              filler byte (a start byte there reads as 0), then the payload
//              (padded with its index when the input ends). It follows a
//              silence when K bit 2 is set, else kMaxMessage - 1 filler bytes
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "tarvex/usbpro/mapping.h"
#include "tarvex/usbpro/protocol.h"

namespace {

using tarvex::usbpro::kDmxChannels;
using tarvex::usbpro::kEndOfMessage;
using tarvex::usbpro::kHeaderSize;
using tarvex::usbpro::kMaxMessage;
using tarvex::usbpro::kMaxPayload;
using tarvex::usbpro::kStartOfMessage;
using tarvex::usbpro::Message;
using tarvex::usbpro::MessageDecoder;
using tarvex::usbpro::ReceivedDmx;
using Bytes = std::vector<std::uint8_t>;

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
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, in_.size() - at_);
    const auto out = in_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

// Emitted messages, one after another as label, length (2 bytes, low first)
// and payload: comparing two logs compares the messages and their order
// without an allocation per message.
void Log(Bytes* log, std::uint8_t label, std::span<const std::uint8_t> payload) {
  log->push_back(label);
  log->push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  log->push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  log->insert(log->end(), payload.begin(), payload.end());
}

// The decoder's rules at their plainest: skip to a start byte; a length over
// kMaxPayload or a missing end byte costs the candidate its start byte only;
// a silence abandons the pending candidate the same way.
class ReferenceDecoder {
 public:
  void Feed(std::span<const std::uint8_t> bytes, Bytes* out) {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(Scan(0, out)));
  }
  void Silence(Bytes* out) {
    // What is held starts with the pending candidate's start byte.
    for (std::size_t i = 0; i < held_.size();) i = Scan(i + 1, out);
    held_.clear();
  }
  std::size_t pending() const { return held_.size(); }

 private:
  // Scans from `i`; returns where the pending candidate starts (or the end).
  std::size_t Scan(std::size_t i, Bytes* out) {
    for (;;) {
      while (i < held_.size() && held_[i] != kStartOfMessage) ++i;
      if (held_.size() - i < kHeaderSize) break;
      const std::size_t n = held_[i + 2] | (std::size_t{held_[i + 3]} << 8);
      if (n > kMaxPayload) {
        ++i;
        continue;
      }
      if (held_.size() - i < kHeaderSize + n + 1) break;
      if (held_[i + kHeaderSize + n] != kEndOfMessage) {
        ++i;
        continue;
      }
      Log(out, held_[i + 1], std::span<const std::uint8_t>(held_).subspan(i + kHeaderSize, n));
      i += kHeaderSize + n + 1;
    }
    return i;
  }

  Bytes held_;
};

// What the widget keeps of the received packet, as the widget reports it:
// byte 0 the start code, byte n channel n.
struct InputModel {
  std::array<std::uint8_t, kDmxChannels + 1> image{};
  std::array<std::uint8_t, kDmxChannels> levels{};

  ReceivedDmx::Result Take(std::span<const std::uint8_t> slots) {
    if (std::equal(slots.begin(), slots.end(), levels.begin())) {
      return ReceivedDmx::Result::kUnchanged;
    }
    std::copy(slots.begin(), slots.end(), levels.begin());
    return ReceivedDmx::Result::kChanged;
  }

  ReceivedDmx::Result Packet(std::span<const std::uint8_t> p) {
    if (p.size() < 2) return ReceivedDmx::Result::kMalformed;
    if ((p[0] & tarvex::usbpro::kRxStatusOverrun) != 0 || p[1] != 0) {
      return ReceivedDmx::Result::kIgnored;
    }
    if (p.size() - 2 > kDmxChannels) return ReceivedDmx::Result::kMalformed;
    return Take(p.subspan(2));
  }

  ReceivedDmx::Result ChangeOfState(std::span<const std::uint8_t> p) {
    // A widget reports changes, never their absence: at least one value.
    if (p.size() < tarvex::usbpro::kCosHeaderSize + 1) return ReceivedDmx::Result::kMalformed;
    std::array<std::size_t, tarvex::usbpro::kCosWindow> changed{};
    std::size_t count = 0;
    for (std::size_t bit = 0; bit < tarvex::usbpro::kCosWindow; ++bit) {
      if ((p[1 + bit / 8] >> (bit % 8)) & 1) changed[count++] = std::size_t{p[0]} * 8 + bit;
    }
    const auto values = p.subspan(tarvex::usbpro::kCosHeaderSize);
    if (count != values.size()) return ReceivedDmx::Result::kMalformed;
    for (std::size_t i = 0; i < count; ++i) {
      if (changed[i] >= image.size()) return ReceivedDmx::Result::kMalformed;
    }
    for (std::size_t i = 0; i < count; ++i) image[changed[i]] = values[i];
    if (image[0] != 0) return ReceivedDmx::Result::kIgnored;
    return Take(std::span<const std::uint8_t>(image).subspan(1));
  }
};

char Hex(unsigned nibble) {
  return "0123456789ABCDEF"[nibble & 0x0F];
}

class Harness {
 public:
  // On the heap at its exact size: a write past the image is past the object.
  Harness() : received_(std::make_unique<ReceivedDmx>()) {}

  void FeedBytes(std::span<const std::uint8_t> bytes) {
    // A copy of exactly this read: a decoder reading past it is caught.
    const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    const std::span<const std::uint8_t> read(copy.get(), bytes.size());
    fed_ += read.size();
    got_.clear();
    decoder_.Feed(read, [&](const Message& m) { Handle(m); });
    expected_.clear();
    reference_.Feed(read, &expected_);
    Compare();
  }

  void Silence() {
    got_.clear();
    // Each round drops at least the candidate's start byte.
    std::size_t rounds = 0;
    const std::size_t most = decoder_.pending();
    while (decoder_.pending() > 0) {
      CHECK(++rounds <= most);
      decoder_.ResyncAfterSilence([&](const Message& m) { Handle(m); });
    }
    expected_.clear();
    reference_.Silence(&expected_);
    Compare();
  }

  void RestartReporting() {
    received_->ClearImage();
    model_.image.fill(0);
  }

  // `before` ends any candidate; then the message, split at `split`.
  void GoodMessage(std::uint8_t label, std::span<const std::uint8_t> payload, std::uint8_t split_at,
                   bool after_silence, std::uint8_t filler) {
    if (after_silence) {
      Silence();
    } else {
      if (filler == kStartOfMessage) filler = 0;
      std::array<std::uint8_t, kMaxMessage - 1> fill;
      fill.fill(filler);
      FeedBytes(fill);
    }
    std::array<std::uint8_t, kMaxMessage> frame{};
    const std::size_t size = tarvex::usbpro::EncodeMessage(label, payload, frame);
    CHECK(size == kHeaderSize + payload.size() + 1);
    const std::size_t split = split_at * (size + 1) / 256;
    const std::uint64_t before = decoder_.counters().messages;
    FeedBytes(std::span<const std::uint8_t>(frame.data(), split));
    FeedBytes(std::span<const std::uint8_t>(frame.data() + split, size - split));
    CHECK(decoder_.counters().messages == before + 1);
    CHECK(last_label_ == label);
    CHECK(std::equal(payload.begin(), payload.end(), last_payload_.begin(),
                     last_payload_.begin() + static_cast<std::ptrdiff_t>(last_size_)));
    CHECK(decoder_.pending() == 0);
  }

 private:
  void Compare() {
    CHECK(got_ == expected_);
    CHECK(decoder_.pending() == reference_.pending());
    // At most one candidate waits, and it is shorter than a whole message.
    CHECK(decoder_.pending() < kMaxMessage);
    const auto& c = decoder_.counters();
    CHECK(emitted_ + c.skipped_bytes + decoder_.pending() == fed_);
    CHECK(c.bad_candidates <= c.skipped_bytes);
  }

  // What the worker does with a message (and the probe with labels 3, 10).
  void Handle(const Message& m) {
    CHECK(m.payload.size() <= kMaxPayload);
    Log(&got_, m.label, m.payload);
    emitted_ += kHeaderSize + m.payload.size() + 1;
    last_label_ = m.label;
    last_size_ = m.payload.size();
    std::copy(m.payload.begin(), m.payload.end(), last_payload_.begin());
    switch (m.label) {
      case tarvex::usbpro::kReceivedDmxPacket: {
        const auto expected = model_.Packet(m.payload);
        CHECK(received_->ApplyPacket(m.payload) == expected);
        break;
      }
      case tarvex::usbpro::kReceivedDmxChangeOfState: {
        const auto image_before = model_.image;
        const auto expected = model_.ChangeOfState(m.payload);
        if (expected == ReceivedDmx::Result::kMalformed) CHECK(model_.image == image_before);
        CHECK(received_->ApplyChangeOfState(m.payload) == expected);
        break;
      }
      case tarvex::usbpro::kGetWidgetSerialNumber:
        CheckSerial(m.payload);
        break;
      case tarvex::usbpro::kGetWidgetParameters:
        CheckParameters(m.payload);
        break;
      default:
        break;
    }
    CHECK(received_->levels() == model_.levels);
  }

  static void CheckSerial(std::span<const std::uint8_t> payload) {
    const auto reply = tarvex::usbpro::ParseSerialReply(payload);
    CHECK(reply.has_value() == (payload.size() >= 4));
    if (!reply) return;
    const auto text = tarvex::usbpro::MakeInterfaceSerial(*reply);
    static constexpr char kPrefix[] = "USBPRO00";
    CHECK(std::equal(text.begin(), text.begin() + 8, kPrefix));
    // Most significant byte first, high nibble first.
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint8_t byte = (*reply)[3 - i];
      CHECK(text[8 + 2 * i] == Hex(byte >> 4));
      CHECK(text[8 + 2 * i + 1] == Hex(byte));
    }
  }

  static void CheckParameters(std::span<const std::uint8_t> payload) {
    const auto params = tarvex::usbpro::ParseWidgetParameters(payload);
    CHECK(params.has_value() == (payload.size() >= 5));
    if (!params) return;
    CHECK(tarvex::usbpro::DeviceVersion(*params) == (payload[0] | (payload[1] << 8)));
    const auto plan = tarvex::usbpro::DefaultTxPlan(*params);
    CHECK(plan.channels == kDmxChannels && plan.start_code == 0);
    CHECK(plan.frame_period_us >= 1'000'000 / tarvex::usbpro::kMaxRate);
    CHECK(plan.frame_period_us <= 1'000'000 / tarvex::usbpro::kMinRate);
    // What a store sends back reads as what the widget reported.
    const auto stored =
        tarvex::usbpro::ParseSetParameters(tarvex::usbpro::SetParametersPayload(plan.widget));
    CHECK(stored && stored->break_time == params->break_time &&
          stored->mab_time == params->mab_time && stored->rate == params->rate);
  }

  MessageDecoder decoder_;
  ReferenceDecoder reference_;
  std::unique_ptr<ReceivedDmx> received_;
  InputModel model_;
  Bytes got_;       // emitted by the decoder during one event
  Bytes expected_;  // emitted by the reference during the same event
  std::uint8_t last_label_ = 0;
  std::array<std::uint8_t, kMaxPayload> last_payload_{};
  std::size_t last_size_ = 0;
  std::size_t fed_ = 0;
  std::size_t emitted_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(std::span<const std::uint8_t>(data, size));
  Harness h;
  while (!in.Done()) {
    const std::uint8_t kind = in.Byte();
    switch (kind & 3) {
      case 0: {
        const std::size_t n = std::size_t{in.Byte()} + 1;
        h.FeedBytes(in.Take((kind & 0x80) != 0 ? n * 16 : n));
        break;
      }
      case 1:
        h.Silence();
        break;
      case 2:
        h.RestartReporting();
        break;
      default: {
        const std::uint8_t label = in.Byte();
        const std::size_t lo = in.Byte();
        const std::size_t length = (lo | (std::size_t{in.Byte()} << 8)) % (kMaxPayload + 1);
        const std::uint8_t split = in.Byte();
        const bool after_silence = (kind & 0x04) != 0;
        const std::uint8_t filler = after_silence ? 0 : in.Byte();
        std::array<std::uint8_t, kMaxPayload> payload{};
        const auto given = in.Take(length);
        std::copy(given.begin(), given.end(), payload.begin());
        for (std::size_t i = given.size(); i < length; ++i) {
          payload[i] = static_cast<std::uint8_t>(i);
        }
        h.GoodMessage(label, std::span<const std::uint8_t>(payload.data(), length), split,
                      after_silence, filler);
        break;
      }
    }
  }
  return 0;
}
