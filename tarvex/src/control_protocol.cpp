// SPDX-License-Identifier: MIT
#include "tarvex/src/control_protocol.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "rdm/emulated_line.h"
#include "tarvex/src/registry.h"
#include "tarvex/src/serial.h"
#include "tarvex/src/virtual_device.h"

namespace tarvex {
namespace {

// Turns a line of text into an action on the virtual devices and a text answer that begins with
// "ok" or "error: ". RunControlLine gives the line to ParseCommand, which checks words, ranges and
// counts from the text alone and yields a Command or an error; ExecuteCommand then applies the
// Command to the registry and the virtual backend. Nothing is remembered here between lines, and a
// line that fails to parse changes no device. A new verb needs a row in kVerbs, a case in the
// switches of both functions and, if it acts on an existing device, a place in the lookup switch
// too.
constexpr std::string_view kHelp =
    "commands: list | plug SERIAL | unplug SERIAL | set-input SERIAL FIRST V... | "
    "get-output SERIAL [FIRST [N]] | get-output-change SERIAL [FIRST [N]] | get-input SERIAL "
    "[FIRST [N]] | get-mode SERIAL | "
    "get-timing SERIAL | get-version SERIAL | set-version SERIAL VERSION | "
    "loopback SERIAL on|off | step [N] | clock on|off | rdm-add SERIAL UID [FOOTPRINT [START]] | "
    "rdm-remove SERIAL UID | rdm-list SERIAL | rdm-show SERIAL UID | "
    "rdm-set SERIAL UID address N|footprint N|identify on|off|label TEXT...";

struct VerbName {
  std::string_view name;
  Verb verb;
  // When set, ParseCommand takes the second word as the serial and counts arguments from the
  // third: in "set-input S 5 10", argument 0 is "5".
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
    {"rdm-add", Verb::kRdmAdd, true},
    {"rdm-remove", Verb::kRdmRemove, true},
    {"rdm-list", Verb::kRdmList, true},
    {"rdm-show", Verb::kRdmShow, true},
    {"rdm-set", Verb::kRdmSet, true},
};

// The words are views into `line`, so its characters must outlive the result. Runs of blanks count
// as one separator and never produce an empty word.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // After trailing blanks the scan reaches the end with start equal to i; this test keeps that
    // from adding an empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A whole number 0..max, decimal or 0x hexadecimal, nothing else.
std::optional<unsigned long> Number(std::string_view word, unsigned long max) {
  int base = 10;
  // At least one digit must follow the prefix. A bare "0x" stays decimal and is rejected below,
  // because parsing stops at the 'x'; "0x1F" becomes "1F" in base 16, giving 31.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  }
  if (word.empty() || word[0] == '+' || word[0] == '-') return std::nullopt;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  // from_chars stops quietly at the first character that does not fit, so "12a" would pass as 12
  // without the test on `end`. A number too big for unsigned long shows up in `ec`, and a smaller
  // one above the limit in the last test.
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
  // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where it
  // is unsigned, they fail the second. Either way they print as '?'.
  for (char c : word.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (word.size() > 40) out += "...";
  return out + "\"";
}

// The absent command is what marks a failure: RunControlLine tests for that and not for an empty
// error text.
ParsedCommand Fail(std::string why) {
  return {std::nullopt, std::move(why)};
}

}  // namespace

// Reads left to right: verb, serial if the verb takes one, then arguments, returning at the first
// word that does not fit. Optional arguments left out keep the defaults of Command unless a case
// below sets its own.
ParsedCommand ParseCommand(std::string_view line) {
  // Tested before the carriage return is dropped, so a trailing '\r' counts toward the limit.
  if (line.size() > kMaxLineLen) {
    return Fail("line longer than " + std::to_string(kMaxLineLen) + " bytes");
  }
  // Split does not treat '\r' as a blank, so with CRLF line ends it would stick to the last word,
  // and "on\r" would not match "on".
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
  // Cannot wrap around: the checks above ensure at least one word, or two when a serial was taken.
  const std::size_t args = words.size() - next;
  // Does no bounds check, so each case must compare `args` with what it needs before calling this.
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
      // Channels run from 1 to 512, so from channel 510 there is room for 512 - 509 = 3 levels.
      // This also limits n to 512 before the loop writes to c.levels.
      if (n > kFrameLen - (c.first - 1)) {
        return Fail(std::to_string(n) + " levels from channel " + std::to_string(c.first) +
                    " go past channel 512");
      }
      for (std::size_t i = 0; i < n; ++i) {
        const auto v = Number(arg(1 + i), 255);
        if (!v) return Fail("level " + Quoted(arg(1 + i)) + " is not 0..255");
        // Levels are packed from index 0 whatever the first channel is; SetExternalInput receives
        // c.first separately.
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
      // Without a count the range runs to the end of the frame: from channel 500 that is 512 - 499
      // = 13 channels. The same figure is the upper bound for an explicit count, so the range
      // cannot pass channel 512, which Levels relies on.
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
    case Verb::kRdmList:
      if (args != 0) return too_many(0);
      break;
    case Verb::kRdmAdd:
    case Verb::kRdmRemove:
    case Verb::kRdmShow:
    case Verb::kRdmSet: {
      if (args < 1) return Fail(std::string(verb->name) + " needs SERIAL UID");
      const auto uid = veltrane::rdm::ParseUid(arg(0));
      if (!uid) return Fail(Quoted(arg(0)) + " is not a UID (MMMM:DDDDDDDD, hexadecimal)");
      // A broadcast UID addresses a group of responders, so it cannot identify the single one
      // these commands work on.
      if (veltrane::rdm::IsBroadcast(*uid)) return Fail(Quoted(arg(0)) + " is a broadcast UID");
      c.uid = *uid;
      if (c.verb == Verb::kRdmAdd) {
        if (args > 3) return too_many(3);
        // For rdm-add `value` carries the footprint, one channel unless given. For rdm-set the
        // same member carries the address, the footprint or the identify state, as `field` tells.
        c.value = 1;
        if (args >= 2) {
          const auto n = Number(arg(1), kFrameLen);
          if (!n) return Fail("footprint " + Quoted(arg(1)) + " is not 0..512");
          c.value = static_cast<std::uint16_t>(*n);
        }
        if (args == 3) {
          const auto n = Number(arg(2), kFrameLen);
          if (!n || *n < 1) return Fail("start address " + Quoted(arg(2)) + " is not 1..512");
          c.start = static_cast<std::uint16_t>(*n);
        }
      } else if (c.verb == Verb::kRdmSet) {
        if (args < 3)
          return Fail("rdm-set needs SERIAL UID address|footprint|identify|label VALUE");
        const std::string_view what = arg(1);
        if (what == "label") {
          for (std::size_t i = 2; i < args; ++i) {
            // The label is put back together from words, so any run of blanks inside it shrinks to
            // one space: "Main   left" is stored as "Main left". Since at least one word is
            // required, this command cannot set an empty label.
            if (!c.text.empty()) c.text += ' ';
            c.text += arg(i);
          }
          if (c.text.size() > 32) return Fail("a label is at most 32 characters");
          c.field = RdmField::kLabel;
          // Leaves the whole switch here, because a label of several words would fail the exact
          // argument count that the other fields must meet.
          break;
        }
        if (args != 3) return too_many(3);
        if (what == "identify") {
          const auto on = OnOff(arg(2));
          if (!on) return Fail(Quoted(arg(2)) + " is neither on nor off");
          c.field = RdmField::kIdentify;
          c.value = *on ? 1 : 0;
        } else if (what == "address" || what == "footprint") {
          const auto n = Number(arg(2), kFrameLen);
          const bool address = what == "address";
          // DMX addresses start at 1, while a footprint of 0 is allowed for a responder that takes
          // no channels.
          if (!n || (address && *n < 1)) {
            return Fail(std::string(what) + " " + Quoted(arg(2)) + " is not " +
                        (address ? "1..512" : "0..512"));
          }
          c.field = address ? RdmField::kAddress : RdmField::kFootprint;
          c.value = static_cast<std::uint16_t>(*n);
        } else {
          return Fail(Quoted(what) + " is none of address, footprint, identify, label");
        }
      } else if (args > 1) {
        // Only rdm-remove and rdm-show get here; they take the UID and nothing more.
        return too_many(1);
      }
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

// Converts channel numbers from 1 to frame indices from 0: first 3 with count 2 reads frame[2] and
// frame[3]. Indices are not checked, so the caller must pass a range inside the frame, as
// ParseCommand ensures.
std::string Levels(const Frame& frame, std::size_t first, std::size_t count) {
  std::string out = "ok";
  for (std::size_t i = first - 1; i < first - 1 + count; ++i) {
    out += ' ';
    out += std::to_string(frame[i]);
  }
  return out;
}

// The high byte prints in decimal and the low byte as two hexadecimal digits, so 0x0144 becomes
// "0x0144 (v1.44)".
std::string VersionText(std::uint16_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%04X (v%u.%02X)", v, v >> 8, v & 0xffu);
  return text;
}

std::string TimingText(const AdvTxConfig& t) {
  // Large enough for the extreme value of each field, signs included, which comes to 109
  // characters.
  char text[160];
  std::snprintf(text, sizeof text,
                "control=%u break=%u mab=%u interbyte=%u interframe=%u channels=%d startbyte=%d",
                t.control, t.break_time, t.mab_time, t.interbyte_time, t.interframe_time,
                t.channel_count, t.start_byte);
  return text;
}

std::string ResponderText(const veltrane::rdm::Responder& r) {
  const veltrane::rdm::DeviceInfo info = r.device_info();
  char text[200];
  std::snprintf(text, sizeof text,
                "uid=%s model=0x%04X category=0x%04X footprint=%u personality=%u/%u address=%u "
                "subdevices=%u identify=%s muted=%s label=",
                veltrane::rdm::FormatUid(r.uid()).c_str(), info.model_id, info.product_category,
                info.footprint, info.personality, info.personality_count, r.config().start_address,
                info.sub_device_count, r.config().identify ? "on" : "off",
                r.muted() ? "on" : "off");
  // The label goes last because it may contain spaces, and is appended outside the fixed buffer so
  // that its length cannot cut the text short.
  return text + r.config().label;
}

// Add, remove and list work on the line as a whole; show and set first need a responder with that
// UID, so the lookup sits between the two groups.
std::string RdmCommand(const Command& c, veltrane::rdm::EmulatedLine& line) {
  const std::string uid = veltrane::rdm::FormatUid(c.uid);
  if (c.verb == Verb::kRdmList) {
    std::string out = "ok";
    bool first = true;
    for (const auto& r : line.responders()) {
      // The first entry follows "ok" after a space and later ones after " | ". With no responders
      // the answer is a bare "ok".
      out += first ? " " : " | ";
      first = false;
      out += veltrane::rdm::FormatUid(r.uid()) +
             " address=" + std::to_string(r.config().start_address) +
             " footprint=" + std::to_string(r.config().footprint) +
             " identify=" + (r.config().identify ? "on" : "off");
    }
    return out;
  }
  if (c.verb == Verb::kRdmAdd) {
    veltrane::rdm::ResponderConfig config;
    config.uid = c.uid;
    config.footprint = c.value;
    config.start_address = c.start;
    if (!line.Add(config)) return "error: " + uid + " is already on the line";
    return "ok";
  }
  if (c.verb == Verb::kRdmRemove) {
    return line.Remove(c.uid) ? "ok" : "error: no responder " + uid;
  }
  veltrane::rdm::Responder* r = line.Find(c.uid);
  if (r == nullptr) return "error: no responder " + uid;
  if (c.verb == Verb::kRdmShow) return "ok " + ResponderText(*r);
  switch (c.field) {
    case RdmField::kAddress:
      r->SetStartAddress(c.value);
      break;
    case RdmField::kFootprint:
      r->SetFootprint(c.value);
      break;
    case RdmField::kIdentify:
      r->SetIdentify(c.value != 0);
      break;
    case RdmField::kLabel:
      r->SetLabel(c.text);
      break;
  }
  return "ok";
}

}  // namespace

std::string ExecuteCommand(const Command& c, Registry& registry, VirtualBackend& backend) {
  const std::string serial = SerialText(c.serial);
  // Holding a shared_ptr keeps the device object alive until the command ends, even if it is
  // unplugged meanwhile.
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
    case Verb::kRdmAdd:
    case Verb::kRdmRemove:
    case Verb::kRdmList:
    case Verb::kRdmShow:
    case Verb::kRdmSet:
      // Looked up once here so that the cases below can use `device` without a null test. Only the
      // virtual backend is searched, so the serial of a hardware device ends in this error as
      // well.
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
      // The registry lists devices of all backends, and those the virtual backend does not know
      // are reported as hardware. Mode and loopback are read from the VirtualDevice, so only
      // virtual entries show them.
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
      // Gives the common mistake its own message. Plug can still be refused afterwards, when a
      // hardware device holds the serial or the list is full.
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
      // Levels begins with "ok"; substr(2) drops that but keeps the space after it. A time of 1000
      // with levels 5 and 10 gives "ok 1000 5 10".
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
    case Verb::kRdmAdd:
    case Verb::kRdmRemove:
    case Verb::kRdmList:
    case Verb::kRdmShow:
    case Verb::kRdmSet:
      // The answer is built as text inside the callback, so no reference to a responder leaves it.
      return device->WithResponders(
          [&](veltrane::rdm::EmulatedLine& line) { return RdmCommand(c, line); });
  }
  // Reached only by a verb without a case above; running off the end of a function that returns a
  // value would be undefined.
  return "error: internal: unhandled command";
}

std::string RunControlLine(std::string_view line, Registry& registry, VirtualBackend& backend) {
  const ParsedCommand parsed = ParseCommand(line);
  // Parse errors get their prefix here, whereas ExecuteCommand's errors already carry it.
  if (!parsed.command) return "error: " + parsed.error;
  return ExecuteCommand(*parsed.command, registry, backend);
}

}  // namespace tarvex
