// SPDX-License-Identifier: MIT
#include "config/node_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltrane::config {
namespace {

using ::testing::HasSubstr;

// One row per command and value: accepted, or refused with the words the
// error must hold (the value and what it may be).
struct Row {
  // Goes into the failure trace, which is how a failing row is told from the others, since they
  // all run through the same assertions.
  const char* name;
  // Holds any one of the command types, so one table and one loop cover them all.
  Command command;
  // Matched as a substring, so a row may give the full message or only the part that matters, such
  // as "is no MAC address".
  const char* error;  // nullptr: accepted
};

// Numeric limits are tested from both sides where they matter: Net 127 passes and 128 is refused,
// failsafe time 1 and 60 pass while 0 and 61 are refused. Enum values with no enumerator, such as
// network 3 or protocol 2, are made with static_cast. When adding a limit, give it a row on each
// side, and keep the quoted range in step with the message.
const Row kRows[] = {
    {"adapter", ChooseAdapter{"00:0A:95:9D:68:16", "eth0"}, nullptr},
    {"adapter lower case", ChooseAdapter{"00:0a:95:9d:68:16", ""}, nullptr},
    {"adapter cut", ChooseAdapter{"00:0A:95:9D:68", ""}, "\"00:0A:95:9D:68\" is no MAC address"},
    {"adapter not hex", ChooseAdapter{"00:0A:95:9D:68:1G", ""}, "is no MAC address"},
    {"adapter dashes", ChooseAdapter{"00-0A-95-9D-68-16", ""}, "is no MAC address"},
    {"network custom", ChooseNetwork{Network::kCustom}, nullptr},
    {"network 3", ChooseNetwork{static_cast<Network>(3)}, "network 3 is out of range (0..2)"},
    {"custom network", SetCustomNetwork{"192.168.1.20", "255.255.255.0"}, nullptr},
    {"custom address five parts", SetCustomNetwork{"1.2.3.4.5", "255.0.0.0"},
     "custom address \"1.2.3.4.5\" is no dotted-quad address"},
    {"custom mask cut", SetCustomNetwork{"10.0.0.1", "255.255"},
     "custom mask \"255.255\" is no dotted-quad mask"},
    {"Net 127", SetNet{127}, nullptr},
    {"Net 128", SetNet{128}, "Net 128 is out of range (0..127)"},
    {"sub-net 15", SetSubnet{15}, nullptr},
    {"sub-net 16", SetSubnet{16}, "sub-net 16 is out of range (0..15)"},
    {"sub-net -1", SetSubnet{-1}, "sub-net -1 is out of range (0..15)"},
    {"output universe", SetOutputUniverse{4, 15}, nullptr},
    {"output universe 16", SetOutputUniverse{2, 16},
     "port 2 output universe 16 is out of range (0..15)"},
    {"output universe port 5", SetOutputUniverse{5, 1}, "port 5 does not exist (ports are 1..4)"},
    {"input universe", SetInputUniverse{1, 0}, nullptr},
    {"input universe port 0", SetInputUniverse{0, 3}, "port 0 does not exist"},
    {"input universe -1", SetInputUniverse{3, -1}, "port 3 input universe -1 is out of range"},
    {"device", BindDevice{1, "VTX0000000000001", 6}, nullptr},
    {"device mode 8", BindDevice{1, "VTX0000000000001", 8}, "port 1 mode 8 is out of range (0..7)"},
    {"device short serial", BindDevice{1, "VTX0001", 0},
     "serial \"VTX0001\" is no serial number (16 visible characters)"},
    {"device serial with a blank", BindDevice{1, "VTX0000 00000001", 0}, "is no serial number"},
    {"device serial of no device", BindDevice{1, "0000000000000000", 0}, "is no serial number"},
    {"device port 9", BindDevice{9, "VTX0000000000001", 0}, "port 9 does not exist"},
    {"unbind", UnbindDevice{2}, nullptr},
    {"unbind port 5", UnbindDevice{5}, "port 5 does not exist"},
    {"mode", SetMode{3, 7}, nullptr},
    {"mode -1", SetMode{3, -1}, "port 3 mode -1 is out of range (0..7)"},
    {"merge LTP", SetMergeMode{4, MergeMode::kLtp}, nullptr},
    {"merge 2", SetMergeMode{4, static_cast<MergeMode>(2)}, "merge mode 2 is neither HTP nor LTP"},
    {"sACN on port 4", SetProtocol{4, Protocol::kSacn}, nullptr},
    {"protocol on port 5", SetProtocol{5, Protocol::kSacn},
     "port 5 does not exist (ports are 1..4)"},
    {"protocol 2", SetProtocol{1, static_cast<Protocol>(2)},
     "protocol 2 is neither Art-Net nor sACN"},
    {"sACN priority 200", SetAcnPriority{200}, nullptr},
    {"sACN priority 201", SetAcnPriority{201}, "sACN priority 201 is out of range (0..200)"},
    {"sACN priority -1", SetAcnPriority{-1}, "sACN priority -1 is out of range (0..200)"},
    {"sACN universe 1", SetSacnUniverse{2, 1}, nullptr},
    {"sACN universe 63999", SetSacnUniverse{2, 63999}, nullptr},
    {"sACN universe 0: the Port-Address's", SetSacnUniverse{2, 0}, nullptr},
    {"sACN universe 64000", SetSacnUniverse{2, 64000},
     "port 2 sACN universe 64000 is out of range (1..63999, or 0 for the Port-Address's)"},
    {"sACN universe -1", SetSacnUniverse{2, -1}, "port 2 sACN universe -1 is out of range"},
    {"sACN universe of port 5", SetSacnUniverse{5, 7}, "port 5 does not exist"},
    {"failsafe scene", SetFailsafe{Failsafe::kScene}, nullptr},
    {"failsafe 4", SetFailsafe{static_cast<Failsafe>(4)},
     "failsafe 4 is none of hold, zero, full, scene"},
    {"failsafe time 1", SetFailsafeTime{1}, nullptr},
    {"failsafe time 60", SetFailsafeTime{60}, nullptr},
    {"failsafe time 0", SetFailsafeTime{0}, "failsafe time 0 s is out of range (1..60)"},
    {"failsafe time 61", SetFailsafeTime{61}, "failsafe time 61 s is out of range (1..60)"},
    {"names", SetNames{"Stage left", "Stage left, dimmer rack 2"}, nullptr},
    {"short name of 17", SetNames{std::string(17, 'x'), std::nullopt}, nullptr},
    {"short name of 18", SetNames{std::string(18, 'x'), std::nullopt}, "is longer than 17 bytes"},
    {"long name of 64", SetNames{std::nullopt, std::string(64, 'y')}, "is longer than 63 bytes"},
};

// Runs each row through Apply and Validate. A refusal must leave the configuration as it was and
// give the expected words; an acceptance must leave the error text empty.
TEST(NodeConfigCommands, EachIsAcceptedOrRefusedWithItsValueNamed) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // A fresh configuration for each row keeps an accepted command from influencing the rows after
    // it.
    NodeConfig config;
    // Copied before Apply, both to show that a refusal changed nothing and to give Validate the
    // same starting state below.
    const NodeConfig before = config;
    const Result result = Apply(config, row.command);
    if (row.error == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error();
      EXPECT_TRUE(result.error().empty());
    } else {
      EXPECT_FALSE(result.ok());
      EXPECT_THAT(result.error(), HasSubstr(row.error));
      EXPECT_EQ(config, before) << "a refused command changed the configuration";
    }
    // Validate must reach the same verdict as Apply. It gets the copy because an accepted command
    // has already altered config.
    EXPECT_EQ(Validate(before, row.command).ok(), row.error == nullptr);
  }
}

// Applies a run of commands, then compares the whole configuration with a default one in which
// only the named fields were set by hand. A command that also touched another compared field would
// break the equality.
TEST(NodeConfigCommands, AcceptedCommandsChangeOnlyWhatTheyName) {
  NodeConfig config;
  // ASSERT rather than EXPECT: the comparison at the end means nothing once one of these commands
  // has been refused.
  ASSERT_TRUE(Apply(config, ChooseAdapter{"00:0A:95:9D:68:16", "eth1"}));
  ASSERT_TRUE(Apply(config, ChooseNetwork{Network::kSecondary}));
  // The network chosen just before is kSecondary, so this also shows that a custom address is
  // accepted while another network is selected and does not switch the selection.
  ASSERT_TRUE(Apply(config, SetCustomNetwork{"192.168.1.20", "255.255.255.0"}));
  ASSERT_TRUE(Apply(config, SetSubnet{10}));
  ASSERT_TRUE(Apply(config, SetOutputUniverse{2, 5}));
  // Uses port 4 where the output universe used port 2, so mixing up ports or directions would show
  // in the comparison.
  ASSERT_TRUE(Apply(config, SetInputUniverse{4, 12}));
  ASSERT_TRUE(Apply(config, BindDevice{3, "VTX0000000000003", 6}));
  ASSERT_TRUE(Apply(config, SetMergeMode{1, MergeMode::kLtp}));
  // The absent long name means "leave it": expected sets short_name alone, so long_name must still
  // hold its default.
  ASSERT_TRUE(Apply(config, SetNames{"Left", std::nullopt}));
  ASSERT_TRUE(Apply(config, SetProtocol{2, Protocol::kSacn}));
  ASSERT_TRUE(Apply(config, SetAcnPriority{150}));
  ASSERT_TRUE(Apply(config, SetFailsafe{Failsafe::kZero}));
  ASSERT_TRUE(Apply(config, SetFailsafeTime{3}));

  // Starts from the defaults, so a field not assigned below is expected to be untouched. A new
  // command above needs its matching assignment here.
  NodeConfig expected;
  expected.failsafe = Failsafe::kZero;
  expected.failsafe_seconds = 3;
  // port() takes the same numbers as the commands, counted from 1, and gives access to the stored
  // entry, so assigning through it changes expected itself.
  expected.port(2).protocol = Protocol::kSacn;
  expected.acn_priority = 150;
  expected.adapter = {"00:0A:95:9D:68:16", "eth1"};
  expected.network = Network::kSecondary;
  expected.custom_ip = "192.168.1.20";
  expected.custom_mask = "255.255.255.0";
  expected.subnet = 10;
  expected.port(2).output_universe = 5;
  expected.port(4).input_universe = 12;
  expected.port(3).device = "VTX0000000000003";
  expected.port(3).mode = 6;
  expected.port(1).merge = MergeMode::kLtp;
  expected.short_name = "Left";
  EXPECT_EQ(config, expected);

  // Unbinding forgets the device and its mode; the universes stay.
  ASSERT_TRUE(Apply(config, UnbindDevice{3}));
  // Device and mode were the only things set on port 3, so forgetting both brings it back to a
  // default PortConfig.
  EXPECT_EQ(config.port(3), PortConfig{});
  // A mode is accepted on a port with no device bound, as port 3 is after the unbinding.
  ASSERT_TRUE(Apply(config, SetMode{3, 4}));
  EXPECT_EQ(config.port(3).mode, 4);
  // Unbinding port 3 must not disturb what was set on port 2.
  EXPECT_EQ(config.port(2).output_universe, 5);
}

// Parsing ignores case but needs the whole word: "SCENE" is read, while "hol", "holds" and the
// empty text give no value.
TEST(FailsafeNames, EachModeHasOneWordReadInAnyCase) {
  const struct {
    std::string_view text;
    // nullopt is the expected result for text that names no mode.
    std::optional<Failsafe> failsafe;
  } cases[] = {
      {"hold", Failsafe::kHold},   {"zero", Failsafe::kZero}, {"Full", Failsafe::kFull},
      {"SCENE", Failsafe::kScene}, {"", std::nullopt},        {"blackout", std::nullopt},
      {"hol", std::nullopt},       {"holds", std::nullopt},   {"zer0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFailsafe(c.text), c.failsafe) << c.text;
  // Each mode's name must parse back to the same mode, which ties FailsafeName and ParseFailsafe
  // together.
  for (const Failsafe f : {Failsafe::kHold, Failsafe::kZero, Failsafe::kFull, Failsafe::kScene}) {
    EXPECT_EQ(ParseFailsafe(FailsafeName(f)), f);
  }
  // Pins the spelling itself: as parsing ignores case, the round trip above would also pass with
  // "HOLD".
  EXPECT_EQ(FailsafeName(Failsafe::kHold), "hold");
}

// Length alone is not enough. Texts of 15 and 17 characters fail, but so do three of exactly 16:
// all zeros, one with bytes that are not visible characters, and one with a tab.
TEST(IsSerialText, SixteenVisibleCharactersThatNameADevice) {
  const struct {
    // A std::string because one case is built with an explicit length of 16, which cuts its longer
    // literal to size so that only its bytes can be the reason for refusal.
    std::string text;
    bool serial;
  } cases[] = {
      {"VTX0000000000001", true},
      {"0000000000000000", false},
      {"VTX000000000001", false},
      {"VTX00000000000001", false},
      {std::string("VTX00000000\x01\xff\xff" "ind", 16), false},
      {"VTX0000\t00000001", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSerialText(c.text), c.serial) << c.text;
}

}  // namespace
}  // namespace veltrane::config
