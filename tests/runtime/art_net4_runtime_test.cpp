// SPDX-License-Identifier: MIT
// Art-Net 4 through the runtime: the service's reply option, the operator's
// log as ArtDiagData on a stepped clock, a console's sACN priority and
// output clears in the log, and a port's own sACN universe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "artnet/wire.h"
#include "runtime/runtime.h"
#include "sacn/datagram_io.h"
#include "sacn/wire.h"
#include "tests/runtime/runtime_fixture.h"

namespace veltrane::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::uint32_t kController = 0x02000009;  // 2.0.0.9

// Keeps what the node sends as sACN.
struct KeptSacn final : sacn::DatagramSender {
  void Queue(std::uint32_t destination, std::span<const std::uint8_t> bytes) override {
    sent.push_back({destination, {bytes.begin(), bytes.end()}});
  }
  void Flush() override {}
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> sent;
};

// A runtime over the fixture's fakes, with a log and, for the service, its
// Art-Net 4 status.
class ArtNet4Runtime : public ::testing::Test {
 protected:
  explicit ArtNet4Runtime(bool service = false)
      : adapters_(std::string(testing::kMac) + "\n"),
        runtime_(library_, adapters_, clock_, Options(service)) {
    runtime_.Start();
    runtime_.LogStartUp();
    log_.lines.clear();
    sender_.sent.clear();
  }
  RuntimeOptions Options(bool service) {
    RuntimeOptions o;
    o.sender = &sender_;
    o.sacn_sender = &sacn_;
    o.log = &log_;
    o.art_net4_status = service;
    return o;
  }
  // An ArtPoll with Flags and DiagPriority, 14 bytes as an older console's.
  static std::vector<std::uint8_t> ArtPoll(std::uint8_t flags, std::uint8_t diag_priority) {
    return {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0, 14, flags, diag_priority};
  }
  // An ArtAddress with its names empty, every addressing byte left, and
  // the given AcnPriority byte and command.
  static std::vector<std::uint8_t> ArtAddress(std::uint8_t acn_priority, std::uint8_t command,
                                              const char* short_name = "") {
    std::vector<std::uint8_t> p(artnet::kArtAddressMinLen, 0x7F);
    const std::uint8_t header[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x60, 0, 14};
    std::memcpy(p.data(), header, sizeof header);
    std::fill_n(p.begin() + artnet::kArtAddressShortName, 18 + 64, 0);
    std::memcpy(p.data() + artnet::kArtAddressShortName, short_name, std::strlen(short_name));
    p[artnet::kArtAddressAcnPriority] = acn_priority;
    p[artnet::kArtAddressCommand] = command;
    return p;
  }
  // The ArtDiagData texts sent since the last look, and where to.
  std::vector<std::string> TakeDiagnostics(std::string* destination = nullptr) {
    std::vector<std::string> texts;
    for (const auto& d : sender_.sent) {
      if (artnet::ReadU16Le(d.bytes, artnet::kOpCodeOffset) != 0x2300) continue;
      texts.emplace_back(reinterpret_cast<const char*>(d.bytes.data() + artnet::kArtDiagData));
      if (destination != nullptr) *destination = d.destination;
    }
    sender_.sent.clear();
    return texts;
  }
  // The last ArtPollReply sent; empty when there was none.
  std::vector<std::uint8_t> LastReply() const {
    std::vector<std::uint8_t> last;
    for (const auto& d : sender_.sent) {
      if (artnet::ReadU16Le(d.bytes, artnet::kOpCodeOffset) == 0x2100) last = d.bytes;
    }
    EXPECT_EQ(last.size(), artnet::kArtPollReplyLen);
    return last;
  }

  ports::testing::FakeDriverLibrary library_;
  artnet::FixedAdapterLister adapters_;
  testing::KeepingSender sender_;
  KeptSacn sacn_;
  ManualClock clock_;
  KeptLog log_;
  Runtime runtime_;
};

class ServiceRuntime : public ArtNet4Runtime {
 protected:
  ServiceRuntime() : ArtNet4Runtime(true) {}
};

TEST_F(ServiceRuntime, TheServiceReportsItsStatusAndItsPage) {
  runtime_.Configure(config::SetAcnPriority{150});
  runtime_.OnDatagram(kController, ArtPoll(0, 0));
  EXPECT_EQ(LastReply()[artnet::kPollReplyStatus2], 0x18);
  EXPECT_EQ(LastReply()[artnet::kPollReplyAcnPriority], 150);
  runtime_.SetWebConfiguration(true);
  runtime_.OnDatagram(kController, ArtPoll(0, 0));
  EXPECT_EQ(LastReply()[artnet::kPollReplyStatus2], 0x19);
}

TEST_F(ArtNet4Runtime, AWindowKeepsItsReply) {
  runtime_.Configure(config::SetAcnPriority{150});
  runtime_.SetWebConfiguration(true);
  runtime_.OnDatagram(kController, ArtPoll(0, 0));
  EXPECT_EQ(LastReply()[artnet::kPollReplyStatus2], 0x00);
  EXPECT_EQ(LastReply()[artnet::kPollReplyAcnPriority], 0);
  EXPECT_EQ(LastReply()[artnet::kPollReplyStatus3], 0x00);
}

// The operator's log as ArtDiagData: on with Flags bit 2 at the poll's
// priority, off with the next poll without it.
TEST_F(ArtNet4Runtime, TheLogGoesOutWhileAConsoleAsks) {
  runtime_.Configure(config::SetNet{3});
  EXPECT_TRUE(TakeDiagnostics().empty());  // nobody asked

  runtime_.OnDatagram(kController, ArtPoll(0x04, artnet::kDpLow));
  sender_.sent.clear();
  runtime_.Configure(config::SetNet{4});
  std::string to;
  EXPECT_THAT(TakeDiagnostics(&to), ElementsAre("Net 4 (was 3)"));
  EXPECT_EQ(to, testing::kBroadcast);

  // To the poller, warnings and errors only: an info line stays home.
  runtime_.OnDatagram(kController, ArtPoll(0x0C, artnet::kDpMed));
  sender_.sent.clear();
  runtime_.Configure(config::SetNet{5});
  EXPECT_TRUE(TakeDiagnostics().empty());
  runtime_.OnDatagram(kController, ArtPoll(0x0C, artnet::kDpLow));
  sender_.sent.clear();
  runtime_.Configure(config::SetNet{6});
  EXPECT_THAT(TakeDiagnostics(&to), ElementsAre("Net 6 (was 5)"));
  EXPECT_EQ(to, "2.0.0.9");

  runtime_.OnDatagram(kController, ArtPoll(0x00, 0));
  runtime_.Configure(config::SetNet{7});
  EXPECT_TRUE(TakeDiagnostics().empty());
  EXPECT_EQ(log_.lines.back(), "Net 7 (was 6)");  // the log itself goes on
}

// Ten a second at most, from a bucket that refills on the clock; the rest
// dropped and counted.
TEST_F(ArtNet4Runtime, DiagnosticsAreRateLimitedOnTheClock) {
  runtime_.OnDatagram(kController, ArtPoll(0x04, 0));
  sender_.sent.clear();
  int net = 0;
  const auto lines = [&](int n) {
    for (int i = 0; i < n; ++i) runtime_.Configure(config::SetNet{++net % 2 + 1});
  };
  lines(30);
  EXPECT_EQ(TakeDiagnostics().size(), 10u);
  EXPECT_EQ(runtime_.diagnostics_dropped(), 20u);
  clock_.Advance(100ms);  // one line's worth
  lines(3);
  EXPECT_EQ(TakeDiagnostics().size(), 1u);
  clock_.Advance(5s);  // a full bucket, no more
  lines(15);
  EXPECT_EQ(TakeDiagnostics().size(), 10u);
  EXPECT_EQ(runtime_.diagnostics_dropped(), 27u);
  EXPECT_EQ(log_.lines.size(), 48u);  // the operator's log has every line
}

// What a console changes that the node's state does not show is logged too.
TEST_F(ArtNet4Runtime, SacnPriorityAndClearOutputAreLogged) {
  runtime_.OnDatagram(kController, ArtAddress(150, 0));
  runtime_.OnDatagram(kController, ArtAddress(0, 0x91, "Rename"));  // an older console
  runtime_.OnDatagram(kController, ArtAddress(201, 0));
  EXPECT_THAT(log_.lines,
              ElementsAre("ArtAddress from 2.0.0.9: sACN priority 150",
                          "ArtAddress from 2.0.0.9: short name \"Rename\", port 2 output cleared",
                          "ArtAddress from 2.0.0.9: nothing changed"));
  EXPECT_EQ(runtime_.config().acn_priority, 150);
}

// A port's own sACN universe wins over its Port-Address, both ways; a port
// without one keeps today's rule; a switch keeps it.
TEST_F(ArtNet4Runtime, APortsOwnSacnUniverse) {
  library_.connected = {testing::kDevice1};
  runtime_.RefreshDevices();
  runtime_.Configure(config::BindDevice{1, testing::kDevice1, 6});  // ... & DMX In -> PC In
  ASSERT_TRUE(runtime_.Configure(std::vector<config::Command>{
      config::SetSacnUniverse{1, 100}, config::SetProtocol{1, config::Protocol::kSacn},
      config::SetProtocol{2, config::Protocol::kSacn}}));
  EXPECT_EQ(runtime_.SacnUniverse(1), 100);
  EXPECT_EQ(runtime_.SacnUniverse(2), 1);
  runtime_.Configure(config::SetNet{2});
  EXPECT_EQ(runtime_.SacnUniverse(1), 100);
  EXPECT_EQ(runtime_.SacnUniverse(2), 512);
  EXPECT_FALSE(runtime_.Configure(config::SetSacnUniverse{1, 64000}));
  EXPECT_EQ(runtime_.SacnUniverse(1), 100);

  sacn_.sent.clear();
  runtime_.frames().PortInFrame[0][0] = 9;
  library_.input_proc();
  ASSERT_FALSE(sacn_.sent.empty());
  EXPECT_EQ(sacn_.sent[0].first, 0xEFFF0064u);  // 239.255.0.100
  EXPECT_EQ(sacn_.sent[0].second[sacn::kUniverse + 1], 100);

  runtime_.OnDatagram(kController, ArtAddress(255, 0x60));  // AcArtNetSel0
  runtime_.OnDatagram(kController, ArtAddress(255, 0x70));  // AcAcnSel0
  EXPECT_EQ(runtime_.SacnUniverse(1), 100);
  runtime_.Configure(config::SetSacnUniverse{1, 0});
  EXPECT_EQ(runtime_.SacnUniverse(1), 512);
  EXPECT_EQ(log_.lines.back(), "port 1: sACN universe 512");
}

}  // namespace
}  // namespace veltrane::runtime
