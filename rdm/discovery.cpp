// SPDX-License-Identifier: MIT
#include "rdm/discovery.h"

#include <algorithm>

#include "rdm/dub.h"

namespace veltrane::rdm {

bool DeviceTable::Add(const Uid& uid) {
  const auto it = std::lower_bound(uids_.begin(), uids_.end(), uid);
  if (it != uids_.end() && *it == uid) return false;
  uids_.insert(it, uid);
  return true;
}

bool DeviceTable::Remove(const Uid& uid) {
  const auto it = std::lower_bound(uids_.begin(), uids_.end(), uid);
  if (it == uids_.end() || !(*it == uid)) return false;
  uids_.erase(it);
  return true;
}

bool DeviceTable::Contains(const Uid& uid) const {
  return std::binary_search(uids_.begin(), uids_.end(), uid);
}

void DiscoveryAgent::Start(DiscoveryMode mode, const DeviceTable& known) {
  table_ = mode == DiscoveryMode::kFull ? DeviceTable{} : known;
  added_.clear();
  removed_.clear();
  to_mute_ = table_.uids();
  std::reverse(to_mute_.begin(), to_mute_.end());  // taken from the back, lowest first
  ranges_.assign(1, Range{0, kUidMax});
  mute_tries_ = 0;
  stats_ = {};
  state_ = State::kUnMute;
}

std::size_t DiscoveryAgent::Build(const Uid& destination, std::uint16_t pid,
                                  std::span<const std::uint8_t> data, FrameBuffer& out) {
  Message m;
  m.destination = destination;
  m.source = controller_;
  m.transaction = transaction_++;
  m.port_or_response = 1;  // E1.20 6.2.8.1: port IDs start at 1
  m.command_class = CommandClass::kDiscovery;
  m.pid = pid;
  m.data = data;
  ++stats_.requests;
  return BuildFrame(m, out);
}

std::size_t DiscoveryAgent::Next(FrameBuffer& out) {
  if (stats_.requests >= kMaxRequests && state_ != State::kDone && state_ != State::kIdle) {
    stats_.gave_up = true;
    state_ = State::kDone;
  }
  switch (state_) {
    case State::kIdle:
    case State::kDone:
      return 0;
    case State::kUnMute:
      // E1.20 7.6.3: a broadcast un-mute brings every responder back into
      // the search; nobody answers it.
      return Build(kBroadcastAll, pid::kDiscUnMute, {}, out);
    case State::kMuteKnown:
      return Build(to_mute_.back(), pid::kDiscMute, {}, out);
    case State::kBranch: {
      if (ranges_.empty()) {
        state_ = State::kDone;
        return 0;
      }
      // E1.20 7.5: DISC_UNIQUE_BRANCH carries the lower and upper bound of
      // the branch, both inclusive, and goes to every responder.
      std::array<std::uint8_t, 2 * kUidSize> bounds{};
      const UidBytes lo = ToBytes(Uid::FromValue(ranges_.back().lower));
      const UidBytes hi = ToBytes(Uid::FromValue(ranges_.back().upper));
      std::copy(lo.begin(), lo.end(), bounds.begin());
      std::copy(hi.begin(), hi.end(), bounds.begin() + kUidSize);
      ++stats_.branches;
      return Build(kBroadcastAll, pid::kDiscUniqueBranch, bounds, out);
    }
    case State::kMuteFound:
      return Build(candidate_, pid::kDiscMute, {}, out);
  }
  return 0;
}

bool DiscoveryAgent::MuteAnswered(const LineReply& reply, const Uid& uid) const {
  if (reply.kind != LineReply::Kind::kFrame) return false;
  const ParsedFrame p = ParseFrame(reply.view());
  // E1.20 7.6.2: the mute is acknowledged by the muted responder with a
  // DISCOVERY_COMMAND_RESPONSE of DISC_MUTE.
  return p.error == FrameError::kNone && p.message.source == uid &&
         p.message.command_class == CommandClass::kDiscoveryResponse &&
         p.message.pid == pid::kDiscMute && p.message.response_type() == ResponseType::kAck;
}

void DiscoveryAgent::Split() {
  ++stats_.collisions;
  Range& top = ranges_.back();
  if (top.lower == top.upper) {
    // One UID cannot be split: retried a few times (noise), then dropped.
    if (++top.leaf_retries >= kLeafRetries) ranges_.pop_back();
    return;
  }
  const Range r = top;
  ranges_.pop_back();
  const std::uint64_t mid = r.lower + (r.upper - r.lower) / 2;
  // The lower half on top: searched first.
  ranges_.push_back(Range{mid + 1, r.upper});
  ranges_.push_back(Range{r.lower, mid});
}

void DiscoveryAgent::Reply(const LineReply& reply) {
  switch (state_) {
    case State::kIdle:
    case State::kDone:
      return;
    case State::kUnMute:
      state_ = to_mute_.empty() ? State::kBranch : State::kMuteKnown;
      return;
    case State::kMuteKnown: {
      const Uid uid = to_mute_.back();
      if (MuteAnswered(reply, uid)) {
        mute_tries_ = 0;
        to_mute_.pop_back();
      } else if (++mute_tries_ >= kMuteTries) {
        // A known responder that no longer answers has left the line.
        ++stats_.no_mute;
        mute_tries_ = 0;
        to_mute_.pop_back();
        table_.Remove(uid);
        removed_.push_back(uid);
      }
      if (to_mute_.empty()) state_ = State::kBranch;
      return;
    }
    case State::kBranch: {
      if (reply.kind == LineReply::Kind::kNone) {
        ranges_.pop_back();  // nobody unmuted in this branch
        return;
      }
      if (reply.kind == LineReply::Kind::kDub) {
        const DecodedDub d = DecodeDubResponse(reply.view());
        const std::uint64_t v = d.uid.value();
        // A readable answer from outside the branch, or from a responder
        // this search has muted already, cannot be trusted: treat it as a
        // collision and look closer.
        if (d.error == DubError::kNone && v >= ranges_.back().lower && v <= ranges_.back().upper &&
            !(table_.Contains(d.uid) &&
              std::find(added_.begin(), added_.end(), d.uid) != added_.end())) {
          candidate_ = d.uid;
          mute_tries_ = 0;
          state_ = State::kMuteFound;
          return;
        }
      }
      Split();
      return;
    }
    case State::kMuteFound: {
      if (MuteAnswered(reply, candidate_)) {
        if (table_.Add(candidate_)) added_.push_back(candidate_);
        // The same branch again: others may still answer in it.
        state_ = State::kBranch;
        return;
      }
      if (++mute_tries_ < kMuteTries) return;
      // Nobody with that UID: the answer was several overlapping ones that
      // happened to check out.
      ++stats_.no_mute;
      state_ = State::kBranch;
      Split();
      return;
    }
  }
}

void RunDiscovery(Line& line, DiscoveryAgent& agent) {
  FrameBuffer request;
  for (;;) {
    const std::size_t n = agent.Next(request);
    if (n == 0) return;
    agent.Reply(line.Transact(std::span<const std::uint8_t>(request.data(), n)));
  }
}

}  // namespace veltrane::rdm
