// Feeds arbitrary bytes to the control protocol's parser: it must never crash,
// and every line it accepts must stay within the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvex/src/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const tarvex::ParsedCommand parsed = tarvex::ParseCommand(line);
  if (parsed.command) {
    const tarvex::Command& c = *parsed.command;
    if (c.first < 1 || c.first - 1 + c.count > tarvex::kFrameLen) std::abort();
  } else if (parsed.error.empty()) {
    std::abort();
  }
  return 0;
}
