// SPDX-License-Identifier: MIT
// A DMX line as the RDM controller sees it: put one request on it, get what
// came back. The discovery agent and the tests talk to this; a widget's
// backend and the emulated line implement it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rdm/dub.h"
#include "rdm/wire.h"

namespace veltrane::rdm {

struct LineReply {
  enum class Kind : std::uint8_t {
    kNone,       // nothing answered in time (or the request was a broadcast)
    kFrame,      // an RDM frame, START Code to checksum (still to be parsed)
    kDub,        // bytes answering DISC_UNIQUE_BRANCH (still to be decoded)
    kCollision,  // the line carried something unreadable
  };
  Kind kind = Kind::kNone;
  std::array<std::uint8_t, kMaxFrame> bytes{};
  std::size_t size = 0;

  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
  static LineReply Of(Kind kind, std::span<const std::uint8_t> b) {
    LineReply r;
    r.kind = kind;
    r.size = b.size() < r.bytes.size() ? b.size() : r.bytes.size();
    for (std::size_t i = 0; i < r.size; ++i) r.bytes[i] = b[i];
    return r;
  }
};

class Line {
 public:
  virtual ~Line() = default;
  // Sends one request frame (START Code to checksum) and returns the answer.
  virtual LineReply Transact(std::span<const std::uint8_t> request) = 0;
};

}  // namespace veltrane::rdm
