// SPDX-License-Identifier: MIT
// The library's messages for the program's log (tarvex_set_message_proc):
// told on any thread, handed to the program's procedure on its own thread by
// the next dispatch; stderr lines while it has none.
#pragma once

#include <cstdint>
#include <string>

#include "tarvex/include/tarvex.h"

namespace tarvex {

struct Message {
  std::int32_t level = TARVEX_LEVEL_WARNING;
  std::int32_t event = TARVEX_EVENT_NONE;
  std::string serial;  // "" when none is known
  std::string path;
  std::string text;
};

// Any thread.
void Tell(const Message& message);
void SetMessageProc(TarvexMessageProc proc);
// On the program's thread, after a dispatch.
void DeliverMessages();

}  // namespace tarvex
