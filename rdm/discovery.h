// SPDX-License-Identifier: MIT
// The table of devices on a line and the controller's discovery of them
// (E1.20 7): a binary search of the UID space with DISC_UNIQUE_BRANCH, each
// responder found muted with DISC_MUTE so that it leaves the search.
//
// Full discovery forgets the table, un-mutes every responder (broadcast
// DISC_UN_MUTE) and searches the whole space. Incremental discovery keeps
// the table: it un-mutes every responder, mutes the ones it knows one by one
// (a known responder that does not answer its mute has left the line and
// leaves the table), then searches for the ones it does not know, which are
// the only ones still answering.
//
// The agent is a state machine that never waits: Next() gives the request to
// put on the line, Reply() takes what came back. So one agent serves a line
// driven on any thread at any pace (a widget's worker between its DMX frames,
// a test with an emulated line through RunDiscovery).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rdm/line.h"
#include "rdm/uid.h"
#include "rdm/wire.h"

namespace veltrane::rdm {

// The UIDs present on one line, in UID order.
class DeviceTable {
 public:
  bool Add(const Uid& uid);  // false when already there
  bool Remove(const Uid& uid);
  bool Contains(const Uid& uid) const;
  void Clear() { uids_.clear(); }
  const std::vector<Uid>& uids() const { return uids_; }
  std::size_t size() const { return uids_.size(); }

 private:
  std::vector<Uid> uids_;
};

enum class DiscoveryMode : std::uint8_t { kFull, kIncremental };

struct DiscoveryStats {
  std::size_t requests = 0;    // put on the line
  std::size_t branches = 0;    // DISC_UNIQUE_BRANCH requests
  std::size_t collisions = 0;  // branch answers that could not be read
  std::size_t no_mute = 0;     // mutes that got no answer
  bool gave_up = false;        // stopped at kMaxRequests
};

class DiscoveryAgent {
 public:
  // Bounds a search on a line that never settles (a responder that cannot be
  // muted, constant noise): 60 fixtures take about 1 500 requests.
  static constexpr std::size_t kMaxRequests = 20000;
  static constexpr int kMuteTries = 3;    // a mute is sent this often before giving up
  static constexpr int kLeafRetries = 3;  // collisions on a one-UID branch, then dropped

  explicit DiscoveryAgent(const Uid& controller) : controller_(controller) {}

  // Starts over. `known` is the table to refresh (ignored for kFull).
  void Start(DiscoveryMode mode, const DeviceTable& known);
  // Writes the next request into `out` and returns its size, or 0 when the
  // discovery is over (then done() is true).
  std::size_t Next(FrameBuffer& out);
  // What came back for the request Next() gave last.
  void Reply(const LineReply& reply);

  bool done() const { return state_ == State::kDone; }
  const DeviceTable& table() const { return table_; }
  const std::vector<Uid>& added() const { return added_; }
  const std::vector<Uid>& removed() const { return removed_; }
  const DiscoveryStats& stats() const { return stats_; }

 private:
  enum class State : std::uint8_t { kIdle, kUnMute, kMuteKnown, kBranch, kMuteFound, kDone };
  struct Range {
    std::uint64_t lower;
    std::uint64_t upper;
    int leaf_retries = 0;
  };

  std::size_t Build(const Uid& destination, std::uint16_t pid, std::span<const std::uint8_t> data,
                    FrameBuffer& out);
  bool MuteAnswered(const LineReply& reply, const Uid& uid) const;
  void Split();  // the branch on top collided

  const Uid controller_;
  State state_ = State::kIdle;
  DeviceTable table_;
  std::vector<Uid> added_;
  std::vector<Uid> removed_;
  std::vector<Uid> to_mute_;   // known UIDs still to mute (incremental)
  std::vector<Range> ranges_;  // branches still to search, the next on top
  Uid candidate_;              // the UID a branch answered with
  int mute_tries_ = 0;
  std::uint8_t transaction_ = 0;
  DiscoveryStats stats_;
};

// Runs a whole discovery on a line that answers at once (an emulated line).
void RunDiscovery(Line& line, DiscoveryAgent& agent);

}  // namespace veltrane::rdm
