// SPDX-License-Identifier: MIT
// The JSON API's bodies as the model's commands: one row per body, with the
// commands it becomes or the start of the error that names its field.
#include "web/request_mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace veltrane::web {
namespace {

// A command as one line of text, so that a row reads like what it means.
std::string Text(const config::Command& command) {
  // The visitor is one generic lambda, and if constexpr compiles just the branch that fits the
  // command's type, so each branch may use fields that other commands lack. The return type is
  // spelled out because some branches return a string literal and others a std::string.
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, config::BindDevice>) {
          return "bind " + std::to_string(c.port) + " " + c.serial + " " + std::to_string(c.mode);
        } else if constexpr (std::is_same_v<C, config::UnbindDevice>) {
          return "unbind " + std::to_string(c.port);
        } else if constexpr (std::is_same_v<C, config::SetMode>) {
          return "mode " + std::to_string(c.port) + " " + std::to_string(c.mode);
        } else if constexpr (std::is_same_v<C, config::SetOutputUniverse>) {
          return "out " + std::to_string(c.port) + " " + std::to_string(c.universe);
        } else if constexpr (std::is_same_v<C, config::SetInputUniverse>) {
          return "in " + std::to_string(c.port) + " " + std::to_string(c.universe);
        } else if constexpr (std::is_same_v<C, config::SetProtocol>) {
          return std::string("protocol ") + std::to_string(c.port) + " " + ProtocolName(c.protocol);
        } else if constexpr (std::is_same_v<C, config::SetMergeMode>) {
          return std::string("merge ") + std::to_string(c.port) + " " + MergeName(c.merge);
        } else if constexpr (std::is_same_v<C, config::SetNames>) {
          // A name the command leaves unset prints as "-", which keeps it apart from a name set to
          // empty text: a long name alone gives "names -|Rack 2".
          return "names " + c.short_name.value_or("-") + "|" + c.long_name.value_or("-");
        } else if constexpr (std::is_same_v<C, config::SetNet>) {
          return "net " + std::to_string(c.net);
        } else if constexpr (std::is_same_v<C, config::SetSubnet>) {
          return "subnet " + std::to_string(c.subnet);
        } else if constexpr (std::is_same_v<C, config::SetSacnUniverse>) {
          return "sacn " + std::to_string(c.port) + " " + std::to_string(c.universe);
        } else if constexpr (std::is_same_v<C, config::SetFailsafe>) {
          return "failsafe " + std::string(config::FailsafeName(c.failsafe));
        } else if constexpr (std::is_same_v<C, config::SetFailsafeTime>) {
          return "failsafe after " + std::to_string(c.seconds);
        } else {
          // A command type without a branch of its own still compiles and ends up here. Its row
          // then shows "other" in place of the expected text, so a new command needs a branch
          // above before a row can describe it.
          return "other";
        }
      },
      command);
}

std::string Joined(const std::vector<config::Command>& commands) {
  std::string text;
  // The order of the commands is kept and is part of what the rows compare. An empty list gives
  // "", which is what the row for an empty object expects.
  for (const auto& c : commands) text += (text.empty() ? "" : "; ") + Text(c);
  return text;
}

// One row serves both the port and the node tests. The error field decides how a row is read: when
// it is "", the commands are compared; otherwise parsing must fail and the commands are ignored.
// The body is a std::string because some rows build theirs by repeating characters.
struct PortRow {
  const char* name;
  std::string body;
  const char* commands;  // for port 2, now VTX0000000000001 in mode 6
  const char* error;     // the error's start; "" when the body is good
};

// Port 2 is set to this when each body arrives.
config::PortConfig PortNow() {
  // PortCommands compares a patch with this state. A new device without a mode takes over mode 6
  // from here, and a patch naming this same serial yields no bind, just the mode change if there
  // is one.
  config::PortConfig now;
  now.device = "VTX0000000000001";
  now.mode = 6;
  return now;
}

// Takes each body through ParsePortPatch and, when it is good, through PortCommands and
// config::Apply. Parsing needs the body alone; the port number and the port's present state come
// in at the second step.
TEST(PortPatch, BodiesBecomeCommandsOrNameTheirField) {
  // Limits are tried from both sides: sACN universe 63999 passes and 64000 fails. The huge mode is
  // 2^64 - 1, which must be reported in full and not wrap to -1. One bad field refuses the whole
  // body, even beside a good one. The nested row puts 20 arrays inside the object, far past 8
  // levels, while ten brackets within a string add no depth and fail as a serial instead. The
  // oversized row wraps kMaxBodyBytes letters in 8 more bytes of JSON.
  const PortRow rows[] = {
      {"empty object", "{}", "", ""},
      {"every field", R"({"device":"VTX0000000000002","mode":2,"outputUniverse":15,)"
                      R"("inputUniverse":0,"protocol":"sacn","merge":"ltp"})",
       "bind 2 VTX0000000000002 2; out 2 15; in 2 0; protocol 2 sacn; merge 2 ltp", ""},
      {"another device keeps the mode", R"({"device":"VTX0000000000002"})",
       "bind 2 VTX0000000000002 6", ""},
      {"the same device is not bound again", R"({"device":"VTX0000000000001","mode":3})",
       "mode 2 3", ""},
      {"null unbinds", R"({"device":null})", "unbind 2", ""},
      {"null with a mode", R"({"device":null,"mode":1})", "unbind 2; mode 2 1", ""},
      {"mode alone", R"({"mode":0})", "mode 2 0", ""},
      {"artnet", R"({"protocol":"artnet"})", "protocol 2 artnet", ""},
      {"sACN universe", R"({"protocol":"sacn","sacnUniverse":100})", "protocol 2 sacn; sacn 2 100",
       ""},
      {"sACN universe 0: the Port-Address's", R"({"sacnUniverse":0})", "sacn 2 0", ""},
      {"sACN universe 63999", R"({"sacnUniverse":63999})", "sacn 2 63999", ""},
      {"sACN universe 64000", R"({"sacnUniverse":64000})", "",
       "sacnUniverse: 64000 is out of range (0..63999)"},
      {"sACN universe negative", R"({"sacnUniverse":-1})", "", "sacnUniverse: -1 is out of range"},
      {"sACN universe as text", R"({"sacnUniverse":"100"})", "", "sacnUniverse: must be a whole"},
      {"mode too high", R"({"mode":8})", "", "mode: 8 is out of range (0..7)"},
      {"mode negative", R"({"mode":-1})", "", "mode: -1 is out of range"},
      {"mode huge", R"({"mode":18446744073709551615})", "", "mode: 18446744073709551615 is out"},
      {"mode as text", R"({"mode":"6"})", "", "mode: must be a whole number"},
      {"mode as fraction", R"({"mode":6.5})", "", "mode: must be a whole number"},
      {"mode as bool", R"({"mode":true})", "", "mode: must be a whole number"},
      {"universe 16", R"({"outputUniverse":16})", "", "outputUniverse: 16 is out of range (0..15)"},
      {"input universe null", R"({"inputUniverse":null})", "", "inputUniverse: must be a whole"},
      {"serial too short", R"({"device":"VTX1"})", "", "device: \"VTX1\" is no serial number"},
      {"no-device serial", R"({"device":"0000000000000000"})", "", "device: \"0000000000000000\""},
      {"serial as number", R"({"device":5})", "", "device: must be a serial number"},
      {"protocol unknown", R"({"protocol":"dmx"})", "", "protocol: must be \"artnet\" or \"sacn\""},
      {"merge unknown", R"({"merge":1})", "", "merge: must be \"htp\" or \"ltp\""},
      {"unknown field", R"({"mode":1,"colour":"red"})", "", "\"colour\": no such field of a port"},
      {"one bad field of two", R"({"outputUniverse":4,"mode":99})", "", "mode: 99"},
      {"no object", "[1,2]", "", "the body is no JSON object"},
      {"empty body", "", "", "the body is no JSON"},
      {"malformed", R"({"mode":)", "", "the body is no JSON"},
      {"trailing junk", R"({"mode":1} x)", "", "the body is no JSON"},
      {"not UTF-8", "{\"device\":\"VTX000000000000\xff\"}", "", "the body is no JSON"},
      {"too deep", "{\"mode\":" + std::string(20, '[') + std::string(20, ']') + "}", "",
       "the body nests deeper than 8 levels"},
      {"brackets in a string are no depth", R"({"device":"[[[[[[[[[["})", "",
       "device: \"[[[[[[[[[[\" is no serial number"},
      {"over 64 KiB", "{\"x\":\"" + std::string(kMaxBodyBytes, 'a') + "\"}", "",
       "the body is larger than 64 KiB"},
  };
  for (const PortRow& row : rows) {
    // Adds the row's name to the failures reported below, since the checks are shared by all rows.
    SCOPED_TRACE(row.name);
    const Parsed<PortPatch> parsed = ParsePortPatch(row.body);
    if (std::string(row.error).empty()) {
      // ASSERT leaves the whole test, not just this row, so a wrongly refused body ends the run
      // before its value is used.
      ASSERT_TRUE(parsed.ok()) << parsed.error;
      const auto commands = PortCommands(2, parsed.value, PortNow());
      EXPECT_EQ(Joined(commands), row.commands);
      // What the mapping lets through, the model takes.
      config::NodeConfig config;
      // The model has to start from the same state the commands were made for. They are then
      // applied in turn to this one config, so a later command meets the result of the earlier
      // ones, as with "unbind 2; mode 2 1".
      config.port(2) = PortNow();
      for (const auto& c : commands) EXPECT_TRUE(config::Apply(config, c)) << Text(c);
    } else {
      EXPECT_FALSE(parsed.ok());
      // Only the start is compared, so a row may stop once the field and the reason are clear.
      // substr cuts at the end of a shorter message, so that case fails the comparison and does
      // not throw.
      EXPECT_EQ(parsed.error.substr(0, std::string(row.error).size()), row.error) << parsed.error;
    }
  }
}

TEST(NodePatch, BodiesBecomeCommandsOrNameTheirField) {
  // Both names travel in one command, while failsafe and its time become two. Name limits count
  // bytes, not characters: 17 pass and 18 fail for the short name, and the Ü in the long one takes
  // two. The long name of 64 bytes is refused, and its row stops after four letters of the echoed
  // text. Failsafe words must match in case, and its time accepts both ends, 1 and 60, but neither
  // 0 nor 61.
  const PortRow rows[] = {
      {"names and addressing",
       R"({"shortName":"Stage left","longName":"Rack 2","net":3,"subnet":15})",
       "names Stage left|Rack 2; net 3; subnet 15", ""},
      {"one name", R"({"longName":"Über-Rack"})", "names -|Über-Rack", ""},
      {"short name of 17 bytes", R"({"shortName":"12345678901234567"})",
       "names 12345678901234567|-", ""},
      {"short name of 18 bytes", R"({"shortName":"123456789012345678"})", "",
       "shortName: \"123456789012345678\" is longer than 17 bytes"},
      {"long name of 64 bytes", "{\"longName\":\"" + std::string(64, 'x') + "\"}", "",
       "longName: \"xxxx"},
      {"control character", R"({"shortName":"a\u0000b"})", "",
       "shortName: must not hold control characters"},
      {"name as number", R"({"shortName":1})", "", "shortName: must be a string"},
      {"net 128", R"({"net":128})", "", "net: 128 is out of range (0..127)"},
      {"subnet 16", R"({"subnet":16})", "", "subnet: 16 is out of range (0..15)"},
      {"failsafe hold", R"({"failsafe":"hold"})", "failsafe hold", ""},
      {"failsafe zero", R"({"failsafe":"zero"})", "failsafe zero", ""},
      {"failsafe full", R"({"failsafe":"full"})", "failsafe full", ""},
      {"failsafe scene and time", R"({"failsafe":"scene","failsafeSeconds":60})",
       "failsafe scene; failsafe after 60", ""},
      {"failsafe time 1", R"({"failsafeSeconds":1})", "failsafe after 1", ""},
      {"failsafe blackout", R"({"failsafe":"blackout"})", "",
       R"(failsafe: must be "hold", "zero", "full" or "scene")"},
      {"failsafe in capitals", R"({"failsafe":"ZERO"})", "", "failsafe: must be"},
      {"failsafe as number", R"({"failsafe":1})", "", "failsafe: must be"},
      {"failsafe null", R"({"failsafe":null})", "", "failsafe: must be"},
      {"failsafe time 0", R"({"failsafeSeconds":0})", "",
       "failsafeSeconds: 0 is out of range (1..60)"},
      {"failsafe time 61", R"({"failsafeSeconds":61})", "",
       "failsafeSeconds: 61 is out of range (1..60)"},
      {"unknown field", R"({"ip":"2.0.0.1"})", "", "\"ip\": no such field of the node"},
  };
  for (const PortRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Parsed<NodePatch> parsed = ParseNodePatch(row.body);
    if (std::string(row.error).empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error;
      // NodeCommands takes no present state, unlike PortCommands: the commands follow from the
      // patch alone.
      EXPECT_EQ(Joined(NodeCommands(parsed.value)), row.commands);
    } else {
      EXPECT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error.substr(0, std::string(row.error).size()), row.error) << parsed.error;
    }
  }
}

// A missing password, one of the wrong type and an additional field each have their own error, and
// the field at fault comes first in the text.
TEST(Login, TakesOnlyAPassword) {
  EXPECT_EQ(ParseLogin(R"({"password":"s3cret"})").value, "s3cret");
  EXPECT_EQ(ParseLogin("{}").error, "password: missing");
  EXPECT_EQ(ParseLogin(R"({"password":1})").error, "password: must be a string");
  // The seven characters compared are the field's name in its quotes and the colon; the wording
  // after them is left open.
  EXPECT_EQ(ParseLogin(R"({"password":"a","user":"b"})").error.substr(0, 7), "\"user\":");
}

TEST(TestLevelsPut, AFirstChannelAndLevelsWithinTheUniverse) {
  // Channels count from 1, so three levels from 510 fill 510, 511 and 512 and just fit. The same
  // number from 511 would need channel 513, which a row below expects to be refused.
  const Parsed<TestLevelsPut> put = ParseTestLevels(R"({"from": 510, "levels": [255, 0, 7]})");
  ASSERT_TRUE(put.ok()) << put.error;
  EXPECT_EQ(put.value.from, 510);
  EXPECT_EQ(put.value.levels, (std::vector<std::uint8_t>{255, 0, 7}));
  struct Row {
    const char* body;
    const char* error;
  };
  // The index in an error counts from 0, unlike the channel: levels[1] is the second entry, here
  // the 256. Both fields are required, and an empty array is refused like a value that is no
  // array.
  const Row rows[] = {
      {R"({"levels": [1]})", "from: missing"},
      {R"({"from": 1})", "levels: missing"},
      {R"({"from": 0, "levels": [1]})", "from: 0 is out of range (1..512)"},
      {R"({"from": 1.5, "levels": [1]})", "from: must be a whole number"},
      {R"({"from": 1, "levels": []})", "levels: must be an array of 1..512"},
      {R"({"from": 1, "levels": 5})", "levels: must be an array"},
      {R"({"from": 1, "levels": [1, 256]})", "levels[1]: 256 is out of range (0..255)"},
      {R"({"from": 1, "levels": [-1]})", "levels[0]: -1 is out of range"},
      {R"({"from": 1, "levels": ["9"]})", "levels[0]: must be a whole number"},
      {R"({"from": 511, "levels": [1, 2, 3]})", "3 levels from channel 511 go past channel 512"},
      {R"({"from": 1, "levels": [1], "port": 2})", R"("port": no such field)"},
      {R"([1])", "no JSON object"},
  };
  for (const Row& row : rows) {
    const Parsed<TestLevelsPut> bad = ParseTestLevels(row.body);
    // The row's text may stand anywhere in the message. A body that was wrongly accepted fails
    // here too, provided its error stays empty, because no row's text is empty.
    EXPECT_THAT(bad.error, ::testing::HasSubstr(row.error)) << row.body;
  }
}

TEST(Paths, PortNumbersAndLists) {
  EXPECT_EQ(ParsePortNumber("1"), 1);
  EXPECT_EQ(ParsePortNumber("4"), 4);
  // The text must be exactly one digit from 1 to 4. A lenient number parser would take "01", "+1"
  // or "1 " as port 1, and "%31" is a percent-encoded 1 that is not decoded here. 0 can stand for
  // failure because ports start at 1.
  for (const char* bad : {"0", "5", "01", "+1", "", "1 ", "a", "..", "%31"}) {
    EXPECT_EQ(ParsePortNumber(bad), 0) << bad;
  }
  // An empty list means all four ports, not none.
  EXPECT_EQ(ParsePortList("").value, (std::vector<int>{1, 2, 3, 4}));
  // Ports keep the order in which they first appear, and a repeat is dropped: the second 3 adds
  // nothing.
  EXPECT_EQ(ParsePortList("3,1,3").value, (std::vector<int>{3, 1}));
  EXPECT_EQ(ParsePortList("1,5").error, "ports: \"5\" is no port (1..4)");
  // A trailing comma leaves an empty last entry, which makes the whole list an error; it is not
  // skipped, nor read as all ports.
  EXPECT_FALSE(ParsePortList("1,").ok());
}

}  // namespace
}  // namespace veltrane::web
