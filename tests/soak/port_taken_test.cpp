// SPDX-License-Identifier: MIT
// Port 6454 already taken in the gateway's namespace: the real program shows
// its window with a message about it (a window of its own, transient for the
// main window; its text is checked by tests/gateway's window test), keeps
// running, and closes normally on request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>

#include "tests/soak/gateway_under_test.h"

namespace veltrane::soak {
namespace {

using namespace std::chrono_literals;

struct Program {
  const char* name;
  const char* path;
  bool saves;  // veltrane writes veltrane.ini on a close request, veltrane-basic does not
};

void PrintTo(const Program& program, std::ostream* os) {
  *os << program.name;
}

class PortTaken : public ::testing::TestWithParam<Program> {};

TEST_P(PortTaken, MessageWindowAndTheMainWindowRunsAndCloses) {
  std::string why;
  ASSERT_TRUE(testing::InPrivateNetns(&why)) << why;
  GatewaySetup setup;
  setup.program = GetParam().path;
  setup.x11 = true;
  setup.devices = "1";
  GatewayUnderTest g(setup);
  ASSERT_TRUE(g.Prepare(&why)) << why;
  int blocker = -1;
  {
    testing::InNetNs in(g.node());
    blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6454);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ASSERT_TRUE(g.Start(&why)) << why;

  std::optional<TopWindow> main_window;
  std::optional<TopWindow> message;
  const bool shown = Eventually(20s, [&] {
    main_window = g.x11().MainWindow("Veltrane");
    if (!main_window) return false;
    for (const TopWindow& w : g.x11().TopLevels()) {
      if (w.viewable && w.transient_for == main_window->id) message = w;
    }
    return message.has_value();
  });
  ASSERT_TRUE(shown) << "main window " << main_window.has_value() << "\n" << g.Log();
  EXPECT_EQ(main_window->width, 800);
  EXPECT_EQ(message->name, "Veltrane");
  EXPECT_TRUE(g.process().Running());

  // Still a working window: a close request ends it normally.
  ASSERT_TRUE(g.RequestClose());
  EXPECT_EQ(g.process().WaitExit(20s), 0) << g.Log();
  EXPECT_EQ(g.SanitizerReports(), "");
  const std::string ini = veltrane::testing::ReadAll(g.ini_path());
  if (GetParam().saves) {
    EXPECT_NE(ini.find("If4ModeIndex=0"), std::string::npos) << ini;
  } else {
    EXPECT_EQ(ini, "");
  }
  ::close(blocker);
}

INSTANTIATE_TEST_SUITE_P(Programs, PortTaken,
                         ::testing::Values(Program{"veltrane", VELTRANE_EXE, true},
                                           Program{"veltrane_basic", VELTRANE_BASIC_EXE, false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace veltrane::soak
