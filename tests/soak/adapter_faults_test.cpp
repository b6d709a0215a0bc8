// SPDX-License-Identifier: MIT
// The node's one adapter fails under the running program and comes back, as a
// pulled cable, a renewed lease or a replugged USB network adapter would do
// it: the link goes down and up, the address is removed and added again, or
// the veth pair is deleted and made again under the same names and the same
// MAC (so the adapter the node chose at its start is the same one). While the
// network is gone the device's input changes, so the node sends into it (and
// the system refuses: no route).
//
// Afterwards, without a restart, the node answers ArtPoll with the reply it
// gave before (its counter aside), sends the input it took meanwhile, and
// forwards ArtDmx to its device again; two rounds of each fault, then the
// window closes normally (from the ASan tree the exit status also shows that
// nothing leaked or was touched out of bounds).
#include <gtest/gtest.h>

#include <ostream>

#include "tests/soak/gateway_under_test.h"

namespace veltrane::soak {
namespace {

using namespace std::chrono_literals;

constexpr char kDevice[] = "VTX0000000000001";
constexpr int kRounds = 2;

// Port 1: the first device in mode 6 (DMX out and in, through the device's
// loopback cable), output universe 3, input universe 5.
constexpr char kIni[] =
    "[ArtNet Control]\n"
    "NICIndex=0\n"
    "NetworkIndex=0\n"
    "[Port Control]\n"
    "Uni1OutIndex=3\nUni1InIndex=5\nIf1SelIndex=1\nIf1ModeIndex=6\n";

const std::string kNodeCidr = std::string(kNodeIp) + "/8";

struct Fault {
  const char* name;
  bool (*fail)(GatewayUnderTest& g);
  bool (*restore)(GatewayUnderTest& g);
};

void PrintTo(const Fault& fault, std::ostream* os) {
  *os << fault.name;
}

const Fault kFaults[] = {
    {"link_down_and_up",
     [](GatewayUnderTest& g) { return g.node().Run("ip link set art0 down") == 0; },
     [](GatewayUnderTest& g) { return g.node().Run("ip link set art0 up") == 0; }},
    {"address_removed_and_added",
     [](GatewayUnderTest& g) {
       return g.node().Run("ip addr del " + kNodeCidr + " dev art0") == 0;
     },
     [](GatewayUnderTest& g) {
       return g.node().Run("ip addr add " + kNodeCidr + " brd + dev art0") == 0;
     }},
    {"veth_deleted_and_made_again",
     [](GatewayUnderTest& g) { return g.node().Run("ip link del art0") == 0; },
     [](GatewayUnderTest& g) {
       return testing::MakeVethPair(g.node(), "art0", kNodeCidr, g.controller_ns(), "ctl0",
                                    "2.0.0.9/8", kNodeMac);
     }},
};

bool PortOneActive(const Bytes& reply) {
  return reply[kReplyGoodOutput] == 0x80 && reply[kReplyGoodInput] == 0x80;
}

// The reply with its counter (which counts every reply) set to zero.
Bytes WithoutCounter(Bytes reply) {
  if (reply.size() > kReplyCounterHi + 1) {
    reply[kReplyCounterHi] = 0;
    reply[kReplyCounterHi + 1] = 0;
  }
  return reply;
}

// ArtDmx the node sends for its port 1 input: universe 5 from physical port 0.
bool IsInputFrame(const Bytes& d, std::uint8_t first_level) {
  return d.size() == 530 && IsArtNet(d, 0x50) && d[13] == 0 && d[14] == 0x05 &&
         d[18] == first_level;
}

class AdapterFault : public ::testing::TestWithParam<Fault> {};

TEST_P(AdapterFault, TheNodeAnswersAndForwardsAgainWithoutARestart) {
  const Fault& fault = GetParam();
  std::string why;
  ASSERT_TRUE(testing::InPrivateNetns(&why)) << why;
  GatewaySetup setup;
  setup.x11 = true;
  setup.devices = "2";
  setup.ini = kIni;
  GatewayUnderTest g(setup);
  ASSERT_TRUE(g.Prepare(&why)) << why;
  Controller controller(g.controller_ns(), {"2.0.0.9"});
  ASSERT_TRUE(controller.ok());
  ASSERT_TRUE(g.Start(&why)) << why;
  const auto before = controller.PollUntil(30s, PortOneActive);
  ASSERT_TRUE(before) << g.Log();
  DeviceControl devices(g.socket_path());
  ASSERT_TRUE(devices.Connect(10s));
  controller.Send(0, ArtDmx(3, Channels({1, 22, 33})));
  ASSERT_TRUE(Eventually(10s, [&] {
    return devices.Output(kDevice, 1, 3) == std::vector{1, 22, 33};
  }));

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto input_level = static_cast<std::uint8_t>(100 + round);
    const auto output_level = static_cast<std::uint8_t>(200 + round);

    ASSERT_TRUE(fault.fail(g));
    // Input taken while the network is gone: the node sends it at once,
    // and the system refuses it for want of a route.
    const std::uint64_t refused = ReadSnmpCounter(g.node().pid(), "Ip", "OutNoRoutes");
    ASSERT_EQ(devices.Ask("set-input " + std::string(kDevice) + " 1 " +
                          std::to_string(input_level) + " 7"),
              "ok");
    EXPECT_TRUE(Eventually(10s, [&] {
      return ReadSnmpCounter(g.node().pid(), "Ip", "OutNoRoutes") > refused;
    })) << "the node sent nothing into the failed network";
    controller.Drain();  // whatever came before the fault
    ASSERT_TRUE(fault.restore(g));

    // The same reply as before, and the input taken during the fault, sent
    // again by the node's refresh.
    std::optional<Bytes> reply;
    bool input_seen = false;
    Eventually(
        20s,
        [&] {
          controller.Send(0, ArtPoll(0x00));
          const auto end = Clock::now() + 200ms;
          while (Clock::now() < end) {
            const auto d = controller.Receive(50ms);
            if (!d) continue;
            if (IsPollReply(*d)) reply = d;
            input_seen = input_seen || IsInputFrame(*d, input_level);
          }
          return reply.has_value() && input_seen;
        },
        0ms);
    ASSERT_TRUE(reply) << "no poll reply after the fault\n" << g.Log();
    EXPECT_EQ(WithoutCounter(*reply), WithoutCounter(*before));
    EXPECT_TRUE(input_seen) << "the input taken during the fault was not sent";

    // ArtDmx reaches the device again.
    ASSERT_EQ(devices.Ask("loopback " + std::string(kDevice) + " on"), "ok");
    controller.Send(0, ArtDmx(3, Channels({output_level, 22, 33})));
    EXPECT_TRUE(
        Eventually(10s,
                   [&] {
                     return devices.Output(kDevice, 1, 3) == std::vector<int>{output_level, 22, 33};
                   }))
        << "output " << ::testing::PrintToString(devices.Output(kDevice, 1, 3));
    ASSERT_TRUE(g.process().Running()) << g.Log();
  }

  ASSERT_TRUE(g.RequestClose());
  EXPECT_EQ(g.process().WaitExit(30s), 0) << g.Log();
  EXPECT_EQ(g.SanitizerReports(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, AdapterFault, ::testing::ValuesIn(kFaults),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace veltrane::soak
