// SPDX-License-Identifier: MIT
#include "tarvex/src/messages.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "tarvex/src/library.h"

namespace tarvex {
namespace {

// Bounded: a program that never dispatches loses the oldest.
constexpr std::size_t kKept = 256;

// mu guards both fields. Messages gather in kept only while proc is set.
struct Messages {
  std::mutex mu;
  TarvexMessageProc proc = nullptr;
  std::deque<Message> kept;
};

Messages& TheMessages() {
  static Messages messages;
  return messages;
}

}  // namespace

void Tell(const Message& message) {
  Messages& m = TheMessages();
  bool kept = false;
  {
    const std::lock_guard lock(m.mu);
    if (m.proc != nullptr) {
      if (m.kept.size() == kKept) m.kept.pop_front();
      m.kept.push_back(message);
      kept = true;
    }
  }
  // Runs after the lock is released, because TheLibrary may first have to create the whole
  // library.
  if (kept) {
    TheLibrary().registry.RequestDispatch();
  } else {
    std::fprintf(stderr, "tarvex: %s\n", message.text.c_str());
  }
}

void SetMessageProc(TarvexMessageProc proc) {
  Messages& m = TheMessages();
  const std::lock_guard lock(m.mu);
  m.proc = proc;
  // Messages still waiting are dropped here, not printed.
  if (proc == nullptr) m.kept.clear();
}

// Takes one message at a time and calls the procedure without the lock, so it may itself call Tell
// or SetMessageProc. Reading proc anew each time lets a replacement receive the rest.
void DeliverMessages() {
  Messages& m = TheMessages();
  for (;;) {
    Message message;
    TarvexMessageProc proc = nullptr;
    {
      const std::lock_guard lock(m.mu);
      if (m.kept.empty() || m.proc == nullptr) return;
      message = std::move(m.kept.front());
      m.kept.pop_front();
      proc = m.proc;
    }
    proc(message.level, message.event, message.serial.c_str(), message.path.c_str(),
         message.text.c_str());
  }
}

}  // namespace tarvex
