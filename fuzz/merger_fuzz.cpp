// SPDX-License-Identifier: MIT
// The DMX core's merger driven by frames of eight senders, per-channel
// priorities, time steps, mode and gate changes, forgets and resets, and
// checked after every event against a plain model: per channel, among the
// live sources that drive it, the highest priority decides; at equal
// priority HTP takes the highest value and LTP the newest source's; no
// source beyond the limit; sources time out as the settings say; the output
// is written only through an open gate and not when nothing drives a
// channel; the observer hears exactly the model's events.
//
// Input layout (missing bytes read as 0):
//   0        bits 0-2 the source limit - 1, bit 3 keep_last_source,
//            bits 4-7 the time-out - 1 (1..16)
// then events, each a kind byte K and its operands:
//   K & 7 = 0..2  a frame from sender K >> 5 (sender 7 has no key): a
//                 priority byte P (below 0xF0: 0, 100, 100 or 200 by P & 3;
//                 else 200 + (P & 15), so 201..215 are refused), a length
//                 (2 bytes, high first, mod 640), a fill byte, then the
//                 length's bytes, the fill standing in for those missing;
//                 K bits 3-4 shift the frame's start from the heap's alignment
//   K & 7 = 3     per-channel priorities of sender K >> 5: a length byte
//                 (0 withdraws them; else 1..255, doubled when K bit 3),
//                 then a byte per channel (0, 100, 150 or 200 by its low
//                 two bits; the raw byte when K bit 4, mostly refused)
//   K & 7 = 4     the clock steps by the next byte mod 32, then Expire
//   K & 7 = 5     the mode: HTP when K bit 3 is clear, LTP when set
//   K & 7 = 6     the gate: open when K bit 3 is clear
//   K & 7 = 7     ForgetSources, or Reset when K bit 3 is set
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "dmx/frames.h"
#include "dmx/merger.h"
#include "dmx/source_key.h"

namespace {

using veltrane::dmx::DmxFrame;
using veltrane::dmx::kDmxChannels;
using veltrane::dmx::kMaxPriority;
using veltrane::dmx::kMaxSources;
using veltrane::dmx::kNoSource;
using veltrane::dmx::MergeMode;
using veltrane::dmx::MergeObserver;
using veltrane::dmx::Merger;
using veltrane::dmx::MergeResult;
using veltrane::dmx::MergerSettings;
using veltrane::dmx::MergeTime;
using veltrane::dmx::SourceKey;

constexpr int kPort = 2;
constexpr std::size_t kMaxFrame = 640;  // longer than a universe: the rest is cut
constexpr std::size_t kSenders = 8;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "merger differs from the model: %s\n", what);
  std::abort();
}
#define CHECK(cond)           \
  do {                        \
    if (!(cond)) Fail(#cond); \
  } while (0)

// The checks and the model give the fuzzer no feedback of their own: only the
// merger's code is worth exploring.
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

// Four CIDs that differ in their last byte, three addresses with ports (two
// of one address), and no key at all.
std::array<SourceKey, kSenders> MakeSenders() {
  std::array<SourceKey, kSenders> k{};
  for (std::uint8_t i = 0; i < 4; ++i) {
    std::array<std::uint8_t, 16> cid{};
    cid.fill(0x5A);
    cid[15] = i;
    k[i] = SourceKey::FromCid(cid);
  }
  k[4] = SourceKey::FromIpv4(0x0A000001, 5568);
  k[5] = SourceKey::FromIpv4(0x0A000001, 5569);
  k[6] = SourceKey::FromIpv4(0x0A000002, 6454);
  k[7] = kNoSource;
  return k;
}
const std::array<SourceKey, kSenders> kSenderKeys = MakeSenders();

// What the observer heard, or what the model expects it to hear.
enum class Heard : std::uint8_t { kAdded, kRemoved, kLimit, kStarted, kEnded };
struct Event {
  Heard what;
  SourceKey source;
  bool operator==(const Event&) const = default;
};
struct EventLog {
  std::array<Event, 3 * kMaxSources> events{};
  std::size_t count = 0;
  void Add(Heard what, const SourceKey& source = kNoSource) {
    if (count == events.size()) Fail("more events than one call can cause");
    events[count++] = {what, source};
  }
  bool operator==(const EventLog& o) const {
    return count == o.count && std::equal(events.begin(), events.begin() + count, o.events.begin());
  }
};

class Recorder final : public MergeObserver {
 public:
  void SourceAdded(int port, const SourceKey& s) override { Note(port, Heard::kAdded, s); }
  void SourceRemoved(int port, const SourceKey& s) override { Note(port, Heard::kRemoved, s); }
  void SourceLimitReached(int port, const SourceKey& s) override { Note(port, Heard::kLimit, s); }
  void MergeStarted(int port) override { Note(port, Heard::kStarted, kNoSource); }
  void MergeEnded(int port) override { Note(port, Heard::kEnded, kNoSource); }
  EventLog log;

 private:
  void Note(int port, Heard what, const SourceKey& s) {
    CHECK(port == kPort);
    log.Add(what, s);
  }
};

// The merger as the header describes it, written plainly: slots in an
// array, the output channel by channel.
class Model {
 public:
  explicit Model(const MergerSettings& s) : settings_(s) {}

  VELTRANE_NO_COVERAGE MergeResult Receive(const SourceKey& key, std::uint8_t priority,
                                           std::span<const std::uint8_t> levels, MergeTime now) {
    if (key == kNoSource) return MergeResult::kNoKey;
    if (priority > kMaxPriority) return MergeResult::kPriorityOutOfRange;
    Slot* s = Find(key);
    if (s == nullptr) {
      for (int i = 0; i < settings_.source_limit && s == nullptr; ++i) {
        if (!slots_[static_cast<std::size_t>(i)].live) s = &slots_[static_cast<std::size_t>(i)];
      }
      if (s == nullptr) {
        if (!limit_told_) events.Add(Heard::kLimit, key);
        limit_told_ = true;
        return MergeResult::kSourceLimit;
      }
      *s = Slot{.live = true, .key = key, .levels = s->levels, .length = s->length};
      events.Add(Heard::kAdded, key);
      if (Live() == 2) events.Add(Heard::kStarted);
    }
    s->levels = {};
    s->length = std::min(levels.size(), kDmxChannels);
    std::copy_n(levels.begin(), s->length, s->levels.begin());
    s->priority = priority;
    s->last = now;
    s->order = ++order_;
    Write();
    return MergeResult::kTaken;
  }

  VELTRANE_NO_COVERAGE MergeResult SetChannelPriorities(const SourceKey& key,
                                                        std::span<const std::uint8_t> p) {
    if (key == kNoSource) return MergeResult::kNoKey;
    Slot* s = Find(key);
    if (s == nullptr) return MergeResult::kUnknownSource;
    const std::size_t n = std::min(p.size(), kDmxChannels);
    for (std::size_t c = 0; c < n; ++c) {
      if (p[c] > kMaxPriority) return MergeResult::kPriorityOutOfRange;
    }
    s->per_channel = n > 0;
    s->channel_priority = {};
    std::copy_n(p.begin(), n, s->channel_priority.begin());
    Write();
    return MergeResult::kTaken;
  }

  VELTRANE_NO_COVERAGE void Expire(MergeTime now) {
    bool gone = false;
    for (int i = 0; i < settings_.source_limit; ++i) {
      Slot& s = slots_[static_cast<std::size_t>(i)];
      if (!s.live || now <= s.last || now - s.last <= settings_.timeout) continue;
      if (settings_.keep_last_source && Live() == 1) break;
      events.Add(Heard::kRemoved, s.key);
      s.live = false;
      s.key = kNoSource;
      limit_told_ = false;
      gone = true;
      if (Live() == 1) events.Add(Heard::kEnded);
    }
    if (gone) Write();
  }

  void Forget() {
    for (Slot& s : slots_) {
      s.live = false;
      s.key = kNoSource;
    }
    limit_told_ = false;
  }
  void Reset() {
    slots_ = {};
    limit_told_ = false;
  }

  MergeMode mode = MergeMode::kHtp;
  bool gate = true;
  DmxFrame out{};
  EventLog events;

  struct Slot {
    bool live = false;
    SourceKey key{};
    std::array<std::uint8_t, kDmxChannels> levels{};
    std::size_t length = 0;
    std::uint8_t priority = 0;
    bool per_channel = false;
    std::array<std::uint8_t, kDmxChannels> channel_priority{};
    MergeTime last = 0;
    std::uint64_t order = 0;
  };
  const Slot& slot(std::size_t i) const { return slots_[i]; }
  int Live() const {
    return static_cast<int>(
        std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.live; }));
  }

 private:
  Slot* Find(const SourceKey& key) {
    for (Slot& s : slots_) {
      if (s.live && s.key == key) return &s;
    }
    return nullptr;
  }

  VELTRANE_NO_COVERAGE void Write() {
    if (!gate) return;
    std::array<const Slot*, kMaxSources> live{};
    std::size_t n = 0;
    std::size_t longest = 0;
    for (const Slot& s : slots_) {
      if (!s.live) continue;
      live[n++] = &s;
      longest = std::max(longest, s.length);
    }
    if (longest == 0) return;
    out = {};
    for (std::size_t c = 0; c < longest; ++c) {
      int best = -1;
      std::uint8_t value = 0;
      std::uint64_t newest = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const Slot& s = *live[i];
        if (c >= s.length) continue;
        if (s.per_channel && s.channel_priority[c] == 0) continue;  // not driven
        const int priority = s.per_channel ? s.channel_priority[c] : s.priority;
        const std::uint8_t v = s.levels[c];
        if (priority > best) {
          best = priority;
          value = v;
          newest = s.order;
        } else if (priority == best) {
          if (mode == MergeMode::kHtp) {
            value = std::max(value, v);
          } else if (s.order > newest) {
            value = v;
            newest = s.order;
          }
        }
      }
      out[c] = value;  // beyond every length nobody drives a channel: 0
    }
  }

  MergerSettings settings_;
  std::array<Slot, kMaxSources> slots_{};
  bool limit_told_ = false;
  std::uint64_t order_ = 0;
};

class Harness {
 public:
  explicit Harness(std::uint8_t settings_byte)
      : settings_{.source_limit = (settings_byte & 7) + 1,
                  .timeout = static_cast<MergeTime>((settings_byte >> 4) + 1),
                  .keep_last_source = (settings_byte & 8) != 0},
        model_(settings_) {
    merger_.emplace(kPort, settings_, output_, gate_, recorder_);
  }

  void Run(Reader& in) {
    while (!in.Done()) {
      const std::uint8_t kind = in.Byte();
      const SourceKey& sender = kSenderKeys[kind >> 5];
      recorder_.log.count = 0;
      model_.events.count = 0;
      switch (kind & 7) {
        case 0:
        case 1:
        case 2: {
          const std::uint8_t p = in.Byte();
          const std::uint8_t priority = p < 0xF0 ? kPriorities[p & 3] : 200 + (p & 15);
          const std::size_t hi = in.Byte();
          const std::size_t length = ((hi << 8) | in.Byte()) % kMaxFrame;
          const std::uint8_t fill = in.Byte();
          const auto given = in.Take(length);
          std::copy(given.begin(), given.end(), frame_.begin());
          std::fill(frame_.begin() + static_cast<std::ptrdiff_t>(given.size()),
                    frame_.begin() + static_cast<std::ptrdiff_t>(length), fill);
          const auto levels = Exact(length, (kind >> 3) & 3);
          const auto got = merger_->Receive(sender, priority, levels, now_);
          CHECK(got == model_.Receive(sender, priority, levels, now_));
          break;
        }
        case 3: {
          std::size_t length = in.Byte();
          if ((kind & 8) != 0) length *= 2;
          const bool raw = (kind & 16) != 0;
          for (std::size_t c = 0; c < length; ++c) {
            const std::uint8_t b = in.Byte();
            frame_[c] = raw ? b : kChannelPriorities[b & 3];
          }
          const auto priorities = Exact(length, 0);
          const auto got = merger_->SetChannelPriorities(sender, priorities);
          CHECK(got == model_.SetChannelPriorities(sender, priorities));
          break;
        }
        case 4:
          now_ += in.Byte() % 32;
          merger_->Expire(now_);
          model_.Expire(now_);
          break;
        case 5:
          model_.mode = (kind & 8) != 0 ? MergeMode::kLtp : MergeMode::kHtp;
          merger_->SetMode(model_.mode);
          break;
        case 6:
          gate_ = (kind & 8) == 0;
          model_.gate = gate_;
          break;
        case 7:
          if ((kind & 8) != 0) {
            merger_->Reset();
            model_.Reset();
          } else {
            merger_->ForgetSources();
            model_.Forget();
          }
          break;
      }
      Check();
    }
  }

 private:
  // The first n bytes of frame_ at the end of a heap block, `shift` bytes past
  // its alignment, so that AddressSanitizer catches a read past them and a
  // load that needs alignment is seen.
  std::span<const std::uint8_t> Exact(std::size_t n, std::size_t shift) {
    buffer_ = std::make_unique<std::uint8_t[]>(n + shift);
    std::copy_n(frame_.begin(), n, buffer_.get() + shift);
    return {buffer_.get() + shift, n};
  }

  static constexpr std::array<std::uint8_t, 4> kPriorities = {0, 100, 100, 200};
  static constexpr std::array<std::uint8_t, 4> kChannelPriorities = {0, 100, 150, 200};

  VELTRANE_NO_COVERAGE void Check() {
    CHECK(output_ == model_.out);
    CHECK(recorder_.log == model_.events);
    CHECK(merger_->source_count() == model_.Live());
    CHECK(merger_->source_count() <= settings_.source_limit);
    for (int i = 0; i < kMaxSources; ++i) {
      const auto& m = model_.slot(static_cast<std::size_t>(i));
      const auto s = merger_->Slot(i);
      CHECK(s.source == m.key);
      CHECK(s.length == m.length);
      // A slot keeps its last frame, 0 beyond its length, until it is taken.
      CHECK(std::equal(m.levels.begin(), m.levels.end(), s.levels.ch.begin()));
      CHECK(!m.live || (s.priority == m.priority && s.last_frame == m.last &&
                        s.channel_priorities == m.per_channel));
    }
  }

  MergerSettings settings_;
  DmxFrame output_{};
  bool gate_ = true;
  Recorder recorder_;
  std::optional<Merger> merger_;
  Model model_;
  MergeTime now_ = 0;
  std::array<std::uint8_t, kMaxFrame> frame_{};
  std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(std::span<const std::uint8_t>(data, size));
  Harness h(in.Byte());
  h.Run(in);
  return 0;
}
