// SPDX-License-Identifier: MIT
#include "rdm/emulated_line.h"

#include <algorithm>

namespace veltrane::rdm {

// Carries a request to the responders and merges what they answer into one reply. The loop goes on
// even after a collision, because answering can change a responder's own state, such as its mute
// flag. The first answer is kept whole; later ones are ORed into it or turn the reply into a
// collision.
LineReply EmulatedLine::Transact(std::span<const std::uint8_t> request) {
  ++transactions_;
  LineReply out;
  std::size_t answers = 0;
  for (Responder& r : responders_) {
    const LineReply a = r.Answer(request);
    if (a.kind == LineReply::Kind::kNone) continue;
    ++answers;
    if (answers == 1) {
      out = a;
      continue;
    }
    if (a.kind == LineReply::Kind::kDub && out.kind == LineReply::Kind::kDub) {
      out.size = std::max(out.size, a.size);
      for (std::size_t i = 0; i < a.size; ++i) out.bytes[i] |= a.bytes[i];
    } else {
      out.kind = LineReply::Kind::kCollision;
    }
  }
  return out;
}

bool EmulatedLine::Add(ResponderConfig config) {
  if (Find(config.uid) != nullptr) return false;
  // May move the stored responders, so a pointer from an earlier Find() must not be used
  // afterwards.
  responders_.emplace_back(std::move(config));
  return true;
}

bool EmulatedLine::Remove(const Uid& uid) {
  return std::erase_if(responders_, [&](const Responder& r) { return r.uid() == uid; }) > 0;
}

Responder* EmulatedLine::Find(const Uid& uid) {
  for (Responder& r : responders_) {
    if (r.uid() == uid) return &r;
  }
  return nullptr;
}

}  // namespace veltrane::rdm
