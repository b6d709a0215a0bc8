// SPDX-License-Identifier: MIT
// Several emulated responders on one line. Every responder hears every
// request; when more than one answers a DISC_UNIQUE_BRANCH their bytes
// overlap, which is emulated by ORing them byte by byte (a driver that
// holds a line low wins over one that lets it rise): the result keeps the
// shape of an answer but its checksum fails, as on a real line. Two answers
// to any other request (two responders with one UID) are a collision.
//
// Not thread-safe: its owner guards it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "rdm/line.h"
#include "rdm/responder.h"

namespace veltrane::rdm {

class EmulatedLine final : public Line {
 public:
  LineReply Transact(std::span<const std::uint8_t> request) override;

  // False when a responder with that UID is already on the line.
  bool Add(ResponderConfig config);
  bool Remove(const Uid& uid);
  void Clear() { responders_.clear(); }
  Responder* Find(const Uid& uid);
  std::vector<Responder>& responders() { return responders_; }
  const std::vector<Responder>& responders() const { return responders_; }
  std::size_t transactions() const { return transactions_; }

 private:
  std::vector<Responder> responders_;
  std::size_t transactions_ = 0;
};

}  // namespace veltrane::rdm
