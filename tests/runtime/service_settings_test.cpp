// SPDX-License-Identifier: MIT
// The service's settings file, edited while it runs: reloads applied key by
// key through the model's commands, a console's programming kept, names
// beside positions, unknown keys told with a suggestion, the default
// adapter, and saves that keep the operator's lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "runtime/settings.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/support/test_files.h"

namespace veltrane::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using veltrane::testing::ReadAll;
using veltrane::testing::WriteAll;

constexpr char kLanMac[] = "52:54:00:12:34:56";
constexpr char kArtMac[] = "00:0A:95:9D:68:16";    // primary network 2.173.104.22
constexpr std::uint32_t kController = 0x02000009;  // 2.0.0.9

// An ArtAddress naming the node and moving port 1's output universe.
std::vector<std::uint8_t> ArtAddress(const char* short_name, std::uint8_t universe) {
  std::vector<std::uint8_t> p = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x60, 0, 14, 0, 0};
  std::vector<std::uint8_t> name(18, 0);
  std::copy(short_name, short_name + std::strlen(short_name), name.begin());
  p.insert(p.end(), name.begin(), name.end());
  p.insert(p.end(), 64, 0);
  p.insert(p.end(), {0x7F, 0x7F, 0x7F, 0x7F});
  p.insert(p.end(), {static_cast<std::uint8_t>(0x80 | universe), 0x7F, 0x7F, 0x7F});
  p.insert(p.end(), {0x7F, 0, 0});
  return p;
}

// A box with two adapters: lan0 first, art0 second; their addresses are
// each test's.
class ServiceSettings : public ::testing::Test {
 protected:
  ServiceSettings() : adapters_(std::string(kLanMac) + "\n" + kArtMac + "\n") {}

  std::vector<SettingsFile::Told> StartWith(const char* file) {
    if (file != nullptr) WriteAll(path_, file);
    RuntimeOptions options;
    options.sender = &sender_;
    options.settings = &settings_;
    options.log = &log_;
    options.find_adapter = [this](std::string_view mac) -> std::optional<artnet::AdapterAddresses> {
      if (mac == kLanMac) return artnet::AdapterAddresses{"lan0", lan_ipv4_};
      if (mac == kArtMac) return artnet::AdapterAddresses{"art0", art_ipv4_};
      return std::nullopt;
    };
    runtime_ = std::make_unique<Runtime>(library_, adapters_, clock_, options);
    runtime_->Start();
    problems_ = settings_.LoadState(*runtime_);
    return settings_.TakeTold();
  }
  std::vector<std::string> Texts(const std::vector<SettingsFile::Told>& told) {
    std::vector<std::string> texts;
    for (const auto& line : told) texts.push_back(line.text);
    return texts;
  }
  const artnet::NodeState& state() { return runtime_->node().state(); }

  std::vector<std::string> lan_ipv4_ = {"192.168.1.50"};
  std::vector<std::string> art_ipv4_ = {"2.173.104.22"};
  ports::testing::FakeDriverLibrary library_;
  artnet::FixedAdapterLister adapters_;
  testing::KeepingSender sender_;
  ManualClock clock_;
  veltrane::testing::TempDir dir_;
  std::string path_ = dir_.File(kSettingsFileName);
  SettingsFile settings_{path_, SettingsFile::Kind::kService};
  KeptLog log_;
  std::unique_ptr<Runtime> runtime_;
  std::optional<std::string> problems_;
};

constexpr char kFile[] =
    "[ArtNet Control]\nNICName=art0\n"
    "[Port Control]\nUni1OutIndex=3\nUni2OutIndex=4\nIf1Serial=VTX0000000000001\nIf1ModeIndex=6\n";

// Only what the operator changed is applied: the console's universe for
// port 1 and its name stay; an unchanged file changes nothing.
TEST_F(ServiceSettings, AReloadAppliesWhatTheFileChangedAndKeepsTheRest) {
  library_.connected = {testing::kDevice1};
  StartWith(kFile);
  ASSERT_EQ(problems_, std::nullopt);
  runtime_->OnDatagram(kController, ArtAddress("Stage", 5));
  ASSERT_EQ(state().UniOut[0], 5);

  EXPECT_FALSE(settings_.Reload(*runtime_).changed);
  std::string edited = kFile;
  edited.replace(edited.find("Uni2OutIndex=4"), 14, "Uni2OutIndex=7\nUni3InIndex=16");
  WriteAll(path_, edited);
  const auto reloaded = settings_.Reload(*runtime_);
  EXPECT_TRUE(reloaded.changed);
  EXPECT_THAT(
      Texts(reloaded.told),
      ElementsAre(path_ + ": Uni2OutIndex=7 applied (was 4)",
                  path_ + ": Uni3InIndex=16 is not one of 0..15; the value in force is kept."));
  EXPECT_EQ(reloaded.told[1].priority, LogPriority::kWarning);
  EXPECT_THAT(state().UniOut, ElementsAre(5, 7, 0, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(state().ShortName.data())), "Stage");
  // The device and its mode were not touched: no call to the library.
  EXPECT_EQ(runtime_->ports().PortMode(1), 6);
  library_.TakeCalls();
  EXPECT_FALSE(settings_.Reload(*runtime_).changed);
  EXPECT_TRUE(library_.TakeCalls().empty());

  // A port's mode changed alone re-applies that port's device keys only.
  edited.replace(edited.find("If1ModeIndex=6"), 14, "If1ModeIndex=2");
  WriteAll(path_, edited);
  EXPECT_THAT(Texts(settings_.Reload(*runtime_).told),
              ElementsAre(path_ + ": If1ModeIndex=2 applied (was 6)"));
  EXPECT_EQ(runtime_->ports().PortSerial(1), testing::kDevice1);
  EXPECT_EQ(runtime_->ports().PortMode(1), 2);
  EXPECT_THAT(state().UniOut, ElementsAre(5, 7, 0, 0));

  // The save keeps the refused line as written and the console's universe.
  ASSERT_EQ(settings_.SaveState(*runtime_), std::nullopt);
  const std::string saved = ReadAll(path_);
  EXPECT_THAT(saved, HasSubstr("Uni3InIndex=16\n"));
  EXPECT_THAT(saved, HasSubstr("Uni1OutIndex=5\n"));
  EXPECT_THAT(saved, HasSubstr("ShortName=Stage\n"));
}

// A save finds the file edited since it was last read: the edit is applied
// first, then kept.
TEST_F(ServiceSettings, ASaveAppliesAnEditItFindsBeforeWriting) {
  StartWith(kFile);
  std::string edited = kFile;
  edited.replace(edited.find("Uni2OutIndex=4"), 14, "Uni2OutIndex=9");
  WriteAll(path_, edited);
  ASSERT_EQ(settings_.SaveState(*runtime_), std::nullopt);
  EXPECT_THAT(Texts(settings_.TakeTold()), ElementsAre(path_ + ": Uni2OutIndex=9 applied (was 4)"));
  EXPECT_EQ(state().UniOut[1], 9);
  EXPECT_THAT(ReadAll(path_), HasSubstr("Uni2OutIndex=9\n"));
}

TEST_F(ServiceSettings, AReadOnlyFileIsNeverReplaced) {
  StartWith(kFile);
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  EXPECT_TRUE(settings_.ReadOnly());
  runtime_->OnDatagram(kController, ArtAddress("Stage", 5));
  const auto message = settings_.SaveState(*runtime_);
  ASSERT_TRUE(message.has_value());
  EXPECT_THAT(*message, HasSubstr("programming from consoles is not kept"));
  EXPECT_EQ(ReadAll(path_), kFile);
}

// The adapter's name wins over its position; a name no adapter has is told
// and the position decides.
TEST_F(ServiceSettings, TheAdaptersNameWinsOverItsPosition) {
  struct Case {
    const char* file;
    const char* mac;
    const char* problem;
  };
  const Case cases[] = {
      {"[ArtNet Control]\nNICName=art0\nNICIndex=0\n", kArtMac, nullptr},
      {"[ArtNet Control]\nNICName=lan0\nNICIndex=1\n", kLanMac, nullptr},
      {"[ArtNet Control]\nNICName=eth9\nNICIndex=0\n", kLanMac,
       "NICName=eth9 names no adapter here (lan0, art0); the start-up choice is kept."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    StartWith(c.file);
    EXPECT_EQ(runtime_->config().adapter.mac, c.mac);
    if (c.problem == nullptr) {
      EXPECT_EQ(problems_, std::nullopt);
    } else {
      EXPECT_EQ(problems_, path_ + ": " + c.problem);
    }
  }
}

// Without an adapter in the file: the one on an Art-Net network, else the
// only one with an address, else the first; the log says why. The adapter
// taken for its address in an Art-Net network is answered as on that
// address (a custom network of it): the address the network's rule derives
// from the MAC is one the host does not have.
TEST_F(ServiceSettings, WithoutAnAdapterInTheFileTheOneOnTheArtNetNetworkIsTaken) {
  struct Case {
    std::vector<std::string> lan;
    std::vector<std::string> art;
    const char* mac;
    config::Network network;
    const char* node_ip;
    const char* why;
  };
  const Case cases[] = {
      {{"192.168.1.50"},
       {"2.0.0.10"},
       kArtMac,
       config::Network::kCustom,
       "2.0.0.10",
       "adapter art0 (00:0A:95:9D:68:16) chosen: it holds 2.0.0.10, in the primary Art-Net "
       "network 2.0.0.0/8; the node answers as 2.0.0.10 mask 255.0.0.0, the address the adapter "
       "has (kept as NetworkIndex=2, CustomIP=2.0.0.10; NetworkIndex=0 gives the address of the "
       "network's rule instead)"},
      {{"10.1.2.3"},
       {"192.168.7.1"},
       kLanMac,
       config::Network::kCustom,
       "10.1.2.3",
       "adapter lan0 (52:54:00:12:34:56) chosen: it holds 10.1.2.3, in the secondary Art-Net "
       "network 10.0.0.0/8; the node answers as 10.1.2.3 mask 255.0.0.0"},
      {{},
       {"192.168.7.1"},
       kArtMac,
       config::Network::kPrimary,
       "2.173.104.22",
       "adapter art0 (00:0A:95:9D:68:16) chosen: it is the only adapter with an IPv4 address"},
      {{},
       {},
       kLanMac,
       config::Network::kPrimary,
       nullptr,
       "adapter lan0 (52:54:00:12:34:56) chosen: no adapter holds an IPv4 address; it is the "
       "first listed"},
  };
  for (const char* file : {static_cast<const char*>(nullptr), "[Port Control]\nUni1OutIndex=1\n"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      lan_ipv4_ = c.lan;
      art_ipv4_ = c.art;
      ::unlink(path_.c_str());
      const auto told = StartWith(file);
      EXPECT_EQ(runtime_->config().adapter.mac, c.mac);
      EXPECT_EQ(runtime_->config().network, c.network);
      if (c.node_ip != nullptr) {
        EXPECT_EQ(runtime_->node().state().NodeIP, c.node_ip);
        EXPECT_EQ(runtime_->node().state().NodeSubnetMask, "255.0.0.0");
      }
      ASSERT_EQ(told.size(), 1u);
      EXPECT_THAT(told[0].text, ::testing::StartsWith(c.why));
    }
  }
  // A file that says anything of the network keeps its word.
  for (const char* file : {"[ArtNet Control]\nNetworkIndex=0\n",
                           "[ArtNet Control]\nCustomIP=2.9.9.9\nCustomSubnet=255.0.0.0\n"}) {
    SCOPED_TRACE(file);
    lan_ipv4_ = {};
    art_ipv4_ = {"2.0.0.10"};
    ::unlink(path_.c_str());
    StartWith(file);
    EXPECT_EQ(runtime_->config().network, config::Network::kPrimary);
    EXPECT_EQ(runtime_->node().state().NodeIP, "2.173.104.22");
  }
}

// Unknown keys and keys outside a section are told, with the key meant when
// one is close; the known keys in any case are not.
TEST_F(ServiceSettings, UnknownKeysAreToldWithASuggestion) {
  const auto told = StartWith(
      "uni1outindex=3\n"
      "[Port Control]\nIf3Mode=6\nuni2OUTindex=1\nColour=red\n"
      "[ArtNet Control]\nNicName=art0\nSubnetIdx=2\n");
  EXPECT_THAT(
      Texts(told),
      ElementsAre(path_ + ": uni1outindex: did you mean it in [Port Control]? Outside any "
                          "section it is ignored.",
                  path_ + ": If3Mode: did you mean If3ModeIndex? An unknown key is ignored.",
                  path_ + ": Colour is no key of [Port Control] and is ignored.",
                  path_ + ": SubnetIdx: did you mean SubnetIndex? An unknown key is "
                          "ignored."));
  for (const auto& line : told) EXPECT_EQ(line.priority, LogPriority::kWarning);
  EXPECT_EQ(state().UniOut[1], 1);
}

// A serial typed in lower case is the device the library lists; the same
// serial on two ports leaves the second waiting, and the log says where the
// device is.
TEST_F(ServiceSettings, SerialsAreMatchedAsListedAndADeviceOnAnotherPortIsNamed) {
  library_.connected = {testing::kDevice1, testing::kDevice2};
  StartWith(
      "[Port Control]\nIf1Serial=vtx0000000000001\nIf1ModeIndex=2\n"
      "If4Serial=VTX0000000000001\nIf4ModeIndex=6\n");
  EXPECT_EQ(problems_, std::nullopt);
  EXPECT_EQ(runtime_->ports().PortSerial(1), testing::kDevice1);
  EXPECT_EQ(runtime_->ports().PortMode(1), 2);
  EXPECT_FALSE(runtime_->ports().Bound(4));
  runtime_->LogStartUp();
  EXPECT_THAT(
      log_.lines,
      ::testing::Contains("port 1: device VTX0000000000001 in mode 2: PC Out -> DMX Out, output "
                          "universe 0:0:0, input universe 0:0:0"));
  EXPECT_THAT(log_.lines,
              ::testing::Contains("port 4: device VTX0000000000001 is on port 1; this port stays "
                                  "unbound, output universe 0:0:0, input universe 0:0:0"));
  EXPECT_THAT(log_.lines, ::testing::Contains("device VTX0000000000002 connected, on no port"));
  ASSERT_EQ(settings_.SaveState(*runtime_), std::nullopt);
  EXPECT_THAT(ReadAll(path_), HasSubstr("If1Serial=VTX0000000000001\n"));
}

// What a reload tells, line by line: keys as the file spells them, "was" the
// value in force (a console's, maybe), a section of no known name in one
// line with the name meant, a line without a key name said as such.
TEST_F(ServiceSettings, TheReloadLogSaysWhatHappened) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    std::vector<std::string> lines;  // after "<file>: "
  };
  const std::vector<Case> cases = {
      {"a section typo is one line",
       "[Port Control]\nUni2OutIndex=4\nIf1ModeIndex=6\n",
       "[Port Contrl]\nUni2OutIndex=4\nIf1ModeIndex=6\n",
       {"[Port Contrl]: did you mean [Port Control]? its 2 keys are ignored"}},
      {"a key removed keeps the file's spelling",
       "[Port Control]\nUni2OutIndex=4\nIf1ModeIndex=6\n", "[Port Control]\nUni2OutIndex=4\n",
       {"If1ModeIndex was removed from the file; its value in force stays"}},
      {"was: the value in force", "[Port Control]\nUni1OutIndex=5\n",
       "[Port Control]\nUni1OutIndex=3\n", {"Uni1OutIndex=3 applied (was 4)"}},
      {"a line without a key name", "[ArtNet Control]\nNetworkIndex=0\n",
       "[ArtNet Control]\nNetworkIndex=0\n=5\n",
       {"a line \"=5\" in [ArtNet Control] names no key and is ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(c.before);
    // A console moves port 1 to universe 4 (the file still says 5).
    runtime_->OnDatagram(kController, ArtAddress("", 4));
    WriteAll(path_, c.after);
    const auto reloaded = settings_.Reload(*runtime_);
    std::vector<std::string> lines;
    for (const std::string& text : Texts(reloaded.told)) {
      lines.push_back(text.starts_with(path_ + ": ") ? text.substr(path_.size() + 2) : text);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// A reload of a file that was removed, became unreadable or holds a key
// twice: the values in force stay, and the log says which.
TEST_F(ServiceSettings, AReloadOfAFileGoneUnreadableOrDoubledIsTold) {
  StartWith("[Port Control]\nUni2OutIndex=4\n");
  ::unlink(path_.c_str());
  auto told = Texts(settings_.Reload(*runtime_).told);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_THAT(told[0], HasSubstr("was removed: the values in force stay"));
  EXPECT_EQ(state().UniOut[1], 4);

  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);  // a folder where the file was: unreadable
  told = Texts(settings_.Reload(*runtime_).told);
  ::rmdir(path_.c_str());
  ASSERT_EQ(told.size(), 1U);
  EXPECT_THAT(told[0], HasSubstr(path_));
  EXPECT_EQ(state().UniOut[1], 4);

  // Twice: the first line counts, as at the start.
  WriteAll(path_, "[Port Control]\nUni2OutIndex=6\nUni2OutIndex=9\n");
  told = Texts(settings_.Reload(*runtime_).told);
  EXPECT_THAT(told, ::testing::Contains(HasSubstr("Uni2OutIndex=6 applied")));
  EXPECT_EQ(state().UniOut[1], 6);
}

// The save off the runtime thread: the text goes to the saver, the answer
// comes back through the loop; a file that cannot be written is told, and
// what was in force stays.
TEST_F(ServiceSettings, ASaveOffTheLoopReportsBackThroughIt) {
  StartWith("[Port Control]\nUni2OutIndex=4\n");
  const auto save = [&] {
    std::optional<std::optional<std::string>> outcome;
    runtime_->SaveSettingsInBackground(
        [&](const std::optional<std::string>& not_saved) { outcome = not_saved; });
    // The saver's answer is a command for the loop: run them until it came.
    for (int i = 0; i < 2000 && !outcome; ++i) {
      runtime_->RunCommands();
      std::this_thread::yield();
      if (!outcome) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return outcome;
  };
  ASSERT_TRUE(runtime_->Configure(config::SetOutputUniverse{2, 7}));
  auto outcome = save();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_THAT(ReadAll(path_), HasSubstr("Uni2OutIndex=7\n"));
  // The text it wrote is no edit of the operator's.
  EXPECT_FALSE(settings_.Reload(*runtime_).changed);

  // A read-only file: not written, said why, in force all the same.
  ASSERT_TRUE(runtime_->Configure(config::SetOutputUniverse{2, 9}));
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  outcome = save();
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_THAT(**outcome, HasSubstr("is read-only"));
  EXPECT_THAT(ReadAll(path_), HasSubstr("Uni2OutIndex=7\n"));
  EXPECT_EQ(state().UniOut[1], 9);
}

}  // namespace
}  // namespace veltrane::runtime
