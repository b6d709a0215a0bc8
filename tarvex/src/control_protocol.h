// SPDX-License-Identifier: MIT
// The control protocol of the virtual devices: one command per line, one
// reply line per command, "ok ..." or "error: ...".
//
//   help                            the commands
//   list                            connected devices, " | " between them
//   plug SERIAL / unplug SERIAL     a virtual device comes or goes
//   set-input SERIAL FIRST V...     levels from channel FIRST (1-512) on the
//                                   external source, which replaces the loopback
//   get-output SERIAL [FIRST [N]]   levels of the DMX output line
//   get-output-change SERIAL [FIRST [N]]
//                                   CLOCK_MONOTONIC nanoseconds of the output
//                                   line's last change, then its levels
//   get-input SERIAL [FIRST [N]]    levels of the DMX input line
//   get-mode SERIAL                 0..7
//   get-timing SERIAL               the last advanced transmit timing
//   get-version SERIAL              e.g. 0x0104 (v1.04)
//   set-version SERIAL VERSION      0x0105 or 261
//   loopback SERIAL on|off          plug the loopback cable in, or cut it
//   step [N]                        refresh the lines N frame periods (1..100000)
//   clock on|off                    start or stop the library's frame clock
//   rdm-add SERIAL UID [FOOTPRINT [START]]
//                                   an emulated RDM responder behind the
//                                   device's output line (footprint 1 and
//                                   start address 1 unless given)
//   rdm-remove SERIAL UID           the responder leaves the line
//   rdm-list SERIAL                 the responders: UID, start address,
//                                   footprint, identify, " | " between them
//   rdm-show SERIAL UID             device info, identify, mute flag, label
//   rdm-set SERIAL UID address N | footprint N | identify on|off | label TEXT...
//
// UIDs are written MMMM:DDDDDDDD (hexadecimal).
// Numbers are decimal or hexadecimal with 0x. ParseCommand is a pure
// function of the line; ExecuteCommand does the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rdm/uid.h"
#include "tarvex/src/backend.h"

namespace tarvex {

class Registry;
class VirtualBackend;

inline constexpr std::size_t kMaxLineLen = 4096;  // bytes, without the line feed
inline constexpr int kMaxStepFrames = 100000;     // about 38 minutes of DMX

enum class Verb {
  kHelp,
  kList,
  kPlug,
  kUnplug,
  kSetInput,
  kGetOutput,
  kGetOutputChange,
  kGetInput,
  kGetMode,
  kGetTiming,
  kGetVersion,
  kSetVersion,
  kLoopback,
  kStep,
  kClock,
  kRdmAdd,
  kRdmRemove,
  kRdmList,
  kRdmShow,
  kRdmSet,
};

enum class RdmField { kAddress, kFootprint, kIdentify, kLabel };

struct Command {
  Verb verb = Verb::kHelp;
  Serial serial{};
  std::size_t first = 1;                // set-input, get-output, get-input: 1-based channel
  std::size_t count = 0;                // levels given (set-input) or wanted (get-*)
  Frame levels{};                       // set-input
  bool on = false;                      // loopback, clock
  std::uint16_t version = 0;            // set-version
  int frames = 1;                       // step
  veltrane::rdm::Uid uid;               // rdm-*
  RdmField field = RdmField::kAddress;  // rdm-set
  std::uint16_t value = 0;              // rdm-set address/footprint/identify, rdm-add footprint
  std::uint16_t start = 1;              // rdm-add
  std::string text;                     // rdm-set label
};

struct ParsedCommand {
  std::optional<Command> command;
  std::string error;  // why there is no command
};

ParsedCommand ParseCommand(std::string_view line);

// The reply line, without line feed.
std::string ExecuteCommand(const Command& command, Registry& registry, VirtualBackend& backend);
std::string RunControlLine(std::string_view line, Registry& registry, VirtualBackend& backend);

}  // namespace tarvex
