// The window's port drop-downs over the port manager, with the library fake.
#include "runtime/port_boxes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ports/fake_driver_library.h"

namespace veltrane::runtime {
namespace {

using ports::kNoSerialText;
using ports::LibraryResult;
using ports::TextToSerial;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixture connects the three in this order, so a port's list shows them at positions 1, 2 and
// 3 behind "No Interface" unless another port shows one of them. Tests that set a position by
// number rely on this.
constexpr char kA[] = "VTX000000000000A";
constexpr char kB[] = "VTX000000000000B";
constexpr char kC[] = "VTX000000000000C";
const std::string kNone(kNoSerialText);

// Keeps the port numbers in the order they were reported, so a test can tell which ports were
// redrawn and which were left alone.
class RecordingView : public PortView {
 public:
  void ShowPort(int port) override { shown.push_back(port); }
  std::vector<int> shown;
};

// Runs the real port manager and boxes over the fake library. A test acts as the window does: it
// sets a box's selected position, then calls the change handler. Results are checked in the
// library's call log, in the serial the manager holds for the port, and in the active flags of the
// frames.
class PortManagerTest : public ::testing::Test {
 protected:
  PortManagerTest() : manager(driver, frames), ports(manager) {
    ports.SetView(&view);
    driver.connected = {kA, kB, kC};
    // Plug and Unplug reach the boxes through this callback, as a device notification would.
    driver.interface_proc = [this] { ports.OnInterfaceChange(); };
  }

  // What the window does when the user opens port p's list and picks `text`.
  void Pick(int p, const std::string& text) {
    // Opening the list rebuilds it and sets the box back to "No Interface", so the position has to
    // be looked up afterwards, in the new items.
    ports.IfBoxNDropDown(p);
    const auto& items = ports.IfBox(p).items;
    const auto it = std::find(items.begin(), items.end(), text);
    // A fatal assertion leaves only this helper; the calling test runs on after it.
    ASSERT_NE(it, items.end()) << text << " is not offered on port " << p;
    ports.IfBox(p).selected = static_cast<int>(it - items.begin());
    ports.IfBoxNChange(p);
  }
  // The mode box lists the modes from 0 up, so a mode number is also its position; -1 means
  // nothing is selected.
  void PickMode(int p, int mode) {
    ports.IfCBox(p).selected = mode;
    ports.IfCBoxNChange(p);
  }

  // Members are built in this order and destroyed in reverse: the manager needs the driver and
  // frames, and the boxes need the manager, so those must come first.
  ports::testing::FakeDriverLibrary driver;
  dmx::PortFrames frames;
  RecordingView view;
  ports::PortManager manager;
  PortBoxes ports;
};

// Building the boxes makes no library call; devices are first asked for when a list opens.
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
  // The manager's list stays complete while a box leaves out devices shown elsewhere. On port 2 kA
  // is at position 1 but at index 0 here, and kC is at 2 in both, so a box position cannot be
  // turned into an index by a fixed offset.
  EXPECT_EQ(manager.ConnectedList()[1], TextToSerial(kB));

  // The port's own device is offered again, and the box shows "No Interface".
  ports.IfBoxNDropDown(1);
  EXPECT_THAT(ports.IfBox(1).items, ElementsAre("No Interface", kA, kB, kC));
  EXPECT_EQ(ports.IfBox(1).Text(), "No Interface");
  EXPECT_THAT(view.shown, ::testing::Contains(2));
}

TEST_F(PortManagerTest, PickingADeviceLinksItWithThePortsFramesAndSendsNoMode) {
  Pick(3, kA);
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("OpenLink ") + kA));
  const auto* link = driver.FindLink(kA);
  ASSERT_NE(link, nullptr);
  // The link holds the addresses of the port's own frames, at index port minus one, so port 3 uses
  // element 2.
  EXPECT_EQ(link->out, &frames.PortOutFrame[2]);
  EXPECT_EQ(link->in, &frames.PortInFrame[2]);
  EXPECT_EQ(manager.PortSerial(3), kA);
  EXPECT_TRUE(ports.IfCBox(3).enabled);
  EXPECT_EQ(ports.IfCBox(3).Text(), "0: Standby");
  EXPECT_FALSE(frames.PortOutActive[2]);
  EXPECT_FALSE(frames.PortInActive[2]);
}

// The pick is compared with the linked serial, not with the box, which read "No Interface" once
// the list opened. Linking again here would reset mode 6 to Standby and clear both flags.
TEST_F(PortManagerTest, PickingTheLinkedDeviceAgainDoesNothing) {
  Pick(1, kA);
  PickMode(1, 6);
  driver.TakeCalls();
  Pick(1, kA);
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
  // The change handler does the unbinding; opening the list alone leaves the link as it was.
  ports.IfBoxNChange(1);    // focus lost with nothing picked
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
  // The old link is closed before the new one is opened. Mode 7 had both flags set, and they must
  // fall because the new device starts in Standby.
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("CloseLink ") + kA,
                          std::string("OpenLink ") + kB));
  EXPECT_EQ(ports.IfCBox(2).Text(), "0: Standby");
  EXPECT_TRUE(ports.IfCBox(2).enabled);
  EXPECT_FALSE(frames.PortOutActive[1]);
  EXPECT_FALSE(frames.PortInActive[1]);
  EXPECT_EQ(manager.PortSerial(2), kB);
}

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
  // All rows run on one link, so each mode must also clear what the one before it set: going from
  // 3 to 4 turns output off as well as input on.
  for (const auto& row : table) {
    PickMode(4, row.mode);
    EXPECT_THAT(driver.TakeCalls(), ElementsAre("SetInterfaceMode " + std::string(kC) + " " +
                                                std::to_string(row.mode)));
    EXPECT_EQ(frames.PortOutActive[3], row.out_active) << "mode " << row.mode;
    EXPECT_EQ(frames.PortInActive[3], row.in_active) << "mode " << row.mode;
  }
}

TEST_F(PortManagerTest, RemovingPortTwosDeviceReleasesOnlyPortTwo) {
  Pick(1, kA);
  PickMode(1, 2);
  Pick(2, kB);
  PickMode(2, 6);
  Pick(3, kC);
  PickMode(3, 5);
  driver.TakeCalls();
  view.shown.clear();

  driver.Unplug(kB);
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("CloseLink ") + kB));
  EXPECT_EQ(ports.IfBox(2).Text(), "No Interface");
  EXPECT_EQ(ports.IfCBox(2).Text(), "0: Standby");
  EXPECT_FALSE(ports.IfCBox(2).enabled);
  EXPECT_EQ(manager.PortSerial(2), kNone);
  EXPECT_FALSE(frames.PortOutActive[1]);
  EXPECT_FALSE(frames.PortInActive[1]);
  // Release goes by what a box shows. Port 4 was never bound and reads "No Interface", which is no
  // connected device, so it is reset and redrawn too, though without a library call. Ports 1 and 3
  // show connected devices and are skipped.
  EXPECT_THAT(view.shown, ElementsAre(2, 4));

  EXPECT_EQ(manager.PortSerial(1), kA);
  EXPECT_EQ(ports.IfCBox(1).selected, 2);
  EXPECT_TRUE(frames.PortOutActive[0]);
  EXPECT_EQ(manager.PortSerial(3), kC);
  EXPECT_EQ(ports.IfCBox(3).selected, 5);
  EXPECT_TRUE(ports.IfCBox(3).enabled);
  EXPECT_TRUE(frames.PortInActive[2]);
}

TEST_F(PortManagerTest, PluggingADeviceInChangesNoBinding) {
  // Only kA is connected at first, so that kB is new when it is plugged in.
  driver.connected = {kA};
  Pick(1, kA);
  PickMode(1, 3);
  driver.TakeCalls();
  driver.Plug(kB);
  EXPECT_EQ(manager.PortSerial(1), kA);
  EXPECT_EQ(ports.IfBox(1).Text(), kA);
  EXPECT_EQ(ports.IfCBox(1).selected, 3);
  EXPECT_TRUE(frames.PortOutActive[0]);
  // The loop forbids only calls that touch a link; fetching the device list again is allowed. With
  // start position 0, rfind matches just at the beginning of the text.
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
  // Plugging the device back in did not bind it, or this pick would have opened nothing. No
  // CloseLink appears either, since the removal already ended the old link.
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
  // The list has positions 0 to 3, so 9 is past its end; the box then gives an empty text, which
  // is handled like "No Interface".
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

// The port is linked and in Standby; with no mode selected the library is not called and both
// flags stay off.
TEST_F(PortManagerTest, ModeBoxWithoutSelectionSendsNoMode) {
  Pick(1, kA);
  driver.TakeCalls();
  PickMode(1, -1);
  EXPECT_THAT(driver.TakeCalls(), IsEmpty());
  EXPECT_FALSE(frames.PortOutActive[0]);
  EXPECT_FALSE(frames.PortInActive[0]);
}

TEST_F(PortManagerTest, ReleaseWhileTheListIsOpenEndsThePortsOwnLink) {
  Pick(1, kA);
  PickMode(1, 6);
  ports.IfBoxNDropDown(1);  // port 1's list is open: the box shows "No Interface"
  driver.TakeCalls();
  // The notice about kC checks every port. Port 1's box reads "No Interface" while its link to kA
  // is still open, so the port is released, and the link must be closed by the serial it is bound
  // to, not by the box's text. Otherwise kA would stay linked to a port that counts as unbound.
  driver.Unplug(kC);  // some other device goes
  const auto calls = driver.TakeCalls();
  EXPECT_THAT(calls, ::testing::Contains(std::string("CloseLink ") + kA));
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
  // The items stay as they were when the list was opened, so kB can still be picked. The handler
  // passes on the library's refusal and puts the box back to "No Interface".
  EXPECT_EQ(ports.IfBoxNChange(1), LibraryResult::kUnknownDevice);
  EXPECT_EQ(driver.FindLink(kB), nullptr);
  EXPECT_EQ(manager.PortSerial(1), kNone);
  EXPECT_EQ(ports.IfBox(1).Text(), "No Interface");
  EXPECT_FALSE(ports.IfCBox(1).enabled);
  EXPECT_FALSE(frames.PortOutActive[0]);
}

TEST_F(PortManagerTest, ADeviceThatWillNotOpenLeavesThePortUnboundAndTheOldLinkClosed) {
  Pick(1, kA);
  PickMode(1, 6);
  // Unlike a device that has gone, kB is still listed here and fails only when it is opened, hence
  // the different result below.
  driver.refuse_open = {kB};
  driver.TakeCalls();
  ports.IfBoxNDropDown(1);
  ports.IfBox(1).selected = 2;  // kB
  EXPECT_EQ(ports.IfBoxNChange(1), LibraryResult::kDeviceFailed);
  EXPECT_THAT(driver.TakeCalls(),
              ElementsAre("GetAllConnectedInterfaces", std::string("CloseLink ") + kA,
                          std::string("OpenLink ") + kB));
  // The link to kA was closed before kB was tried, so a failure leaves the port with no device; it
  // does not fall back to kA.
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
  // kB gets the same frame kA had, so the 200 set before either link was made is there for it too.
  EXPECT_EQ(driver.FindLink(kB)->out, &frames.PortOutFrame[0]);
}

TEST_F(PortManagerTest, OutOfRangePortsAreIgnored) {
  // Ports run from 1 to 4: 0 and 5 lie just outside, and -1 covers a negative number. Each handler
  // must return before it uses the number as an index.
  for (int p : {0, 5, -1}) {
    ports.IfBoxNDropDown(p);
    ports.IfBoxNChange(p);
    ports.IfCBoxNChange(p);
  }
  EXPECT_THAT(driver.calls, IsEmpty());
}

}  // namespace
}  // namespace veltrane::runtime
