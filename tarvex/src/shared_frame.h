// SPDX-License-Identifier: MIT
// A DMX frame that one thread publishes and other threads read whole, without
// a lock: the program's output as the library's frame clock takes it.
//
// A sequence lock over 64 words of 8 bytes. Every word is an atomic, so no
// access is a data race under the memory model (ThreadSanitizer sees none),
// and each byte is always one whole channel value. The sequence is odd while a
// publication is under way; a reader that saw it odd, or saw it move while it
// copied, copies again. So a reader gets one published frame, never parts of
// two, and the writer never waits. Without fences (which ThreadSanitizer does
// not model): the words are stored with release and loaded with acquire, so a
// reader that got any word of a newer publication sees the sequence moved
// when it looks again; on x86 these are plain moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "tarvex/src/backend.h"

namespace tarvex {

class SharedFrame {
 public:
  static constexpr std::size_t kWords = kFrameLen / sizeof(std::uint64_t);

  // One writing thread at a time (the program's).
  void Publish(FrameView frame) {
    const std::uint64_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kWords; ++i) {
      std::uint64_t w;
      std::memcpy(&w, frame.data() + i * sizeof w, sizeof w);
      words_[i].store(w, std::memory_order_release);
    }
    // Sequentially consistent, for the check of the clock's state that
    // follows a publication (VirtualBackend::OutputPublished).
    sequence_.store(s + 2, std::memory_order_seq_cst);
  }

  // Any thread. Copies the frame last published into `out` and returns its
  // sequence number (even; 0 before the first publication).
  std::uint64_t Read(Frame& out) const {
    for (int attempt = 0;; ++attempt) {
      const std::uint64_t before = sequence_.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        std::uint64_t copy[kWords];
        for (std::size_t i = 0; i < kWords; ++i) copy[i] = words_[i].load(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) {
          std::memcpy(out.data(), copy, kFrameLen);
          return before;
        }
      }
      // A publication takes some tens of nanoseconds, unless its thread was
      // preempted in the middle: then let it run.
      if (attempt >= 64) std::this_thread::yield();
    }
  }

  // Whether the frame last published holds `frame` (the writing thread only:
  // it reads back its own stores).
  bool Holds(FrameView frame) const {
    for (std::size_t i = 0; i < kWords; ++i) {
      std::uint64_t w;
      std::memcpy(&w, frame.data() + i * sizeof w, sizeof w);
      if (words_[i].load(std::memory_order_relaxed) != w) return false;
    }
    return true;
  }

  // The sequence number of the frame last published (any thread).
  std::uint64_t sequence() const { return sequence_.load(std::memory_order_seq_cst); }

 private:
  alignas(64) std::atomic<std::uint64_t> sequence_{0};
  alignas(64) std::atomic<std::uint64_t> words_[kWords]{};
};

}  // namespace tarvex
