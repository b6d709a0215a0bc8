// SPDX-License-Identifier: MIT
// The window's mapping (window_form.h) over a runtime with the library fake:
// each widget event as the window sends it, the snapshot shown after it.
#include "gateway/window_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/status_texts.h"
#include "tests/runtime/runtime_fixture.h"

namespace veltrane::gateway {
namespace {

using ports::kNoSerialText;
using ports::TextToSerial;
using runtime::Runtime;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixture connects these three in this order, so an unfiltered port list reads "No Interface",
// kA, kB, kC. Tests that select by number count on it: position 2 is kB.
constexpr char kA[] = "VTX000000000000A";
constexpr char kB[] = "VTX000000000000B";
constexpr char kC[] = "VTX000000000000C";
const std::string kNone(kNoSerialText);

// The window's form over a started runtime, driven as the window drives it.
class Mapping : public runtime::testing::RuntimeTest {
 protected:
  // The adapter list is one text with a line feed after each MAC. An empty text stands for a
  // machine with no adapter.
  explicit Mapping(std::string adapters = std::string(runtime::testing::kMac) + "\n")
      : RuntimeTest(std::move(adapters)) {}

  // Kept out of the constructor so that a derived fixture can first set up the fake library, as
  // PortManagerTest does with its connected devices.
  void Start() {
    Create();
    // A device that comes or goes reaches the window's form with the next
    // snapshot, as the window takes it.
    auto proc = library_.interface_proc;
    // The runtime's own handler is copied first and runs first; Sync() then shows the state it
    // left. The other way round, a test that unplugs a device would still see the binding from
    // before.
    library_.interface_proc = [this, proc] {
      proc();
      Sync();
    };
    Sync();
  }
  // The runtime's latest state, shown.
  void Sync() {
    // The call does no work of its own. It matters by its place: after whatever was sent to the
    // runtime, and before the snapshot that should show the result.
    runtime_.Call([](Runtime&) {});
    form.Show(runtime_.TakeSnapshot());
  }
  // Sending ends with a Sync(), so a test may check the form and the driver's calls on the next
  // line without a step of its own.
  void Send(const WindowForm::Commands& commands) {
    runtime_.Configure(commands);
    Sync();
  }

  WindowForm form;
};

// The port boxes as the window works them.
class PortManagerTest : public Mapping {
 protected:
  // Port tests need no network, hence no adapter. The devices must be connected before Start(),
  // and the closing TakeCalls() drops what start-up recorded, so a test begins with an empty call
  // list.
  PortManagerTest() : Mapping("") {
    library_.connected = {kA, kB, kC};
    Start();
    library_.TakeCalls();
  }

  // Ports count from 1 here as in the handlers, while the form's arrays count from 0: port 3 is
  // element 2. The two accessors use at(), so a port outside the array throws instead of touching
  // other memory.
  struct Boxes {
    PortManagerTest& t;
    ComboBox& IfBox(int p) { return t.form.IfBox.at(static_cast<std::size_t>(p - 1)); }
    ComboBox& IfCBox(int p) { return t.form.IfCBox.at(static_cast<std::size_t>(p - 1)); }
    // The device list is refreshed and shown before the form builds its items, otherwise the box
    // would offer the devices of an earlier snapshot. A port outside 1 to 4 skips the refresh but
    // still reaches the form, which lets a test see that the form ignores it.
    void IfBoxNDropDown(int p) {
      if (p >= 1 && p <= 4) {
        t.runtime_.RefreshDevices();
        t.Sync();
      }
      t.form.IfBoxNDropDown(p);
    }
    void IfBoxNChange(int p) { t.Send(t.form.IfBoxNChange(p)); }
    void IfCBoxNChange(int p) { t.Send(t.form.IfCBoxNChange(p)); }
  } ports{*this};

  // What the window does when the user opens port p's list and picks `text`.
  void Pick(int p, const std::string& text) {
    // Opening the list rebuilds the items and drops the selection, so the position has to be
    // looked up afterwards. With kB shown on port 1, for example, kC is at position 2 on port 2
    // and not at 3.
    ports.IfBoxNDropDown(p);
    const auto& items = ports.IfBox(p).items;
    const auto it = std::find(items.begin(), items.end(), text);
    // A failed ASSERT leaves this helper, not the test that called it: the pick is skipped and the
    // test's later checks still run.
    ASSERT_NE(it, items.end()) << text << " is not offered on port " << p;
    ports.IfBox(p).selected = static_cast<int>(it - items.begin());
    ports.IfBoxNChange(p);
  }
  // The mode number is the position in the box, from 0 to 7; -1 leaves the box without a
  // selection.
  void PickMode(int p, int mode) {
    ports.IfCBox(p).selected = mode;
    ports.IfCBoxNChange(p);
  }

  // In front of "::" the compiler looks for namespaces and types and passes over objects, so
  // "ports::" still means the namespace although the fixture has a member called ports.
  ports::testing::FakeDriverLibrary& driver = library_;
  // These references are bound before the constructor's body runs, thus before Start(), and stay
  // bound. The tests rely on the runtime keeping the same frames and port manager from then on.
  dmx::PortFrames& frames = runtime_.frames();
  const ports::PortManager& manager = runtime_.ports();
};

// Three devices are connected, yet the lists hold "No Interface" alone: devices are offered when a
// list is opened, and start-up links none of them.
TEST_F(PortManagerTest, StartsUnboundWithNoInterfaceAndDisabledStandby) {
  for (int p = 1; p <= 4; ++p) {
    EXPECT_THAT(ports.IfBox(p).items, ElementsAre("No Interface"));
    EXPECT_EQ(ports.IfBox(p).selected, 0);
    EXPECT_EQ(ports.IfCBox(p).items.size(), 8u);
    EXPECT_EQ(ports.IfCBox(p).Text(), "0: Standby");
    EXPECT_FALSE(ports.IfCBox(p).enabled);
    EXPECT_EQ(manager.PortSerial(p), kNone);
  }
  EXPECT_THAT(driver.calls, IsEmpty());
}

TEST_F(PortManagerTest, DropDownListsDevicesInLibraryOrderLessThoseOtherPortsShow) {
  Pick(1, kB);
  driver.TakeCalls();
  ports.IfBoxNDropDown(2);
  EXPECT_THAT(driver.TakeCalls(), ElementsAre("GetAllConnectedInterfaces"));
  EXPECT_THAT(ports.IfBox(2).items, ElementsAre("No Interface", kA, kC));
  EXPECT_EQ(ports.IfBox(2).selected, 0);
  // The filter works on what port 2 is offered. The manager's own list still has kB in its place,
  // second of three.
  EXPECT_EQ(manager.ConnectedList()[1], TextToSerial(kB));

  // The port's own device is offered again, and the box shows "No Interface".
  ports.IfBoxNDropDown(1);
  EXPECT_THAT(ports.IfBox(1).items, ElementsAre("No Interface", kA, kB, kC));
  EXPECT_EQ(ports.IfBox(1).Text(), "No Interface");
}

TEST_F(PortManagerTest, PickingADeviceLinksItWithThePortsFramesAndSendsNoMode) {
  Pick(3, kA);
  // ElementsAre compares the whole list, so this also proves that no SetInterfaceMode follows the
  // link. The device therefore starts with both activity flags off until a mode is picked.
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("OpenLink ") + kA));
  const auto* link = driver.FindLink(kA);
  ASSERT_NE(link, nullptr);
  // The addresses are compared, not the contents: the link must use the program's own frame
  // buffers, here element 2 for port 3.
  EXPECT_EQ(link->out, &frames.PortOutFrame[2]);
  EXPECT_EQ(link->in, &frames.PortInFrame[2]);
  EXPECT_EQ(manager.PortSerial(3), kA);
  EXPECT_TRUE(ports.IfCBox(3).enabled);
  EXPECT_EQ(ports.IfCBox(3).Text(), "0: Standby");
  EXPECT_FALSE(frames.PortOutActive[2]);
  EXPECT_FALSE(frames.PortInActive[2]);
}

TEST_F(PortManagerTest, PickingTheLinkedDeviceAgainDoesNothing) {
  Pick(1, kA);
  PickMode(1, 6);
  driver.TakeCalls();
  Pick(1, kA);
  // Opening the list accounts for the one call. The port had kept its device meanwhile, so the
  // pick matches the binding and neither closes the link nor touches mode 6 and its flags.
  EXPECT_THAT(driver.TakeCalls(), ElementsAre("GetAllConnectedInterfaces"));
  EXPECT_EQ(ports.IfCBox(1).selected, 6);
  EXPECT_TRUE(frames.PortOutActive[0]);
  EXPECT_TRUE(frames.PortInActive[0]);
}

TEST_F(PortManagerTest, OpeningTheListAndLeavingWithoutAPickUnbinds) {
  Pick(1, kA);
  PickMode(1, 7);
  driver.TakeCalls();
  ports.IfBoxNDropDown(1);  // the list opens and shows "No Interface"
  ports.IfBoxNChange(1);    // focus lost with nothing picked
  // Closing the link is enough: no standby mode is sent to the device first. The mode box and both
  // flags go back to their unbound state together with the binding.
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("CloseLink ") + kA));
  EXPECT_EQ(manager.PortSerial(1), kNone);
  EXPECT_FALSE(ports.IfCBox(1).enabled);
  EXPECT_EQ(ports.IfCBox(1).selected, 0);
  EXPECT_FALSE(frames.PortOutActive[0]);
  EXPECT_FALSE(frames.PortInActive[0]);
}

TEST_F(PortManagerTest, ChangingTheDeviceClosesTheOldLinkAndResetsTheMode) {
  Pick(2, kA);
  PickMode(2, 7);
  driver.TakeCalls();
  Pick(2, kB);
  // The old link is closed before the new one is opened. Mode 7 belonged to kA and is not carried
  // over, so kB starts in standby with the mode box enabled.
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("CloseLink ") + kA,
                          std::string("OpenLink ") + kB));
  EXPECT_EQ(ports.IfCBox(2).Text(), "0: Standby");
  EXPECT_TRUE(ports.IfCBox(2).enabled);
  EXPECT_FALSE(frames.PortOutActive[1]);
  EXPECT_FALSE(frames.PortInActive[1]);
  EXPECT_EQ(manager.PortSerial(2), kB);
}

// The rows run in order on one port, so a flag must be cleared as well as set: going from mode 3
// to 4 turns output off and input on. The first row also shows that mode 0 is sent though the box
// already stood at 0.
TEST_F(PortManagerTest, ModeChoiceSendsTheModeAndSetsBothFlags) {
  const struct {
    int mode;
    bool out_active;
    bool in_active;
  } table[] = {
      {0, false, false}, {1, false, false}, {2, true, false}, {3, true, false},
      {4, false, true},  {5, false, true},  {6, true, true},  {7, true, true},
  };
  Pick(4, kC);
  driver.TakeCalls();
  for (const auto& row : table) {
    PickMode(4, row.mode);
    EXPECT_THAT(driver.TakeCalls(), ElementsAre("SetInterfaceMode " + std::string(kC) + " " +
                                                std::to_string(row.mode)));
    EXPECT_EQ(frames.PortOutActive[3], row.out_active) << "mode " << row.mode;
    EXPECT_EQ(frames.PortInActive[3], row.in_active) << "mode " << row.mode;
  }
}

// The three ports get different modes, so a release that reached the wrong port would show up in a
// flag or a box.
TEST_F(PortManagerTest, RemovingPortTwosDeviceReleasesOnlyPortTwo) {
  Pick(1, kA);
  PickMode(1, 2);
  Pick(2, kB);
  PickMode(2, 6);
  Pick(3, kC);
  PickMode(3, 5);
  driver.TakeCalls();

  driver.Unplug(kB);
  // Removal makes the library list its devices again and closes the lost device's link. No call
  // names kA or kC, which proves that their links were left alone.
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("CloseLink ") + kB));
  EXPECT_EQ(ports.IfBox(2).Text(), "No Interface");
  EXPECT_EQ(ports.IfCBox(2).Text(), "0: Standby");
  EXPECT_FALSE(ports.IfCBox(2).enabled);
  EXPECT_EQ(manager.PortSerial(2), kNone);
  EXPECT_FALSE(frames.PortOutActive[1]);
  EXPECT_FALSE(frames.PortInActive[1]);

  EXPECT_EQ(manager.PortSerial(1), kA);
  EXPECT_EQ(ports.IfCBox(1).selected, 2);
  EXPECT_TRUE(frames.PortOutActive[0]);
  EXPECT_EQ(manager.PortSerial(3), kC);
  EXPECT_EQ(ports.IfCBox(3).selected, 5);
  EXPECT_TRUE(ports.IfCBox(3).enabled);
  EXPECT_TRUE(frames.PortInActive[2]);
}

TEST_F(PortManagerTest, PluggingADeviceInChangesNoBinding) {
  // Cut down to one device so that kB is new when it is plugged in below.
  driver.connected = {kA};
  Pick(1, kA);
  PickMode(1, 3);
  driver.TakeCalls();
  driver.Plug(kB);
  EXPECT_EQ(manager.PortSerial(1), kA);
  EXPECT_EQ(ports.IfBox(1).Text(), kA);
  EXPECT_EQ(ports.IfCBox(1).selected, 3);
  EXPECT_TRUE(frames.PortOutActive[0]);
  // How often the devices are listed is left open; what counts is that kA's link is not closed and
  // nothing is opened. Searching with rfind from position 0 matches at the start of the text
  // alone, so it works as a prefix test.
  for (const auto& call : driver.TakeCalls()) {
    EXPECT_NE(call, std::string("CloseLink ") + kA);
    EXPECT_EQ(call.rfind("OpenLink", 0), std::string::npos) << call;
  }
}

TEST_F(PortManagerTest, ADeviceRemovedAndPluggedBackCanBeLinkedAgain) {
  Pick(1, kA);
  PickMode(1, 4);
  driver.Unplug(kA);
  driver.Plug(kA);
  driver.TakeCalls();
  Pick(1, kA);
  // Picking a device that is already linked would record no OpenLink, so its presence here shows
  // that plugging the device back in had not linked it by itself.
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("OpenLink ") + kA));
  EXPECT_NE(driver.FindLink(kA), nullptr);
  EXPECT_EQ(manager.PortSerial(1), kA);
  EXPECT_TRUE(ports.IfCBox(1).enabled);
}

TEST_F(PortManagerTest, ABoxWithoutSelectionIsTakenAsNoInterface) {
  Pick(1, kA);
  driver.TakeCalls();
  // The settings loader selected a position the rebuilt list lacks.
  ports.IfBoxNDropDown(1);
  // The rebuilt list has four items, positions 0 to 3. Position 9 gives an empty text, which the
  // change handler takes as "No Interface" and so releases the port.
  ports.IfBox(1).selected = 9;
  EXPECT_EQ(ports.IfBox(1).Text(), "");
  ports.IfBoxNChange(1);
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("CloseLink ") + kA));
  EXPECT_EQ(manager.PortSerial(1), kNone);
  EXPECT_FALSE(ports.IfCBox(1).enabled);

  // Unbound already: still no link to the "none" serial.
  ports.IfBox(1).selected = -1;
  ports.IfBoxNChange(1);
  EXPECT_THAT(driver.TakeCalls(), IsEmpty());
  EXPECT_EQ(manager.PortSerial(1), kNone);
}

// Without a position there is no mode number to send, so the device hears nothing and the flags
// stay as they were.
TEST_F(PortManagerTest, ModeBoxWithoutSelectionSendsNoMode) {
  Pick(1, kA);
  driver.TakeCalls();
  PickMode(1, -1);
  EXPECT_THAT(driver.TakeCalls(), IsEmpty());
  EXPECT_FALSE(frames.PortOutActive[0]);
  EXPECT_FALSE(frames.PortInActive[0]);
}

// While its list is open the box shows "No Interface" but the port keeps
// its device, whatever else comes or goes; leaving the list without a pick
// releases it, so no device runs behind "No Interface".
TEST_F(PortManagerTest, ReleaseWhileTheListIsOpenEndsThePortsOwnLink) {
  Pick(1, kA);
  PickMode(1, 6);
  ports.IfBoxNDropDown(1);  // port 1's list is open: the box shows "No Interface"
  driver.TakeCalls();
  // Unplugging also shows a new snapshot on the form. The open list must come through that without
  // jumping back to kA, although the port is still bound to it.
  driver.Unplug(kC);  // some other device goes
  EXPECT_EQ(ports.IfBox(1).Text(), "No Interface");
  ports.IfBoxNChange(1);  // the list closes without a pick
  // Contains rather than ElementsAre, because the calls caused by unplugging kC are in the same
  // record.
  EXPECT_THAT(driver.TakeCalls(), ::testing::Contains(std::string("CloseLink ") + kA));
  EXPECT_EQ(driver.FindLink(kA), nullptr);
  EXPECT_EQ(manager.PortSerial(1), kNone);
  EXPECT_FALSE(frames.PortOutActive[0]);
  EXPECT_FALSE(frames.PortInActive[0]);
  // Picking the device now links it afresh.
  Pick(1, kA);
  EXPECT_NE(driver.FindLink(kA), nullptr);
}

// The device went after its list was shown: the library refuses the link,
// and the port is not shown as bound to a device that gets nothing.
TEST_F(PortManagerTest, ADeviceGoneBeforeThePickIsNotShownAsLinked) {
  ports.IfBoxNDropDown(1);
  // The device goes; the library's notification has not run yet.
  std::erase(driver.connected, std::string(kB));
  ports.IfBox(1).selected = 2;  // kB, from the list shown before
  ports.IfBoxNChange(1);
  EXPECT_EQ(driver.FindLink(kB), nullptr);
  EXPECT_EQ(manager.PortSerial(1), kNone);
  EXPECT_EQ(ports.IfBox(1).Text(), "No Interface");
  EXPECT_FALSE(ports.IfCBox(1).enabled);
  EXPECT_FALSE(frames.PortOutActive[0]);
}

TEST_F(PortManagerTest, ADeviceThatWillNotOpenLeavesThePortUnboundAndTheOldLinkClosed) {
  Pick(1, kA);
  PickMode(1, 6);
  driver.refuse_open = {kB};
  driver.TakeCalls();
  ports.IfBoxNDropDown(1);
  ports.IfBox(1).selected = 2;  // kB
  ports.IfBoxNChange(1);
  // The refused OpenLink is recorded too. By then kA is already closed, and it is not opened
  // again, so the port ends up with neither device.
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("CloseLink ") + kA,
                          std::string("OpenLink ") + kB));
  EXPECT_EQ(manager.PortSerial(1), kNone);
  EXPECT_EQ(ports.IfBox(1).Text(), "No Interface");
  EXPECT_EQ(ports.IfCBox(1).Text(), "0: Standby");
  EXPECT_FALSE(ports.IfCBox(1).enabled);
  EXPECT_FALSE(frames.PortOutActive[0]);
  EXPECT_FALSE(frames.PortInActive[0]);
  // Once it answers, the same pick binds it.
  driver.refuse_open.clear();
  Pick(1, kB);
  EXPECT_EQ(manager.PortSerial(1), kB);
  EXPECT_TRUE(ports.IfCBox(1).enabled);
}

TEST_F(PortManagerTest, FramesKeepTheirContentsAcrossDeviceChanges) {
  frames.PortOutFrame[0][0] = 200;
  Pick(1, kA);
  Pick(1, kB);
  EXPECT_EQ(frames.PortOutFrame[0][0], 200);
  // The new link gets the same buffer as the old one, the first output frame, so the 200 written
  // before any device was bound is still there for kB.
  EXPECT_EQ(driver.FindLink(kB)->out, frames.PortOutFrame.data());
}

TEST_F(PortManagerTest, OutOfRangePortsAreIgnored) {
  // The values lie on both sides of the range 1 to 4. The handlers are called directly because
  // Pick() would look up the box first and throw.
  for (int p : {0, 5, -1}) {
    ports.IfBoxNDropDown(p);
    ports.IfBoxNChange(p);
    ports.IfCBoxNChange(p);
  }
  EXPECT_THAT(driver.calls, IsEmpty());
}


TEST_F(Mapping, TheStartUpShowsTheStatusTextsListsAndBoxes) {
  Start();
  const StatusForm& st = form.status;
  EXPECT_EQ(st.ArtProgIndicator, "Art-Net addressing is user controlled");
  EXPECT_EQ(st.UniverseAddressSettings,
            "Subnet: 0\n\rPort1 Out: 0\tPort1 In : 0\n\rPort2 Out: 0\tPort2 In : 0"
            "\n\rPort3 Out: 0\tPort3 In : 0\n\rPort4 Out: 0\tPort4 In : 0");
  EXPECT_EQ(st.NameSettings, "Short Name: \n\rLong Name: ");
  EXPECT_THAT(st.MeI, ElementsAre("OFF", "OFF", "OFF", "OFF"));
  EXPECT_THAT(st.InD, ElementsAre("ON ", "ON ", "ON ", "ON "));
  // The lamp has no state at all before the first tick, which is different from being off.
  EXPECT_FALSE(runtime_.TakeSnapshot().lamp.has_value());  // until the first tick

  const NetworkForm& net = form.network;
  EXPECT_THAT(net.ArtNICBoxItems, ElementsAre(runtime::testing::kMac));
  EXPECT_EQ(net.ArtNICBoxIndex, 0);
  // The offered addresses come from the last three bytes of the MAC, 9D:68:16, with 0x10 added to
  // the first of them: 0x9D + 0x10 = 173, then 0x68 = 104 and 0x16 = 22. The network choice sets
  // the leading 2 or 10.
  EXPECT_THAT(net.ArtNetworkBoxItems, ElementsAre("Primary Network (2.173.104.22, 255.0.0.0)",
                                                  "Secondary Network (10.173.104.22, 255.0.0.0)",
                                                  "Custom Network (127.0.0.1, 255.0.0.0)"));
  EXPECT_EQ(net.ArtNetworkBoxIndex, 0);
  EXPECT_EQ(net.NICSettings,
            "Your NIC with MAC Address 00:0A:95:9D:68:16\n\rmust have the following settings:"
            "\n\rIP Address:  2.173.104.22\n\rSubnet Mask: 255.0.0.0");
  // The fallbacks are filled from the start, so a refused text has something to give way to even
  // if the box was never entered.
  EXPECT_EQ(net.CustomIPFallback, "127.0.0.1");
  EXPECT_EQ(net.CustomMaskFallback, "255.0.0.0");
  EXPECT_EQ(net.ArtSubnetBox, 0);
  EXPECT_THAT(net.UniOutBox, ElementsAre(0, 0, 0, 0));
  EXPECT_THAT(net.UniInBox, ElementsAre(0, 0, 0, 0));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_THAT(form.IfBox[i].items, ElementsAre("No Interface"));
    EXPECT_EQ(form.IfBox[i].selected, 0);
    EXPECT_EQ(form.IfCBox[i].selected, 0);
    EXPECT_FALSE(form.IfCBox[i].enabled);
  }
}

// A lister that names its adapters, as the system's does.
class NotingLister final : public artnet::AdapterLister {
 public:
  std::string ListAdapterMacs() override { return "00:0A:95:9D:68:16\n02:00:00:01:02:03\n"; }
  // The note is appended to the MAC as it stands, so it brings its own leading space. The second
  // adapter has an empty note and is listed by its MAC alone.
  std::string AdapterNote(std::string_view mac) override {
    return mac == "00:0A:95:9D:68:16" ? " (eth0, 2.173.104.22)" : "";
  }
};

// The network choice over a runtime with two adapters.
class Addressing : public ::testing::Test {
 protected:
  Addressing() : runtime_(library_, adapters_, clock_, Options()) {
    runtime_.Start();
    Sync();
  }
  static runtime::RuntimeOptions Options() {
    runtime::RuntimeOptions options;
    options.sender = &sender;
    options.find_adapter = nullptr;
    return options;
  }
  void Sync() {
    runtime_.Call([](Runtime&) {});
    form.Show(runtime_.TakeSnapshot());
  }
  // One handler serves the adapter, the network choice and both custom texts, so a test may change
  // any of them on the form and then call this.
  void Change() {
    runtime_.Configure(form.ArtNICBoxChange());
    Sync();
  }
  const artnet::NodeState& state() const { return runtime_.node().state(); }

  // Members are built in the order declared, and runtime_ is constructed from the library, the
  // adapters and the clock. They have to stay above it.
  ports::testing::FakeDriverLibrary library_;
  NotingLister adapters_;
  // Static because the static Options() takes its address; one sender therefore serves every test
  // of this fixture.
  static inline runtime::testing::KeepingSender sender;
  runtime::ManualClock clock_;
  Runtime runtime_;
  WindowForm form;
};

TEST_F(Addressing, ItemsNameTheAdapterAndTheNodeKeepsTheMacAlone) {
  EXPECT_EQ(form.network.ArtNICBoxItems,
            (std::vector<std::string>{"00:0A:95:9D:68:16 (eth0, 2.173.104.22)",
                                      "02:00:00:01:02:03"}));
  EXPECT_EQ(state().NodeMAC, "00:0A:95:9D:68:16");
  // The first 45 characters are 26 of wording, 17 of MAC and the two line-end characters.
  // Comparing through the line end proves that no adapter note follows the MAC.
  EXPECT_EQ(form.network.NICSettings.substr(0, 45),
            "Your NIC with MAC Address 00:0A:95:9D:68:16\n\r");
}

TEST_F(Addressing, NetworkChoiceIsKeptAcrossAnAdapterChange) {
  form.network.ArtNetworkBoxIndex = artnet::kSecondaryNetwork;
  Change();
  EXPECT_EQ(state().NodeIP, "10.173.104.22");
  EXPECT_EQ(state().BroadcastIP, "10.255.255.255");
  // The network is kept as a position in the list, not as an address. The new adapter gives new
  // addresses for the same choice, and the item texts are worked out again.
  form.network.ArtNICBoxIndex = 1;
  Change();
  EXPECT_EQ(form.network.ArtNetworkBoxIndex, artnet::kSecondaryNetwork);
  EXPECT_EQ(state().NodeMAC, "02:00:00:01:02:03");
  EXPECT_EQ(state().NodeIP, "10.17.2.3");  // 0x01 + 0x10
  EXPECT_EQ(form.network.ArtNetworkBoxItems[0], "Primary Network (2.17.2.3, 255.0.0.0)");
}

TEST_F(Addressing, CustomNetworkTakesTheTypedTexts) {
  form.network.ArtCustomIP = "192.168.1.20";
  form.network.ArtCustomSubnetmask = "255.255.255.0";
  form.network.ArtNetworkBoxIndex = artnet::kCustomNetwork;
  Change();
  EXPECT_EQ(state().NodeIP, "192.168.1.20");
  EXPECT_EQ(state().NodeSubnetMask, "255.255.255.0");
  EXPECT_EQ(state().BroadcastIP, "192.168.1.255");
  // The broadcast address is the node's address with the mask's zero bits set to one. A mask of
  // all ones has no such bits, so the broadcast address equals the node's own.
  form.network.ArtCustomSubnetmask = "255.255.255.255";
  Change();
  EXPECT_EQ(state().BroadcastIP, "192.168.1.20");
  EXPECT_EQ(form.network.ArtNetworkBoxItems[2], "Custom Network (192.168.1.20, 255.255.255.255)");
}

TEST_F(Addressing, NewCustomAddressUnderPrimaryChangesOnlyTheThirdItem) {
  const auto items = form.network.ArtNetworkBoxItems;
  // The primary network stays selected, so the typed address is accepted and shown in its item but
  // does not reach the node.
  form.network.ArtCustomIP = "192.168.7.7";
  Change();
  EXPECT_EQ(state().NodeIP, "2.173.104.22");
  EXPECT_EQ(form.network.ArtNetworkBoxItems[0], items[0]);
  EXPECT_EQ(form.network.ArtNetworkBoxItems[1], items[1]);
  EXPECT_EQ(form.network.ArtNetworkBoxItems[2], "Custom Network (192.168.7.7, 255.0.0.0)");
}

// Leaving an edit box with a refused text puts back the text it had when
// entered; an accepted one stays, as typed.
TEST_F(Addressing, RefusedCustomTextsGiveWayToTheirFallback) {
  form.network.ArtNetworkBoxIndex = artnet::kCustomNetwork;
  form.network.ArtCustomIP = "192.168.1.20";
  Change();
  for (const char* bad : {"192.168.1", "256.1.1.1", "1.2.3.4.", "1..2.3", "1.2.3.4.5"}) {
    // Entering the box stores its present text as the fallback, so this must come before the edit.
    // The refused texts are, in turn: too few parts, a part above 255, a trailing dot, an empty
    // part and five parts.
    form.ArtCustomIPEnter();
    form.network.ArtCustomIP = bad;
    Change();
    EXPECT_EQ(form.network.ArtCustomIP, "192.168.1.20") << bad;
    EXPECT_EQ(state().NodeIP, "192.168.1.20") << bad;
  }
  form.ArtCustomIPEnter();
  // Leading zeros are accepted, and both the box and the node keep the text as typed. The
  // broadcast address is worked out from the numbers, so 01 becomes 1 there.
  form.network.ArtCustomIP = "01.002.3.4";
  Change();
  EXPECT_EQ(form.network.ArtCustomIP, "01.002.3.4");
  EXPECT_EQ(state().NodeIP, "01.002.3.4");
  EXPECT_EQ(state().BroadcastIP, "1.255.255.255");

  form.ArtCustomSubnetmaskEnter();
  form.network.ArtCustomSubnetmask = "255.255.0";
  Change();
  EXPECT_EQ(form.network.ArtCustomSubnetmask, "255.0.0.0");
}

// No selection, or a position the list lacks (a hand-edited settings file),
// chooses no adapter: the one chosen stays.
TEST_F(Addressing, NoAdapterSelectedKeepsTheAdapter) {
  // Two adapters are listed, so 7 lies past the end. In both cases the next snapshot puts the box
  // back on the adapter in use.
  for (int position : {-1, 7}) {
    form.network.ArtNICBoxIndex = position;
    Change();
    EXPECT_EQ(state().NodeMAC, "00:0A:95:9D:68:16");
    EXPECT_EQ(state().NodeIP, "2.173.104.22");
    EXPECT_EQ(form.network.ArtNICBoxIndex, 0);
  }
}

TEST_F(Addressing, NetworkPositionOutsideTheListEndsAsPrimary) {
  // The list has positions 0 to 2. The choice falls back to the primary network, and the box is
  // corrected along with the address.
  form.network.ArtNetworkBoxIndex = 5;
  Change();
  EXPECT_EQ(form.network.ArtNetworkBoxIndex, artnet::kPrimaryNetwork);
  EXPECT_EQ(state().NodeIP, "2.173.104.22");
}

TEST_F(Addressing, AnyAddressingBoxTakesAllNineAndClearsNetworkProgramming) {
  form.network.ArtSubnetBox = 3;
  form.network.UniOutBox = {1, 2, 3, 4};
  form.network.UniInBox = {5, 10, 7, 15};  // "A" in Uni2InBox
  // Set by hand beforehand, so that finding it false afterwards proves the change cleared it.
  runtime_.node().state().NetworkProgrammed = true;
  runtime_.Configure(form.UniInOutBoxChange());
  Sync();
  EXPECT_EQ(state().Subnet, 3);
  EXPECT_EQ(state().UniOut, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(state().UniIn, (std::array<std::uint8_t, 4>{5, 10, 7, 15}));
  EXPECT_FALSE(state().NetworkProgrammed);
  EXPECT_NE(form.status.UniverseAddressSettings.find("Port2 In : A"), std::string::npos);
  // A box without a selection changes nothing.
  form.network.UniOutBox[2] = -1;
  runtime_.Configure(form.UniInOutBoxChange());
  Sync();
  EXPECT_EQ(state().UniOut[2], 3);
}

// The Net box beside the sub-net: its choice is the local Net, the start-up
// shows 0, and the status tells a Net other than 0.
TEST_F(Addressing, TheNetBoxSetsTheLocalNet) {
  EXPECT_EQ(form.network.ArtNetBox, 0);
  // 0x7F is the highest Net there is, since Art-Net gives it seven bits. The status text shows it
  // in hexadecimal.
  form.network.ArtNetBox = 0x7F;
  runtime_.Configure(form.UniInOutBoxChange());
  Sync();
  EXPECT_EQ(runtime_.config().net, 0x7F);
  EXPECT_EQ(state().Net, 0x7F);
  EXPECT_EQ(form.network.ArtNetBox, 0x7F);
  EXPECT_EQ(form.status.UniverseAddressSettings.substr(0, 18), "Net: 7F  Subnet: 0");
  form.network.ArtNetBox = -1;  // no selection: no change
  runtime_.Configure(form.UniInOutBoxChange());
  EXPECT_EQ(runtime_.config().net, 0x7F);
}

// A port's protocol box: its choice switches both directions of the port,
// and the box follows the configuration, whoever changed it.
TEST_F(Addressing, TheProtocolBoxSwitchesThePort) {
  EXPECT_THAT(form.ProtoBox[1].items, ElementsAre("Art-Net", "sACN"));
  EXPECT_EQ(form.ProtoBox[1].selected, 0);
  form.ProtoBox[1].selected = 1;
  // One command covers the port's input and output, so the two cannot end up on different
  // protocols from here.
  EXPECT_THAT(form.ProtoBoxNChange(2).size(), 1u);
  runtime_.Configure(form.ProtoBoxNChange(2));
  Sync();
  EXPECT_EQ(runtime_.config().port(2).protocol, config::Protocol::kSacn);
  // Its box names the universe the port takes: its Port-Address, 0 taking 1.
  EXPECT_THAT(form.ProtoBox[1].items, ElementsAre("Art-Net", "sACN 1"));
  // Port 1 still uses Art-Net, so its list names no universe.
  EXPECT_THAT(form.ProtoBox[0].items, ElementsAre("Art-Net", "sACN"));
  form.network.ArtNetBox = 3;
  form.network.ArtSubnetBox = 2;
  form.network.UniOutBox[1] = 5;
  runtime_.Configure(form.UniInOutBoxChange());
  Sync();
  // The universe is the port's output address: Net 3 * 256 + sub-net 2 * 16 + universe 5 = 805.
  // The input universe is still 0 and does not enter into it.
  EXPECT_THAT(form.ProtoBox[1].items, ElementsAre("Art-Net", "sACN 805"));
  // This command does not come from the form, so the box can change only through the next
  // snapshot.
  runtime_.Configure(config::SetProtocol{2, config::Protocol::kArtNet});  // a console's
  Sync();
  EXPECT_EQ(form.ProtoBox[1].selected, 0);
  EXPECT_THAT(form.ProtoBox[1].items, ElementsAre("Art-Net", "sACN"));
  form.ProtoBox[1].selected = -1;  // no selection: no command
  EXPECT_TRUE(form.ProtoBoxNChange(2).empty());
  EXPECT_TRUE(form.ProtoBoxNChange(5).empty());
}

class WithoutAdapters : public Mapping {
 protected:
  WithoutAdapters() : Mapping("") {}
};

TEST_F(WithoutAdapters, NothingIsWorkedOutButTextsAreChecked) {
  // With no adapter there is nothing to work addresses out from: the lists stay empty, the indexes
  // are -1 and the node has no address. The typed text is still checked and replaced by its
  // fallback.
  Start();
  EXPECT_TRUE(form.network.ArtNICBoxItems.empty());
  EXPECT_EQ(form.network.ArtNICBoxIndex, -1);
  form.network.ArtCustomIP = "1.2.3";
  Send(form.ArtNICBoxChange());
  EXPECT_EQ(form.network.ArtCustomIP, "127.0.0.1");
  EXPECT_TRUE(form.network.ArtNetworkBoxItems.empty());
  EXPECT_EQ(form.network.ArtNetworkBoxIndex, -1);
  EXPECT_EQ(form.network.NICSettings, "NICSettings");
  EXPECT_EQ(runtime_.node().state().NodeIP, "");
  EXPECT_EQ(runtime_.node().state().BroadcastIP, "");
  EXPECT_EQ(form.network.ArtSubnetBox, 0);
}

// The line ends are "\n\r", not the usual "\r\n", and the last line has none. The texts are
// compared in full, so a swapped pair or an added line end fails here.
TEST(NicAdviceText, LinesEndWithLineFeedThenCarriageReturn) {
  EXPECT_EQ(NicAdviceText("2.173.104.22", "255.0.0.0", "00:0A:95:9D:68:16"),
            "Your NIC with MAC Address 00:0A:95:9D:68:16\n\r"
            "must have the following settings:\n\r"
            "IP Address:  2.173.104.22\n\r"
            "Subnet Mask: 255.0.0.0");
}

}  // namespace
}  // namespace veltrane::gateway
