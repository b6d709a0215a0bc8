#include "gateway/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/gateway/gateway_fixture.h"

namespace veltrane::gateway {
namespace {

using ::testing::ElementsAre;
using testing::kBroadcast;
using testing::kDevice1;
using testing::kDevice2;

class StartUp : public testing::GatewayTest {};

TEST_F(StartUp, RegistersNotificationsThenSendsOnePollReplyToTheBroadcast) {
  Create();
  EXPECT_THAT(library_.TakeCalls(), ElementsAre("RegisterInterfaceChangeNotification",
                                                "RegisterInputChangeNotification"));
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].destination, kBroadcast);
  ASSERT_EQ(sender_.sent[0].bytes.size(), 239u);
  EXPECT_EQ(sender_.sent[0].bytes[8], 0x00);  // OpCode ArtPollReply, low byte first
  EXPECT_EQ(sender_.sent[0].bytes[9], 0x21);
}

TEST_F(StartUp, StatusDisplaysAndBoxesShowTheStartUpValues) {
  Create();
  const StatusForm& s = gateway_.status();
  EXPECT_EQ(s.ArtProgIndicator, "Art-Net addressing is user controlled");
  EXPECT_EQ(s.UniverseAddressSettings,
            "Subnet: 0\n\rPort1 Out: 0\tPort1 In : 0\n\rPort2 Out: 0\tPort2 In : 0"
            "\n\rPort3 Out: 0\tPort3 In : 0\n\rPort4 Out: 0\tPort4 In : 0");
  EXPECT_EQ(s.NameSettings, "Short Name: \n\rLong Name: ");
  EXPECT_THAT(s.MeI, ElementsAre("OFF", "OFF", "OFF", "OFF"));
  EXPECT_THAT(s.InD, ElementsAre("ON ", "ON ", "ON ", "ON "));
  EXPECT_FALSE(s.Lamp.has_value());  // until the first tick

  const artnet::NetworkForm& net = gateway_.network_form();
  EXPECT_THAT(net.ArtNICBoxItems, ElementsAre(testing::kMac));
  EXPECT_EQ(net.ArtNICBoxIndex, 0);
  EXPECT_THAT(net.ArtNetworkBoxItems, ElementsAre("Primary Network (2.173.104.22, 255.0.0.0)",
                                                  "Secondary Network (10.173.104.22, 255.0.0.0)",
                                                  "Custom Network (127.0.0.1, 255.0.0.0)"));
  EXPECT_EQ(net.ArtNetworkBoxIndex, 0);
  EXPECT_EQ(net.NICSettings,
            "Your NIC with MAC Address 00:0A:95:9D:68:16\n\rmust have the following settings:"
            "\n\rIP Address:  2.173.104.22\n\rSubnet Mask: 255.0.0.0");
  EXPECT_EQ(net.CustomIPFallback, "127.0.0.1");
  EXPECT_EQ(net.CustomMaskFallback, "255.0.0.0");
  EXPECT_EQ(net.ArtSubnetBox, 0);
  EXPECT_THAT(net.UniOutBox, ElementsAre(0, 0, 0, 0));
  EXPECT_THAT(net.UniInBox, ElementsAre(0, 0, 0, 0));
  for (int p = 1; p <= 4; ++p) {
    EXPECT_THAT(gateway_.ports().IfBox(p).items, ElementsAre("No Interface"));
    EXPECT_EQ(gateway_.ports().IfBox(p).selected, 0);
    EXPECT_EQ(gateway_.ports().IfCBox(p).selected, 0);
    EXPECT_FALSE(gateway_.ports().IfCBox(p).enabled);
    EXPECT_EQ(gateway_.ports().PortSerial(p), "0000000000000000");
  }
  const ViewerForm& v = gateway_.viewer_form();
  EXPECT_EQ(v.SHDMXBtCaption, "Show DMX Output");
  EXPECT_EQ(v.DMXOutBoxIndex, 0);
  EXPECT_FALSE(v.DMXOutBoxEnabled);
  EXPECT_EQ(v.ViewerSource, 0);
  EXPECT_EQ(v.OuterHeight, 393);
}

class StartUpWithoutAdapter : public testing::GatewayTest {
 protected:
  StartUpWithoutAdapter() : GatewayTest("") {}
};

TEST_F(StartUpWithoutAdapter, SendsNothingAndKeepsTheAdviceLabel) {
  Create();
  EXPECT_TRUE(sender_.sent.empty());
  const artnet::NetworkForm& net = gateway_.network_form();
  EXPECT_TRUE(net.ArtNICBoxItems.empty());
  EXPECT_EQ(net.ArtNICBoxIndex, -1);
  EXPECT_TRUE(net.ArtNetworkBoxItems.empty());
  EXPECT_EQ(net.ArtNetworkBoxIndex, -1);
  EXPECT_EQ(net.NICSettings, "NICSettings");
  EXPECT_EQ(gateway_.node().state().NodeIP, "");
}

class Lifecycle : public testing::GatewayTest {};

TEST_F(Lifecycle, DestructionClosesLinksThenUnregistersInputThenInterface) {
  library_.connected = {kDevice1};
  Create();
  Bind(1, 1, 6);
  library_.TakeCalls();
  gateway_.FormDestroy();
  EXPECT_THAT(library_.TakeCalls(),
              ElementsAre("CloseAllLinks", "UnregisterInputChangeNotification",
                          "UnregisterInterfaceChangeNotification"));
}

TEST_F(Lifecycle, CloseRequestHidesAShownViewer) {
  Create();
  gateway_.SHDMXBtClick();
  ASSERT_TRUE(gateway_.ViewerRunning());
  gateway_.FormCloseQuery();
  EXPECT_FALSE(gateway_.ViewerRunning());
  EXPECT_EQ(gateway_.viewer_form().OuterHeight, 393);
  EXPECT_EQ(gateway_.viewer_form().SHDMXBtCaption, "Show DMX Output");
  gateway_.FormCloseQuery();  // hidden already: stays hidden
  EXPECT_FALSE(gateway_.ViewerRunning());
}

class Wiring : public testing::GatewayTest {};

TEST_F(Wiring, AUniverseBoxChangeReachesTheNodeAndTheDisplay) {
  Create();
  gateway_.network_form().UniInBox[1] = 10;  // "A" in Uni2InBox
  gateway_.UniInOutBoxChange();
  EXPECT_EQ(gateway_.node().state().UniIn[1], 10);
  EXPECT_NE(gateway_.status().UniverseAddressSettings.find("Port2 In : A"), std::string::npos);
}

TEST_F(Wiring, LibraryNotificationsReachThePortsAndTheNode) {
  library_.connected = {kDevice1, kDevice2};
  Create();
  Bind(2, 2, 6);  // port 2 on device 2, PC Out -> DMX Out & DMX In -> PC In
  ASSERT_EQ(gateway_.ports().PortSerial(2), kDevice2);
  sender_.sent.clear();

  // The library wrote new input and reports it.
  gateway_.frames().PortInFrame[1][0] = 77;
  library_.input_proc();
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].destination, kBroadcast);
  ASSERT_EQ(sender_.sent[0].bytes.size(), 530u);
  EXPECT_EQ(sender_.sent[0].bytes[13], 1);  // Physical: port 2
  EXPECT_EQ(sender_.sent[0].bytes[18], 77);

  // Device 2 is removed: port 2 is released and shown again.
  view_.log.clear();
  library_.Unplug(kDevice2);
  EXPECT_EQ(gateway_.ports().IfBox(2).selected, 0);
  EXPECT_FALSE(gateway_.ports().IfCBox(2).enabled);
  // Ports showing "No Interface" are reset too, which changes nothing.
  EXPECT_THAT(view_.log, ::testing::Contains("port2"));
}

TEST_F(Wiring, TheTickDrivesTheLamp) {
  Create();
  view_.log.clear();
  gateway_.Timer1Timer();
  EXPECT_EQ(gateway_.status().Lamp, artnet::LampColour::kLime);
  EXPECT_THAT(view_.log, ::testing::Contains("lamp"));
}

}  // namespace
}  // namespace veltrane::gateway
