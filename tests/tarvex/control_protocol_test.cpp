// SPDX-License-Identifier: MIT
#include "tarvex/src/control_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/src/registry.h"
#include "tarvex/src/serial.h"
#include "tarvex/src/virtual_device.h"

namespace tarvex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParseCommandTest, GoodLines) {
  auto parse = [](std::string_view line) {
    const auto p = ParseCommand(line);
    EXPECT_TRUE(p.command.has_value()) << line << ": " << p.error;
    return p.command.value_or(Command{});
  };
  EXPECT_EQ(parse("list").verb, Verb::kList);
  EXPECT_EQ(parse("  list \r").verb, Verb::kList);

  const Command plug = parse("plug\tVTX0000000000009");
  EXPECT_EQ(plug.verb, Verb::kPlug);
  EXPECT_EQ(SerialText(plug.serial), "VTX0000000000009");

  const Command set = parse("set-input VTX0000000000001 510 1 0x02 255");
  EXPECT_EQ(set.first, 510u);
  EXPECT_EQ(set.count, 3u);
  EXPECT_EQ(set.levels[0], 1);
  EXPECT_EQ(set.levels[1], 2);
  EXPECT_EQ(set.levels[2], 255);

  const Command all = parse("get-output VTX0000000000001");
  EXPECT_EQ(all.first, 1u);
  EXPECT_EQ(all.count, 512u);
  const Command tail = parse("get-input VTX0000000000001 500");
  EXPECT_EQ(tail.first, 500u);
  EXPECT_EQ(tail.count, 13u);
  const Command part = parse("get-output VTX0000000000001 5 3");
  EXPECT_EQ(part.first, 5u);
  EXPECT_EQ(part.count, 3u);

  EXPECT_EQ(parse("set-version VTX0000000000001 0x0105").version, 0x0105);
  EXPECT_EQ(parse("step").frames, 1);
  EXPECT_EQ(parse("step 100000").frames, 100000);
  EXPECT_TRUE(parse("loopback VTX0000000000001 on").on);
  EXPECT_FALSE(parse("clock off").on);
}

TEST(ParseCommandTest, BadLinesGetAReason) {
  const struct {
    std::string line;
    std::string reason;
  } cases[] = {
      {"", "empty command"},
      {" \t ", "empty command"},
      {"frobnicate", "unknown command \"frobnicate\""},
      {"\x01\xff\x7f", "unknown command \"???\""},
      {"LIST", "unknown command"},
      {"list now", "takes no more arguments"},
      {"plug", "needs a serial"},
      {"plug SHORT", "\"SHORT\" is not a serial"},
      {"plug 0000000000000000", "is not a serial"},
      {"plug VTX0000000000001 VTX0000000000002", "takes no more arguments"},
      {"set-input VTX0000000000001 1", "needs SERIAL FIRST LEVEL"},
      {"set-input VTX0000000000001 0 1", "channel \"0\" is not 1..512"},
      {"set-input VTX0000000000001 513 1", "is not 1..512"},
      {"set-input VTX0000000000001 512 1 2", "go past channel 512"},
      {"set-input VTX0000000000001 1 256", "level \"256\" is not 0..255"},
      {"set-input VTX0000000000001 1 -1", "level \"-1\" is not 0..255"},
      {"set-input VTX0000000000001 1 +1", "is not 0..255"},
      {"set-input VTX0000000000001 1 1x", "is not 0..255"},
      {"set-input VTX0000000000001 1 0x", "is not 0..255"},
      {"set-input VTX0000000000001 1 99999999999999999999999", "is not 0..255"},
      {"get-output VTX0000000000001 1 0", "count \"0\" is not 1..512"},
      {"get-output VTX0000000000001 500 20", "is not 1..13"},
      {"get-output VTX0000000000001 1 2 3", "at most 2"},
      {"set-version VTX0000000000001 0x10000", "is not 0..0xFFFF"},
      {"loopback VTX0000000000001", "needs on or off"},
      {"loopback VTX0000000000001 yes", "neither on nor off"},
      {"clock", "needs on or off"},
      {"step 0", "is not 1..100000"},
      {"step 100001", "is not 1..100000"},
      {"step 1 2", "at most 1"},
      {std::string(5000, 'x'), "longer than 4096"},
  };
  for (const auto& c : cases) {
    const auto p = ParseCommand(c.line);
    EXPECT_FALSE(p.command.has_value()) << c.line;
    EXPECT_THAT(p.error, HasSubstr(c.reason)) << c.line;
  }
}

TEST(ParseCommandTest, EchoedWordsAreShortAndPrintable) {
  const auto p = ParseCommand("plug " + std::string(300, 'Q'));
  ASSERT_FALSE(p.command);
  EXPECT_LT(p.error.size(), 120u);
}

class ExecuteTest : public ::testing::Test {
 protected:
  ExecuteTest() : backend("VTX0000000000001") {
    backend.Start(registry);
    backend.SetClockRunning(false);
  }
  ~ExecuteTest() override { backend.Stop(); }
  std::string Run(std::string_view line) { return RunControlLine(line, registry, backend); }

  Registry registry;
  VirtualBackend backend;
};

TEST_F(ExecuteTest, ListPlugUnplug) {
  EXPECT_EQ(Run("list"), "ok VTX0000000000001 virtual unlinked mode=0 loopback=on");
  EXPECT_EQ(Run("plug VTX0000000000002"), "ok");
  EXPECT_THAT(Run("plug VTX0000000000002"), HasSubstr("already plugged in"));
  EXPECT_EQ(Run("loopback VTX0000000000002 off"), "ok");
  EXPECT_EQ(Run("list"),
            "ok VTX0000000000001 virtual unlinked mode=0 loopback=on | "
            "VTX0000000000002 virtual unlinked mode=0 loopback=off");
  EXPECT_EQ(Run("unplug VTX0000000000001"), "ok");
  EXPECT_EQ(Run("unplug VTX0000000000001"), "error: no virtual device VTX0000000000001");
  EXPECT_EQ(Run("unplug VTX0000000000002"), "ok");
  EXPECT_EQ(Run("list"), "ok");
}

TEST_F(ExecuteTest, InputOutputModeAndTiming) {
  EXPECT_EQ(Run("set-input VTX0000000000001 511 7 8"), "ok");
  EXPECT_EQ(Run("get-input VTX0000000000001 510"), "ok 0 7 8");
  EXPECT_THAT(Run("list"), HasSubstr("loopback=off"));
  EXPECT_EQ(Run("get-output VTX0000000000001 1 4"), "ok 0 0 0 0");
  EXPECT_EQ(Run("get-mode VTX0000000000001"), "ok 0");
  EXPECT_EQ(Run("get-version VTX0000000000001"), "ok 0x0104 (v1.04)");
  EXPECT_EQ(Run("set-version VTX0000000000001 0x010A"), "ok");
  EXPECT_EQ(Run("get-version VTX0000000000001"), "ok 0x010A (v1.0A)");
  EXPECT_EQ(Run("get-timing VTX0000000000001"),
            "ok control=0 break=17 mab=13 interbyte=0 interframe=0 channels=512 startbyte=0 "
            "set=0 stored=none");

  // With a link in mode 1 the external input passes to the output.
  Frame out{}, in{};
  const auto serial = *ParseSerial("VTX0000000000001");
  ASSERT_EQ(registry.OpenLink(serial, out.data(), in.data()), kDone);
  ASSERT_EQ(registry.SetMode(serial, 1), kDone);
  EXPECT_EQ(Run("get-mode VTX0000000000001"), "ok 1");
  EXPECT_EQ(Run("step 2"), "ok");
  EXPECT_EQ(Run("get-output VTX0000000000001 511"), "ok 7 8");
  EXPECT_THAT(Run("list"), HasSubstr("virtual linked mode=1"));
  // The time of the refresh that changed the output line, with its levels;
  // a refresh that changes nothing keeps the time.
  const std::string change = Run("get-output-change VTX0000000000001 511");
  EXPECT_THAT(change, ::testing::MatchesRegex("ok [1-9][0-9]* 7 8"));
  EXPECT_EQ(Run("step 1"), "ok");
  EXPECT_EQ(Run("get-output-change VTX0000000000001 511"), change);

  ASSERT_EQ(registry.SetAdvTxConfig(serial, AdvTxConfig{2, 1, 2, 3, 4, 24, -5}), kDone);
  ASSERT_EQ(registry.StoreAdvTxConfig(serial), kDone);
  EXPECT_EQ(Run("get-timing VTX0000000000001"),
            "ok control=2 break=1 mab=2 interbyte=3 interframe=4 channels=24 startbyte=-5 "
            "set=1 stored={control=2 break=1 mab=2 interbyte=3 interframe=4 channels=24 "
            "startbyte=-5}");
  registry.CloseAllLinks();
}

TEST_F(ExecuteTest, DeviceCommandsNeedAVirtualDevice) {
  for (const char* line : {"get-output XXXXXXXXXXXXXXXX", "get-mode XXXXXXXXXXXXXXXX",
                           "set-input XXXXXXXXXXXXXXXX 1 1", "loopback XXXXXXXXXXXXXXXX on",
                           "get-timing XXXXXXXXXXXXXXXX", "set-version XXXXXXXXXXXXXXXX 1"}) {
    EXPECT_EQ(Run(line), "error: no virtual device XXXXXXXXXXXXXXXX") << line;
  }
  EXPECT_THAT(Run("help"), StartsWith("ok commands: list"));
}

}  // namespace
}  // namespace tarvex
