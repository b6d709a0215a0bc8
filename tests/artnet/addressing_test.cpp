// The node's address from the adapter's MAC, the custom network texts and the
// window's addressing boxes, through the handlers the window calls.
#include "artnet/addressing.h"

#include <gtest/gtest.h>

#include "artnet/adapters.h"
#include "artnet/dotted_quad.h"
#include "tests/artnet/recording_display.h"

namespace veltrane::artnet {
namespace {

// An OEM code whose low byte is 0x10, as in the worked example.
constexpr std::uint16_t kOem = 0x0410;

TEST(DottedQuad, ParsesFourDecimalNumbersAndRefusesTheRest) {
  EXPECT_EQ(ParseDottedQuad("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(ParseDottedQuad("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseDottedQuad("01.002.3.4"), 0x01020304u);  // leading zeros are decimal
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4.", "a.b.c.d",
                          " 1.2.3.4", "1.2.3.0004"}) {
    EXPECT_FALSE(ParseDottedQuad(bad)) << bad;
  }
  EXPECT_EQ(FormatDottedQuad(0x02AD6816), "2.173.104.22");
  EXPECT_EQ(FormatDottedQuad(0), "0.0.0.0");
}

TEST(IsDottedQuadText, AcceptsFourNumbersWithThreeDotsOnly) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"255.255.255.255", true},
      {"01.002.3.4", true},
      {"0.0.0.0", true},
      {"192.168.1", false},         // two dots
      {"256.1.1.1", false},         // above 255
      {"1.2.3.4.", false},          // ends in a dot
      {"1..2.3", false},            // two dots in a row
      {".1.2.3", false},            // starts with a dot
      {"1.2.3.4.5", false},         // four dots: not four numbers
      {"1.2.3.1234", false},        // four digits in a run
      {"0001.2.3.4", false},        // four digits, even of a small value
      {"1.2.3.4a", false},          // not a digit
      {"1.2.3.-4", false},          //
      {" 1.2.3.4", false},          //
      {"", false},                  //
      {"1.2.3.", false},            // too short and a dot at the end
      {"100.100.100.1000", false},  // 16 characters
      {"100.100.100.100", true},    // 15 characters
  };
  for (const auto& c : cases) EXPECT_EQ(IsDottedQuadText(c.text), c.accepted) << c.text;
}

TEST(NetworksForAdapter, WorksOutPrimaryAndSecondaryFromTheMac) {
  const auto nets = NetworksForAdapter("00:0A:95:9D:68:16", kOem, "192.168.1.20", "255.255.255.0");
  ASSERT_TRUE(nets);
  EXPECT_EQ((*nets)[kPrimaryNetwork].address, "2.173.104.22");
  EXPECT_EQ((*nets)[kPrimaryNetwork].mask, "255.0.0.0");
  EXPECT_EQ((*nets)[kSecondaryNetwork].address, "10.173.104.22");
  EXPECT_EQ((*nets)[kSecondaryNetwork].mask, "255.0.0.0");
  EXPECT_EQ((*nets)[kCustomNetwork].address, "192.168.1.20");
  EXPECT_EQ((*nets)[kCustomNetwork].mask, "255.255.255.0");
  // 0xF8 + 0x10 = 0x108, which wraps to 8.
  EXPECT_EQ((*NetworksForAdapter("00:0A:95:F8:00:FF", kOem, "", ""))[0].address, "2.8.0.255");
  // Lower-case hex reads the same; anything that is not a MAC text gives nothing.
  EXPECT_EQ((*NetworksForAdapter("00:0a:95:9d:68:16", kOem, "", ""))[1].address, "10.173.104.22");
  EXPECT_FALSE(NetworksForAdapter("", kOem, "", ""));
  EXPECT_FALSE(NetworksForAdapter("00:0A:95:9D:68:1", kOem, "", ""));
  EXPECT_FALSE(NetworksForAdapter("00:0A:95:9D:68:1G", kOem, "", ""));
}

TEST(DirectedBroadcast, IsAddressOrNotMask) {
  EXPECT_EQ(DirectedBroadcast("2.173.104.22", "255.0.0.0"), "2.255.255.255");
  EXPECT_EQ(DirectedBroadcast("10.173.104.22", "255.0.0.0"), "10.255.255.255");
  EXPECT_EQ(DirectedBroadcast("192.168.1.20", "255.255.255.0"), "192.168.1.255");
  EXPECT_EQ(DirectedBroadcast("192.168.1.20", "255.255.255.255"), "192.168.1.20");
  EXPECT_EQ(DirectedBroadcast("01.002.3.4", "255.255.0.0"), "1.2.255.255");
  EXPECT_FALSE(DirectedBroadcast("", "255.0.0.0"));
}

TEST(ShowNicAdvice, LinesEndWithLineFeedThenCarriageReturn) {
  NetworkForm form;
  ShowNicAdvice(form, "2.173.104.22", "255.0.0.0", "00:0A:95:9D:68:16");
  EXPECT_EQ(form.NICSettings,
            "Your NIC with MAC Address 00:0A:95:9D:68:16\n\r"
            "must have the following settings:\n\r"
            "IP Address:  2.173.104.22\n\r"
            "Subnet Mask: 255.0.0.0");
}

class AddressingTest : public ::testing::Test {
 protected:
  AddressingTest() {
    form.ArtNICBoxItems = {"00:0A:95:9D:68:16", "02:00:00:01:02:03"};
    // What the start-up does: fallbacks from the design texts, first adapter.
    form.CustomIPFallback = form.ArtCustomIP;
    form.CustomMaskFallback = form.ArtCustomSubnetmask;
    form.ArtNICBoxIndex = 0;
  }
  void Change() { ArtNICBoxChange(form, state, display, reply, kOem); }

  NetworkForm form;
  NodeState state;
  testing::RecordingDisplay display;
  testing::RecordingReply reply{state};
};

TEST_F(AddressingTest, FirstAdapterTakesThePrimaryNetwork) {
  Change();
  EXPECT_EQ(state.NodeMAC, "00:0A:95:9D:68:16");
  EXPECT_EQ(state.NodeIP, "2.173.104.22");
  EXPECT_EQ(state.NodeSubnetMask, "255.0.0.0");
  EXPECT_EQ(state.BroadcastIP, "2.255.255.255");
  EXPECT_EQ(form.ArtNetworkBoxItems,
            (std::vector<std::string>{"Primary Network (2.173.104.22, 255.0.0.0)",
                                      "Secondary Network (10.173.104.22, 255.0.0.0)",
                                      "Custom Network (127.0.0.1, 255.0.0.0)"}));
  EXPECT_EQ(form.ArtNetworkBoxIndex, kPrimaryNetwork);
  EXPECT_EQ(form.NICSettings, NicAdviceText("2.173.104.22", "255.0.0.0", "00:0A:95:9D:68:16"));
  EXPECT_EQ(display.form, 1);
  EXPECT_EQ(reply.count(), 1);  // the sink decides whether the controller asked
}

TEST_F(AddressingTest, NetworkChoiceIsKeptAcrossAnAdapterChange) {
  Change();
  form.ArtNetworkBoxIndex = kSecondaryNetwork;
  Change();
  EXPECT_EQ(state.NodeIP, "10.173.104.22");
  EXPECT_EQ(state.BroadcastIP, "10.255.255.255");
  form.ArtNICBoxIndex = 1;
  Change();
  EXPECT_EQ(form.ArtNetworkBoxIndex, kSecondaryNetwork);
  EXPECT_EQ(state.NodeMAC, "02:00:00:01:02:03");
  EXPECT_EQ(state.NodeIP, "10.17.2.3");  // 0x01 + 0x10
  EXPECT_EQ(form.ArtNetworkBoxItems[0], "Primary Network (2.17.2.3, 255.0.0.0)");
}

TEST_F(AddressingTest, CustomNetworkTakesTheTypedTexts) {
  form.ArtCustomIP = "192.168.1.20";
  form.ArtCustomSubnetmask = "255.255.255.0";
  form.ArtNetworkBoxIndex = kCustomNetwork;
  Change();
  EXPECT_EQ(state.NodeIP, "192.168.1.20");
  EXPECT_EQ(state.NodeSubnetMask, "255.255.255.0");
  EXPECT_EQ(state.BroadcastIP, "192.168.1.255");
  form.ArtCustomSubnetmask = "255.255.255.255";
  Change();
  EXPECT_EQ(state.BroadcastIP, "192.168.1.20");
  EXPECT_EQ(form.ArtNetworkBoxItems[2], "Custom Network (192.168.1.20, 255.255.255.255)");
}

TEST_F(AddressingTest, NewCustomAddressUnderPrimaryChangesOnlyTheThirdItem) {
  Change();
  const auto items = form.ArtNetworkBoxItems;
  form.ArtCustomIP = "192.168.7.7";
  Change();
  EXPECT_EQ(state.NodeIP, "2.173.104.22");
  EXPECT_EQ(form.ArtNetworkBoxItems[0], items[0]);
  EXPECT_EQ(form.ArtNetworkBoxItems[1], items[1]);
  EXPECT_EQ(form.ArtNetworkBoxItems[2], "Custom Network (192.168.7.7, 255.0.0.0)");
}

// Leaving an edit box with a refused text puts back the text it had when
// entered; an accepted one stays, as typed.
TEST_F(AddressingTest, RefusedCustomTextsGiveWayToTheirFallback) {
  form.ArtNetworkBoxIndex = kCustomNetwork;
  form.ArtCustomIP = "192.168.1.20";
  Change();
  for (const char* bad : {"192.168.1", "256.1.1.1", "1.2.3.4.", "1..2.3", "1.2.3.4.5"}) {
    ArtCustomIPEnter(form);
    form.ArtCustomIP = bad;
    Change();
    EXPECT_EQ(form.ArtCustomIP, "192.168.1.20") << bad;
    EXPECT_EQ(state.NodeIP, "192.168.1.20") << bad;
  }
  ArtCustomIPEnter(form);
  form.ArtCustomIP = "01.002.3.4";
  Change();
  EXPECT_EQ(form.ArtCustomIP, "01.002.3.4");
  EXPECT_EQ(state.NodeIP, "01.002.3.4");
  EXPECT_EQ(state.BroadcastIP, "1.255.255.255");

  ArtCustomSubnetmaskEnter(form);
  form.ArtCustomSubnetmask = "255.255.0";
  Change();
  EXPECT_EQ(form.ArtCustomSubnetmask, "255.0.0.0");
}

TEST_F(AddressingTest, NoAdapterSelectedEmptiesOnlyTheMac) {
  Change();
  const int replies = reply.count();
  form.ArtNICBoxIndex = -1;
  Change();
  EXPECT_EQ(state.NodeMAC, "");
  EXPECT_EQ(state.NodeIP, "2.173.104.22");
  EXPECT_EQ(state.BroadcastIP, "2.255.255.255");
  EXPECT_EQ(reply.count(), replies);
  // A position the list lacks (a hand-edited settings file) counts as none.
  form.ArtNICBoxIndex = 7;
  Change();
  EXPECT_EQ(state.NodeMAC, "");
}

TEST_F(AddressingTest, NetworkPositionOutsideTheListEndsAsPrimary) {
  form.ArtNetworkBoxIndex = 5;
  Change();
  EXPECT_EQ(form.ArtNetworkBoxIndex, kPrimaryNetwork);
  EXPECT_EQ(state.NodeIP, "2.173.104.22");
}

TEST_F(AddressingTest, WithoutAdaptersNothingIsWorkedOutButTextsAreChecked) {
  form.ArtNICBoxItems.clear();
  form.ArtNICBoxIndex = -1;
  form.ArtCustomIP = "1.2.3";
  Change();
  EXPECT_EQ(form.ArtCustomIP, "127.0.0.1");
  EXPECT_TRUE(form.ArtNetworkBoxItems.empty());
  EXPECT_EQ(form.NICSettings, "NICSettings");
  EXPECT_EQ(state.NodeIP, "");
  EXPECT_EQ(state.BroadcastIP, "");
  EXPECT_EQ(reply.count(), 0);
  EXPECT_EQ(display.form, 1);  // the edit box text changed
}

TEST_F(AddressingTest, BuildOemCodeEntersThePrimaryAddress) {
  ArtNICBoxChange(form, state, display, reply);
  const unsigned x = (0x9Du + (VELTRANE_OEM_CODE & 0xFFu)) % 256u;
  EXPECT_EQ(state.NodeIP, "2." + std::to_string(x) + ".104.22");
}

TEST_F(AddressingTest, AnyAddressingBoxTakesAllNineAndClearsNetworkProgramming) {
  form.ArtSubnetBox = 3;
  form.UniOutBox = {1, 2, 3, 4};
  form.UniInBox = {5, 10, 7, 15};  // "A" in Uni2InBox
  state.NetworkProgrammed = true;
  UniInOutBoxChange(form, state, display, reply);
  EXPECT_EQ(state.Subnet, 3);
  EXPECT_EQ(state.UniOut, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(state.UniIn, (std::array<std::uint8_t, 4>{5, 10, 7, 15}));
  EXPECT_FALSE(state.NetworkProgrammed);
  EXPECT_EQ(display.address, 1);
  EXPECT_EQ(reply.count(), 1);
  // A box without a selection is stored as 255.
  form.UniOutBox[2] = -1;
  UniInOutBoxChange(form, state, display, reply);
  EXPECT_EQ(state.UniOut[2], 255);
}

TEST(InitNetworkForm, ChoosesTheFirstAdapterWithThePrimaryNetwork) {
  NetworkForm form;
  NodeState state;
  testing::RecordingDisplay display;
  testing::RecordingReply reply{state};
  FixedAdapterLister adapters("00:0A:95:9D:68:16\n02:00:00:01:02:03\n");
  InitNetworkForm(form, adapters, state, display, reply);
  EXPECT_EQ(form.ArtNICBoxItems,
            (std::vector<std::string>{"00:0A:95:9D:68:16", "02:00:00:01:02:03"}));
  EXPECT_EQ(form.ArtNICBoxIndex, 0);
  EXPECT_EQ(form.ArtNetworkBoxIndex, kPrimaryNetwork);
  EXPECT_EQ(state.NodeMAC, "00:0A:95:9D:68:16");
  EXPECT_EQ(state.BroadcastIP.substr(0, 2), "2.");
  EXPECT_EQ(form.CustomIPFallback, "127.0.0.1");
  EXPECT_EQ(form.CustomMaskFallback, "255.0.0.0");
  EXPECT_EQ(form.ArtSubnetBox, 0);
  EXPECT_EQ(form.UniOutBox, (std::array<int, 4>{}));
  EXPECT_EQ(form.UniInBox, (std::array<int, 4>{}));
  EXPECT_EQ(display.address, 0);  // the boxes are selected, their handler not run
}

TEST(InitNetworkForm, WithoutAdaptersLeavesTheNodeWithoutAddress) {
  NetworkForm form;
  NodeState state;
  testing::RecordingDisplay display;
  testing::RecordingReply reply{state};
  FixedAdapterLister adapters("");
  InitNetworkForm(form, adapters, state, display, reply);
  EXPECT_TRUE(form.ArtNICBoxItems.empty());
  EXPECT_EQ(form.ArtNICBoxIndex, -1);
  EXPECT_TRUE(form.ArtNetworkBoxItems.empty());
  EXPECT_EQ(form.ArtNetworkBoxIndex, -1);
  EXPECT_EQ(form.NICSettings, "NICSettings");
  EXPECT_EQ(state.NodeIP, "");
  EXPECT_EQ(state.NodeMAC, "");
  EXPECT_EQ(reply.count(), 0);
  EXPECT_EQ(form.ArtSubnetBox, 0);
}

// A lister that names its adapters, as the system's does.
class NotingLister final : public AdapterLister {
 public:
  std::string ListAdapterMacs() override { return "00:0A:95:9D:68:16\n02:00:00:01:02:03\n"; }
  std::string AdapterNote(std::string_view mac) override {
    return mac == "00:0A:95:9D:68:16" ? " (eth0, 2.173.104.22)" : "";
  }
};

TEST(InitNetworkForm, ItemsNameTheAdapterAndTheNodeKeepsTheMacAlone) {
  NetworkForm form;
  NodeState state;
  testing::RecordingDisplay display;
  testing::RecordingReply reply{state};
  NotingLister adapters;
  InitNetworkForm(form, adapters, state, display, reply);
  EXPECT_EQ(form.ArtNICBoxItems,
            (std::vector<std::string>{"00:0A:95:9D:68:16 (eth0, 2.173.104.22)", "02:00:00:01:02:03"}));
  EXPECT_EQ(state.NodeMAC, "00:0A:95:9D:68:16");
  EXPECT_EQ(form.NICSettings.substr(0, 45), "Your NIC with MAC Address 00:0A:95:9D:68:16\n\r");
  EXPECT_EQ(AdapterItemMac("02:00:00:01:02:03"), "02:00:00:01:02:03");
  EXPECT_EQ(AdapterItemMac("02:00:00:01:02:03 (x, y)"), "02:00:00:01:02:03");
}

TEST(AdapterItems, OneItemPerLine) {
  EXPECT_EQ(AdapterItems("00:0A:95:9D:68:16\n02:00:00:01:02:03\n"),
            (std::vector<std::string>{"00:0A:95:9D:68:16", "02:00:00:01:02:03"}));
  EXPECT_TRUE(AdapterItems("").empty());
  const std::uint8_t mac[6] = {0x00, 0x0a, 0x95, 0x9d, 0x68, 0x16};
  EXPECT_EQ(MacText(mac), "00:0A:95:9D:68:16");
}

}  // namespace
}  // namespace veltrane::artnet
