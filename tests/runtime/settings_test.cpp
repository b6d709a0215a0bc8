// SPDX-License-Identifier: MIT
// LoadState and SaveState over a runtime with a fake driver library, with
// veltrane.ini in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/settings.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/support/test_files.h"

namespace veltrane::runtime {
namespace {

using ::testing::ElementsAre;
using testing::kDevice1;
using testing::kDevice2;

constexpr char kNone[] = "0000000000000000";

class SettingsState : public testing::RuntimeTest {
 protected:
  explicit SettingsState(std::string adapters = std::string(testing::kMac) + "\n")
      : RuntimeTest(std::move(adapters)) {}

  // Starts the runtime and applies `file` (none when nullptr) as the first
  // showing does; the library's calls are those of loading only.
  std::optional<std::string> StartWith(const char* file) {
    if (file != nullptr) veltrane::testing::WriteAll(path_, file);
    Create();
    library_.TakeCalls();
    sender_.sent.clear();
    return settings_.LoadState(runtime_);
  }
  std::string Saved() {
    EXPECT_EQ(settings_.SaveState(runtime_), std::nullopt);
    return veltrane::testing::ReadAll(path_);
  }

  veltrane::testing::TempDir dir_;
  std::string path_ = dir_.File(kSettingsFileName);
  SettingsFile settings_{path_};
};

constexpr char kStartUpFile[] =
    "[ArtNet Control]\n"
    "NICIndex=0\n"
    "SubnetIndex=0\n"
    "NetworkIndex=0\n"
    "CustomIP=127.0.0.1\n"
    "CustomSubnet=255.0.0.0\n"
    "\n"
    "[Port Control]\n"
    "Uni1OutIndex=0\n"
    "Uni1InIndex=0\n"
    "Uni2OutIndex=0\n"
    "Uni2InIndex=0\n"
    "Uni3OutIndex=0\n"
    "Uni3InIndex=0\n"
    "Uni4OutIndex=0\n"
    "Uni4InIndex=0\n"
    "If1SelIndex=0\n"
    "If2SelIndex=0\n"
    "If3SelIndex=0\n"
    "If4SelIndex=0\n"
    "If1ModeIndex=0\n"
    "If2ModeIndex=0\n"
    "If3ModeIndex=0\n"
    "If4ModeIndex=0\n"
    "If1Serial=\n"
    "If2Serial=\n"
    "If3Serial=\n"
    "If4Serial=\n";

TEST_F(SettingsState, FirstRunWithoutFileKeepsStartUpValuesAndCloseWritesEveryKey) {
  EXPECT_EQ(StartWith(nullptr), std::nullopt);
  EXPECT_TRUE(library_.TakeCalls().empty());
  EXPECT_TRUE(sender_.sent.empty());  // loading never sends a poll reply
  EXPECT_EQ(Saved(), kStartUpFile);
  // Loading what was saved changes nothing.
  EXPECT_EQ(settings_.LoadState(runtime_), std::nullopt);
  EXPECT_EQ(Saved(), kStartUpFile);
}

class SettingsWithoutAdapter : public SettingsState {
 protected:
  SettingsWithoutAdapter() : SettingsState("") {}
};

// A start without the adapter must not lose the choice made with it: a box
// without a choice writes nothing over the file's value, never -1.
TEST_F(SettingsWithoutAdapter, TheFileKeepsItsAdapterChoiceAndNothingIsWrittenAsMinusOne) {
  const auto message = StartWith("[ArtNet Control]\nNICIndex=1\nNetworkIndex=2\n");
  ASSERT_TRUE(message.has_value());
  EXPECT_THAT(*message, ::testing::HasSubstr("NICIndex=1 has no item to select"));
  const std::string file = Saved();
  EXPECT_THAT(file, ::testing::StartsWith("[ArtNet Control]\nNICIndex=1\nNetworkIndex=2\n"));
  EXPECT_EQ(file.find("-1"), std::string::npos) << file;
}

TEST_F(SettingsState, OnlyPortControlLinksPortOneInItsModeAndLeavesTheRest) {
  library_.connected = {kDevice1};
  StartWith("[Port Control]\nIf1SelIndex=1\nIf1ModeIndex=2\n");
  // Each port's list is rebuilt just before its position is applied; the
  // modes come after all devices. Ports left at "No Interface" pass the
  // mode test with their missing key and get mode 0, which goes to no
  // device.
  EXPECT_THAT(library_.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", "OpenLink VTX0000000000001",
                          "GetAllConnectedInterfaces", "GetAllConnectedInterfaces",
                          "GetAllConnectedInterfaces", "SetInterfaceMode VTX0000000000001 2"));
  for (int p = 2; p <= 4; ++p) EXPECT_EQ(runtime_.ports().PortMode(p), 0);
  EXPECT_EQ(runtime_.ports().PortSerial(1), kDevice1);
  EXPECT_EQ(runtime_.ports().PortMode(1), 2);
  EXPECT_TRUE(runtime_.ports().Bound(1));
  EXPECT_TRUE(runtime_.frames().PortOutActive[0]);
  EXPECT_FALSE(runtime_.frames().PortInActive[0]);
  EXPECT_EQ(runtime_.node().state().NodeIP, testing::kPrimaryIp);
  EXPECT_EQ(runtime_.config().custom_ip, "127.0.0.1");
  EXPECT_EQ(runtime_.node().state().Subnet, 0);
}

TEST_F(SettingsState, PortsAreTakenInOrderEachListLeavingOutTheDevicesBeforeIt) {
  library_.connected = {kDevice1, kDevice2};
  StartWith(
      "[Port Control]\n"
      "If1SelIndex=2\nIf2SelIndex=1\nIf3SelIndex=0\n"
      "If1ModeIndex=6\nIf2ModeIndex=4\nIf3ModeIndex=5\n");
  EXPECT_THAT(
      library_.TakeCalls(),
      ElementsAre("GetAllConnectedInterfaces", "OpenLink VTX0000000000002",
                  "GetAllConnectedInterfaces", "OpenLink VTX0000000000001",
                  "GetAllConnectedInterfaces", "GetAllConnectedInterfaces",
                  "SetInterfaceMode VTX0000000000002 6", "SetInterfaceMode VTX0000000000001 4"));
  EXPECT_EQ(runtime_.ports().PortSerial(2), kDevice1);  // the first of port 2's list
  // Port 3 chose "No Interface": its mode is kept, and reaches no device.
  EXPECT_EQ(runtime_.ports().PortMode(3), 5);
}

TEST_F(SettingsState, ASavedDevicePositionTheListLacksIsToldAndLeavesThePortUnbound) {
  library_.connected = {kDevice1};
  const auto message = StartWith("[Port Control]\nIf2SelIndex=2\nIf2ModeIndex=4\n");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, path_ + ": If2SelIndex=2 is not one of 0..1; the start-up choice is kept.");
  EXPECT_EQ(runtime_.ports().PortMode(2), 0);
  EXPECT_EQ(runtime_.ports().PortSerial(2), kNone);
  EXPECT_FALSE(runtime_.frames().PortInActive[1]);
  EXPECT_THAT(library_.TakeCalls(),
              ::testing::Not(::testing::Contains(std::string("SetInterfaceMode ") + kNone + " 4")));
  EXPECT_NE(Saved().find("If2SelIndex=0\n"), std::string::npos);
}

// A saved serial of a device that is not connected makes the port wait for
// it. One that is no serial number at all (a control character, the wrong
// length) is told and left out: kept as a wanted device it was saved back
// cut at the control character, and the next start showed another mode.
TEST_F(SettingsState, ASavedSerialThatIsNoSerialNumberIsToldAndNotWaitedFor) {
  struct Case {
    std::string serial;
    bool waits;
  };
  const Case cases[] = {
      {"VTX0000000000009", true},
      {std::string("VTX00000000\x01\xff\xff" "ind", 16), false},
      {std::string("VTX0000\r\r\r\r\r00001"), false},
      {"VTX0001", false},
      {"VTX00000000000001", false},
      {"VTX0000 00000001", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.serial));
    const std::string file = "[Port Control]\nIf1Serial=" + c.serial + "\nIf1ModeIndex=5\n";
    const auto message = StartWith(file.c_str());
    EXPECT_EQ(runtime_.WantedDevice(1).has_value(), c.waits);
    if (c.waits) {
      EXPECT_EQ(message, std::nullopt);
      EXPECT_EQ(runtime_.WantedDevice(1)->mode, 5);
    } else {
      ASSERT_TRUE(message.has_value());
      EXPECT_THAT(*message, ::testing::HasSubstr(" is no serial number; the start-up choice is kept."));
    }
    // What a close writes loads back to the same ports.
    const std::string saved = Saved();
    const int mode = runtime_.ports().PortMode(1);
    StartWith(saved.c_str());
    EXPECT_EQ(runtime_.ports().PortMode(1), mode);
    EXPECT_EQ(runtime_.WantedDevice(1).has_value(), c.waits);
    EXPECT_EQ(Saved(), saved);
  }
}

TEST_F(SettingsState, CustomTextsAreCheckedAndTheFallbackIsTheDesignText) {
  struct Case {
    const char* file;
    const char* ip_box;
    const char* mask_box;
    const char* node_ip;
    const char* broadcast;
    const char* told;  // the refused keys, as the message names them
  };
  const Case cases[] = {
      {"[ArtNet Control]\nCustomIP=300.1.1.1\n", "127.0.0.1", "255.0.0.0", testing::kPrimaryIp,
       testing::kBroadcast, "CustomIP=300.1.1.1 is no address"},
      {"[ArtNet Control]\nNetworkIndex=2\nCustomIP=192.168.1.20\nCustomSubnet=255.255.255.0\n",
       "192.168.1.20", "255.255.255.0", "192.168.1.20", "192.168.1.255", nullptr},
      {"[ArtNet Control]\nNetworkIndex=2\nCustomIP=1.2.3.4.5\nCustomSubnet=255.255\n", "127.0.0.1",
       "255.0.0.0", "127.0.0.1", "127.255.255.255",
       "CustomIP=1.2.3.4.5 is no address; the start-up choice is kept.\n"},
      {"[artnet control]\nnetworkindex=$1\n", "127.0.0.1", "255.0.0.0", "10.173.104.22",
       "10.255.255.255", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    veltrane::testing::WriteAll(path_, c.file);
    runtime_.Stop();
    runtime_.Start();
    const auto message = settings_.LoadState(runtime_);
    if (c.told == nullptr) {
      EXPECT_EQ(message, std::nullopt);
    } else {
      EXPECT_THAT(message.value_or(""), ::testing::HasSubstr(c.told));
    }
    EXPECT_EQ(runtime_.config().custom_ip, c.ip_box);
    EXPECT_EQ(runtime_.config().custom_mask, c.mask_box);
    EXPECT_EQ(runtime_.node().state().NodeIP, c.node_ip);
    EXPECT_EQ(runtime_.node().state().BroadcastIP, c.broadcast);
  }
}

// Values a box cannot take are told, key and value, one line each, and the
// box keeps its start-up choice; nothing of them is written back.
TEST_F(SettingsState, HexValuesAndValuesOutsideTheListsForTheAddressing) {
  const auto message = StartWith(
      "[ArtNet Control]\n"
      "SubnetIndex=0xA\n"
      "[Port Control]\n"
      "Uni1OutIndex=$F\n"
      "Uni2InIndex=0X3\n"
      "Uni3OutIndex=16\n"
      "Uni4InIndex=four\n");
  const artnet::NodeState& s = runtime_.node().state();
  EXPECT_EQ(s.Subnet, 10);
  EXPECT_THAT(s.UniOut, ElementsAre(15, 0, 0, 0));
  EXPECT_THAT(s.UniIn, ElementsAre(0, 3, 0, 0));
  EXPECT_EQ(runtime_.config().port(3).output_universe, 0);
  EXPECT_EQ(runtime_.config().subnet, 10);
  EXPECT_EQ(message, path_ + ": Uni3OutIndex=16 is not one of 0..15; the start-up choice is kept.\n" +
                         path_ + ": Uni4InIndex=four is no number; the start-up choice is kept.");
  const std::string file = Saved();
  EXPECT_THAT(file, ::testing::HasSubstr("Uni3OutIndex=0\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("Uni4InIndex=0\n"));
}

TEST_F(SettingsState, AnAdapterPositionTheListLacksIsToldAndTheFirstAdapterServes) {
  const auto message = StartWith("[ArtNet Control]\nNICIndex=5\nNetworkIndex=7\n");
  const artnet::NodeState& s = runtime_.node().state();
  EXPECT_EQ(runtime_.config().adapter.mac, testing::kMac);
  EXPECT_EQ(runtime_.config().network, config::Network::kPrimary);
  EXPECT_EQ(s.NodeMAC, testing::kMac);
  EXPECT_EQ(s.NodeIP, testing::kPrimaryIp);
  EXPECT_EQ(s.BroadcastIP, testing::kBroadcast);
  EXPECT_THAT(message.value_or(""), ::testing::HasSubstr("NICIndex=5 is not one of 0..0"));
  EXPECT_THAT(message.value_or(""), ::testing::HasSubstr("NetworkIndex=7 is not one of 0..2"));
}

TEST_F(SettingsState, AddressingFromTheNetworkIsNotSaved) {
  StartWith("[ArtNet Control]\nSubnetIndex=2\n");
  // As an ArtAddress leaves it: the node's sub-net differs from the box.
  runtime_.node().state().Subnet = 3;
  runtime_.node().state().NetworkProgrammed = true;
  const std::string file = Saved();
  EXPECT_NE(file.find("SubnetIndex=2\n"), std::string::npos);
}

// The Net is kept under its own key once it is set: a file of a node that
// never left Net 0 stays as it was; a service keeps the Net in force.
TEST_F(SettingsState, TheNetIsKeptOnceItIsSet) {
  EXPECT_EQ(StartWith("[ArtNet Control]\nNet=5\n"), std::nullopt);
  EXPECT_EQ(runtime_.config().net, 5);
  EXPECT_EQ(runtime_.node().state().Net, 5);
  EXPECT_THAT(Saved(), ::testing::HasSubstr("Net=5\n"));
  runtime_.Configure(config::SetNet{0});
  EXPECT_THAT(Saved(), ::testing::HasSubstr("Net=0\n"));  // the file had it

  EXPECT_EQ(StartWith("[ArtNet Control]\nNet=128\n"),
            path_ + ": Net=128 is not one of 0..127; the start-up choice is kept.");
  EXPECT_EQ(runtime_.config().net, 0);

  EXPECT_EQ(StartWith("[ArtNet Control]\nSubnetIndex=1\n"), std::nullopt);
  runtime_.node().state().Net = 9;  // as an ArtAddress leaves it
  IniFile window;
  settings_.Fill(window, runtime_);
  EXPECT_FALSE(window.ReadString(kArtNetSection, "Net").has_value());
  IniFile service;
  SettingsFile(path_, SettingsFile::Kind::kService).Fill(service, runtime_);
  EXPECT_EQ(service.ReadString(kArtNetSection, "Net"), "9");
}

// Each port's protocol and the sACN priority: read, told when out of range,
// and written once they leave their defaults.
TEST_F(SettingsState, ProtocolsAndTheSacnPriority) {
  EXPECT_EQ(StartWith("[ArtNet Control]\nAcnPriority=150\n"
                      "[Port Control]\nUni2ProtocolIndex=1\nUni3ProtocolIndex=2\n"),
            path_ + ": Uni3ProtocolIndex=2 is not one of 0..1; the start-up choice is kept.");
  EXPECT_EQ(runtime_.config().acn_priority, 150);
  EXPECT_EQ(runtime_.config().port(2).protocol, config::Protocol::kSacn);
  EXPECT_EQ(runtime_.config().port(3).protocol, config::Protocol::kArtNet);
  const std::string file = Saved();
  EXPECT_THAT(file, ::testing::HasSubstr("AcnPriority=150\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("Uni2ProtocolIndex=1\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("Uni3ProtocolIndex=0\n"));  // the file had it
  EXPECT_EQ(file.find("Uni1ProtocolIndex"), std::string::npos) << file;

  EXPECT_EQ(StartWith("[ArtNet Control]\nAcnPriority=201\n"),
            path_ + ": AcnPriority=201 is not one of 0..200; the start-up choice is kept.");
  EXPECT_EQ(runtime_.config().acn_priority, 100);
}

// A port's own sACN universe: read, told when out of range, written once
// set (and kept at 0 when the file had it).
TEST_F(SettingsState, APortsSacnUniverse) {
  EXPECT_EQ(StartWith("[Port Control]\nUni2ProtocolIndex=1\nUni2SacnUniverse=100\n"
                      "Uni3SacnUniverse=64000\nUni4SacnUniverse=0\n"),
            path_ +
                ": Uni3SacnUniverse=64000 is not one of 0..63999; the start-up choice is "
                "kept.");
  EXPECT_EQ(runtime_.config().port(2).sacn_universe, 100);
  EXPECT_EQ(runtime_.config().port(3).sacn_universe, 0);
  EXPECT_EQ(runtime_.SacnUniverse(2), 100);
  const std::string file = Saved();
  EXPECT_THAT(file, ::testing::HasSubstr("Uni2SacnUniverse=100\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("Uni4SacnUniverse=0\n"));  // the file had it
  EXPECT_EQ(file.find("Uni1SacnUniverse"), std::string::npos) << file;
}

// The failsafe's keys: read in any case, told when the configuration cannot
// take them, written once they leave their defaults.
TEST_F(SettingsState, TheFailsafeKeys) {
  EXPECT_EQ(StartWith("[ArtNet Control]\nFailsafe=Zero\nFailsafeSeconds=3\n"), std::nullopt);
  EXPECT_EQ(runtime_.config().failsafe, config::Failsafe::kZero);
  EXPECT_EQ(runtime_.config().failsafe_seconds, 3);
  std::string file = Saved();
  EXPECT_THAT(file, ::testing::HasSubstr("Failsafe=zero\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("FailsafeSeconds=3\n"));
  runtime_.Configure(config::SetFailsafe{config::Failsafe::kHold});
  EXPECT_THAT(Saved(), ::testing::HasSubstr("Failsafe=hold\n"));  // the file had it

  EXPECT_EQ(StartWith("[ArtNet Control]\nFailsafe=blackout\nFailsafeSeconds=61\n"),
            path_ +
                ": Failsafe=blackout is not one of hold, zero, full, scene; the start-up "
                "choice is kept.\n" +
                path_ +
                ": FailsafeSeconds=61 is not one of 1..60 seconds; the start-up choice "
                "is kept.");
  EXPECT_EQ(runtime_.config().failsafe, config::Failsafe::kHold);
  EXPECT_EQ(runtime_.config().failsafe_seconds, 10);

  // A file that never had them gets none while they are the defaults.
  veltrane::testing::WriteAll(path_, "");
  EXPECT_EQ(StartWith(nullptr), std::nullopt);
  file = Saved();
  EXPECT_EQ(file.find("Failsafe"), std::string::npos) << file;
}

// A console's choice and scene outlive the run: the mode in the settings,
// the levels in "<settings>.scene", read back by the next start.
TEST_F(SettingsState, TheFailsafeAndItsSceneAreKeptAcrossARestart) {
  EXPECT_EQ(StartWith(nullptr), std::nullopt);
  runtime_.frames().PortOutFrame[0][0] = 255;
  runtime_.frames().PortOutFrame[2][99] = 42;
  runtime_.RecordScene();
  // (The fixture's runtime has no settings: the file keeps what it records.)
  EXPECT_EQ(settings_.SaveScene(runtime_.failsafe_scene()), std::nullopt);
  runtime_.Configure(config::SetFailsafe{config::Failsafe::kScene});
  runtime_.Configure(config::SetFailsafeTime{5});
  EXPECT_EQ(Saved().find("Failsafe=scene\n") != std::string::npos, true);
  EXPECT_EQ(veltrane::testing::ReadAll(path_ + ".scene").size(), kSceneFileSize);

  SettingsFile next_settings{path_};
  Runtime next(library_, adapters_, clock_, Options(&sender_, &next_settings));
  next.Start();
  EXPECT_FALSE(next.has_failsafe_scene());
  EXPECT_EQ(next_settings.LoadState(next), std::nullopt);
  EXPECT_EQ(next.config().failsafe, config::Failsafe::kScene);
  EXPECT_EQ(next.config().failsafe_seconds, 5);
  ASSERT_TRUE(next.has_failsafe_scene());
  FailsafeScene expected{};
  expected[0][0] = 255;
  expected[2][99] = 42;
  EXPECT_EQ(next.failsafe_scene(), expected);
}

// A torn scene file is no scene, and the start says so; so does a missing
// one while the failsafe is "scene".
TEST_F(SettingsState, ATornOrMissingSceneIsToldAndGivesNoScene) {
  const SceneFileBytes whole = EncodeScene(FailsafeScene{});
  veltrane::testing::WriteAll(path_ + ".scene",
                              std::string(reinterpret_cast<const char*>(whole.data()), 700));
  const auto told = StartWith("[ArtNet Control]\nFailsafe=scene\n");
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(*told, "The failsafe scene \"" + path_ +
                       ".scene\" is damaged (700 bytes, a scene has "
                       "2061 with its checksum); there is no scene until one is recorded.");
  EXPECT_FALSE(runtime_.has_failsafe_scene());
  EXPECT_EQ(runtime_.config().failsafe, config::Failsafe::kScene);

  ::unlink((path_ + ".scene").c_str());
  EXPECT_EQ(StartWith("[ArtNet Control]\nFailsafe=scene\n"),
            "The failsafe is \"scene\" but no scene was recorded (" + path_ +
                ".scene is missing): the ports output zeros until a console records one.");
  EXPECT_EQ(StartWith("[ArtNet Control]\nFailsafe=zero\n"), std::nullopt);
}

TEST_F(SettingsState, SavingKeepsEveryOtherLineByteForByte) {
  StartWith(
      "; my gateway\r\n"
      "[ArtNet Control]\r\n"
      "NICIndex = 0\r\n"
      "Comment=keep me\r\n"
      "\r\n"
      "[Stage]\r\n"
      "Rig=left \xe9\r\n");
  runtime_.Configure(config::SetSubnet{4});
  const std::string file = Saved();
  EXPECT_EQ(file.substr(0, file.find("[Port Control]")),
            "; my gateway\r\n"
            "[ArtNet Control]\r\n"
            "NICIndex=0\r\n"
            "Comment=keep me\r\n"
            "SubnetIndex=4\r\n"
            "NetworkIndex=0\r\n"
            "CustomIP=127.0.0.1\r\n"
            "CustomSubnet=255.0.0.0\r\n"
            "\r\n"
            "[Stage]\r\n"
            "Rig=left \xe9\r\n"
            "\r\n");
}

TEST_F(SettingsState, AFailedSaveNamesTheFileAndLeavesItAsItWas) {
  StartWith("[ArtNet Control]\nSubnetIndex=1\n");
  runtime_.Configure(config::SetSubnet{9});
  ::chmod(path_.c_str(), 0644);
  ::chmod(dir_.path().c_str(), 0555);
  const std::string message =
      veltrane::testing::AsUnprivilegedUser([&] { return settings_.SaveState(runtime_).value_or("saved"); });
  EXPECT_EQ(message, "Could not save the settings to \"" + path_ + "\": Permission denied.");
  EXPECT_EQ(veltrane::testing::ReadAll(path_), "[ArtNet Control]\nSubnetIndex=1\n");
}

TEST_F(SettingsState, AFileThatCannotBeReadIsReportedAndNothingApplied) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  const auto message = StartWith(nullptr);
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find(path_), std::string::npos);
  EXPECT_TRUE(library_.TakeCalls().empty());
  const auto save = settings_.SaveState(runtime_);
  ASSERT_TRUE(save.has_value());
  EXPECT_NE(save->find("Is a directory"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::runtime
