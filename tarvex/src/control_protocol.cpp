// SPDX-License-Identifier: MIT
#include "tarvex/src/control_protocol.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "tarvex/src/registry.h"
#include "tarvex/src/serial.h"
#include "tarvex/src/virtual_device.h"

namespace tarvex {
namespace {

constexpr std::string_view kHelp =
    "commands: list | plug SERIAL | unplug SERIAL | set-input SERIAL FIRST V... | "
    "get-output SERIAL [FIRST [N]] | get-output-change SERIAL [FIRST [N]] | get-input SERIAL "
    "[FIRST [N]] | get-mode SERIAL | "
    "get-timing SERIAL | get-version SERIAL | set-version SERIAL VERSION | "
    "loopback SERIAL on|off | step [N] | clock on|off";

struct VerbName {
  std::string_view name;
  Verb verb;
  bool needs_serial;
};

constexpr VerbName kVerbs[] = {
    {"help", Verb::kHelp, false},
    {"list", Verb::kList, false},
    {"plug", Verb::kPlug, true},
    {"unplug", Verb::kUnplug, true},
    {"set-input", Verb::kSetInput, true},
    {"get-output", Verb::kGetOutput, true},
    {"get-output-change", Verb::kGetOutputChange, true},
    {"get-input", Verb::kGetInput, true},
    {"get-mode", Verb::kGetMode, true},
    {"get-timing", Verb::kGetTiming, true},
    {"get-version", Verb::kGetVersion, true},
    {"set-version", Verb::kSetVersion, true},
    {"loopback", Verb::kLoopback, true},
    {"step", Verb::kStep, false},
    {"clock", Verb::kClock, false},
};

std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A whole number 0..max, decimal or 0x hexadecimal, nothing else.
std::optional<unsigned long> Number(std::string_view word, unsigned long max) {
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  if (word.empty() || word[0] == '+' || word[0] == '-') return std::nullopt;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (ec != std::errc() || end != word.data() + word.size() || value > max) return std::nullopt;
  return value;
}

std::optional<bool> OnOff(std::string_view word) {
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

std::string Quoted(std::string_view word) {
  // Echo at most a little of what we were sent, and only printable bytes.
  std::string out = "\"";
  for (char c : word.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (word.size() > 40) out += "...";
  return out + "\"";
}

ParsedCommand Fail(std::string why) {
  return {std::nullopt, std::move(why)};
}

}  // namespace

ParsedCommand ParseCommand(std::string_view line) {
  if (line.size() > kMaxLineLen) {
    return Fail("line longer than " + std::to_string(kMaxLineLen) + " bytes");
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto words = Split(line);
  if (words.empty()) return Fail("empty command (try help)");

  const VerbName* verb = nullptr;
  for (const auto& v : kVerbs) {
    if (v.name == words[0]) verb = &v;
  }
  if (verb == nullptr) return Fail("unknown command " + Quoted(words[0]) + " (try help)");

  Command c;
  c.verb = verb->verb;
  std::size_t next = 1;
  if (verb->needs_serial) {
    if (words.size() < 2) return Fail(std::string(verb->name) + " needs a serial");
    const auto serial = ParseSerial(words[1]);
    if (!serial) {
      return Fail(Quoted(words[1]) + " is not a serial (16 printable characters, not all '0')");
    }
    c.serial = *serial;
    next = 2;
  }
  const std::size_t args = words.size() - next;
  auto arg = [&](std::size_t i) { return words[next + i]; };
  auto too_many = [&](std::size_t allowed) {
    return Fail(std::string(verb->name) + " takes " +
                (allowed == 0 ? std::string("no more") : "at most " + std::to_string(allowed)) +
                " arguments here");
  };

  switch (c.verb) {
    case Verb::kHelp:
    case Verb::kList:
    case Verb::kPlug:
    case Verb::kUnplug:
    case Verb::kGetMode:
    case Verb::kGetTiming:
    case Verb::kGetVersion:
      if (args != 0) return too_many(0);
      break;
    case Verb::kSetInput: {
      if (args < 2) return Fail("set-input needs SERIAL FIRST LEVEL...");
      const auto first = Number(arg(0), kFrameLen);
      if (!first || *first < 1) return Fail("channel " + Quoted(arg(0)) + " is not 1..512");
      c.first = *first;
      const std::size_t n = args - 1;
      if (n > kFrameLen - (c.first - 1)) {
        return Fail(std::to_string(n) + " levels from channel " + std::to_string(c.first) +
                    " go past channel 512");
      }
      for (std::size_t i = 0; i < n; ++i) {
        const auto v = Number(arg(1 + i), 255);
        if (!v) return Fail("level " + Quoted(arg(1 + i)) + " is not 0..255");
        c.levels[i] = static_cast<std::uint8_t>(*v);
      }
      c.count = n;
      break;
    }
    case Verb::kGetOutput:
    case Verb::kGetOutputChange:
    case Verb::kGetInput: {
      if (args > 2) return too_many(2);
      if (args >= 1) {
        const auto first = Number(arg(0), kFrameLen);
        if (!first || *first < 1) return Fail("channel " + Quoted(arg(0)) + " is not 1..512");
        c.first = *first;
      }
      c.count = kFrameLen - (c.first - 1);
      if (args == 2) {
        const auto n = Number(arg(1), kFrameLen);
        if (!n || *n < 1 || *n > c.count) {
          return Fail("count " + Quoted(arg(1)) + " is not 1.." + std::to_string(c.count));
        }
        c.count = *n;
      }
      break;
    }
    case Verb::kSetVersion: {
      if (args != 1) return Fail("set-version needs SERIAL VERSION");
      const auto v = Number(arg(0), 0xffff);
      if (!v) return Fail("version " + Quoted(arg(0)) + " is not 0..0xFFFF");
      c.version = static_cast<std::uint16_t>(*v);
      break;
    }
    case Verb::kLoopback:
    case Verb::kClock: {
      if (args != 1) return Fail(std::string(verb->name) + " needs on or off");
      const auto on = OnOff(arg(0));
      if (!on) return Fail(Quoted(arg(0)) + " is neither on nor off");
      c.on = *on;
      break;
    }
    case Verb::kStep: {
      if (args > 1) return too_many(1);
      if (args == 1) {
        const auto n = Number(arg(0), kMaxStepFrames);
        if (!n || *n < 1) {
          return Fail("frame count " + Quoted(arg(0)) + " is not 1.." +
                      std::to_string(kMaxStepFrames));
        }
        c.frames = static_cast<int>(*n);
      }
      break;
    }
  }
  return {c, {}};
}

namespace {

std::string Levels(const Frame& frame, std::size_t first, std::size_t count) {
  std::string out = "ok";
  for (std::size_t i = first - 1; i < first - 1 + count; ++i) {
    out += ' ';
    out += std::to_string(frame[i]);
  }
  return out;
}

std::string VersionText(std::uint16_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%04X (v%u.%02X)", v, v >> 8, v & 0xffu);
  return text;
}

std::string TimingText(const AdvTxConfig& t) {
  char text[160];
  std::snprintf(text, sizeof text,
                "control=%u break=%u mab=%u interbyte=%u interframe=%u channels=%d startbyte=%d",
                t.control, t.break_time, t.mab_time, t.interbyte_time, t.interframe_time,
                t.channel_count, t.start_byte);
  return text;
}

}  // namespace

std::string ExecuteCommand(const Command& c, Registry& registry, VirtualBackend& backend) {
  const std::string serial = SerialText(c.serial);
  std::shared_ptr<VirtualDevice> device;
  switch (c.verb) {
    case Verb::kSetInput:
    case Verb::kGetOutput:
    case Verb::kGetOutputChange:
    case Verb::kGetInput:
    case Verb::kGetMode:
    case Verb::kGetTiming:
    case Verb::kGetVersion:
    case Verb::kSetVersion:
    case Verb::kLoopback:
      device = backend.Find(c.serial);
      if (!device) return "error: no virtual device " + serial;
      break;
    default:
      break;
  }

  switch (c.verb) {
    case Verb::kHelp:
      return "ok " + std::string(kHelp);
    case Verb::kList: {
      std::string out = "ok";
      bool first = true;
      for (const auto& d : registry.Devices()) {
        out += first ? " " : " | ";
        first = false;
        out += SerialText(d.serial);
        const auto v = backend.Find(d.serial);
        out += v ? " virtual" : " hardware";
        out += d.linked ? " linked" : " unlinked";
        if (v) {
          out += " mode=" + std::to_string(v->Mode());
          out += v->Loopback() ? " loopback=on" : " loopback=off";
        }
      }
      return out;
    }
    case Verb::kPlug:
      if (backend.Find(c.serial)) return "error: " + serial + " is already plugged in";
      if (!backend.Plug(c.serial)) {
        return "error: " + serial + " refused (already connected, or 32 devices connected)";
      }
      return "ok";
    case Verb::kUnplug:
      if (!backend.Unplug(c.serial)) return "error: no virtual device " + serial;
      return "ok";
    case Verb::kSetInput:
      device->SetExternalInput(c.first, std::span(c.levels.data(), c.count));
      return "ok";
    case Verb::kGetOutput:
      return Levels(device->DmxOutput(), c.first, c.count);
    case Verb::kGetOutputChange: {
      std::int64_t ns = 0;
      const Frame out = device->DmxOutputChange(&ns);
      return "ok " + std::to_string(ns) + Levels(out, c.first, c.count).substr(2);
    }
    case Verb::kGetInput:
      return Levels(device->DmxInput(), c.first, c.count);
    case Verb::kGetMode:
      return "ok " + std::to_string(device->Mode());
    case Verb::kGetTiming: {
      const TimingState t = device->Timing();
      return "ok " + TimingText(t.current) + " set=" + std::to_string(t.set_count) +
             " stored=" + (t.stored ? "{" + TimingText(*t.stored) + "}" : std::string("none"));
    }
    case Verb::kGetVersion:
      return "ok " + VersionText(device->Version());
    case Verb::kSetVersion:
      device->SetVersion(c.version);
      return "ok";
    case Verb::kLoopback:
      device->SetLoopback(c.on);
      return "ok";
    case Verb::kStep:
      backend.Step(c.frames);
      return "ok";
    case Verb::kClock:
      backend.SetClockRunning(c.on);
      return "ok";
  }
  return "error: internal: unhandled command";
}

std::string RunControlLine(std::string_view line, Registry& registry, VirtualBackend& backend) {
  const ParsedCommand parsed = ParseCommand(line);
  if (!parsed.command) return "error: " + parsed.error;
  return ExecuteCommand(*parsed.command, registry, backend);
}

}  // namespace tarvex
