// SPDX-License-Identifier: MIT
// Arbitrary lines for the control socket's command parser: it never crashes,
// every command it accepts stays within the frame and its limits, and every
// refusal carries a reason that fits on the one reply line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tarvex/src/control_protocol.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "control line: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const tarvex::ParsedCommand parsed = tarvex::ParseCommand(line);
  if (!parsed.command) {
    if (parsed.error.empty()) Fail("refused without a reason");
    // The reason goes back as one line: nothing unprintable may break it.
    for (char c : parsed.error) {
      if (c < 0x20 || c > 0x7e) Fail("unprintable byte in the reason");
    }
    return 0;
  }
  const tarvex::Command& c = *parsed.command;
  if (c.first < 1 || c.first - 1 + c.count > tarvex::kFrameLen) Fail("channels past the frame");
  switch (c.verb) {
    case tarvex::Verb::kGetOutput:
    case tarvex::Verb::kGetInput:
      if (c.count < 1) Fail("asks for no channel");
      break;
    case tarvex::Verb::kSetInput:
      if (c.count < 1) Fail("sets no channel");
      break;
    case tarvex::Verb::kStep:
      if (c.frames < 1 || c.frames > tarvex::kMaxStepFrames) Fail("frame count out of range");
      break;
    default:
      break;
  }
  return 0;
}
