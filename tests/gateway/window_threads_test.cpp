// SPDX-License-Identifier: MIT
// The window and its runtime together, on their two threads, under load: a
// controller floods ArtDmx and ArtAddress while the viewer is shown, devices
// are unplugged and plugged back, and the user changes boxes. Under
// ThreadSanitizer (the tsan stage runs this) nothing may be shared without
// synchronisation; in every build the window and the node must come out of
// it consistent.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "artnet/adapters.h"
#include "gateway/main_window.h"
#include "gateway/status_texts.h"
#include "ports/driver_library.h"
#include "tarvex_sim.h"
#include "tests/soak/artnet_packets.h"
#include "tests/support/netns.h"

namespace veltrane::gateway {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using soak::Bytes;

constexpr char kDevice1[] = "VTX0000000000001";
constexpr char kDevice2[] = "VTX0000000000002";
constexpr char kNodeIp[] = "2.173.104.22";

QApplication& App() {
  static int argc = 1;
  static char name[] = "window_threads_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto* a = new QApplication(argc, argv);
    QApplication::setFont(WindowFont());
    return a;
  }();
  return *app;
}

// Sends ArtDmx for universes 0 and 1 and, every tenth datagram, an ArtAddress
// that renames the node and moves port 1's output universe, until told to
// stop or its count is reached.
class Flood {
 public:
  Flood(const testing::NetNs& ns, const char* from) {
    testing::InNetNs in(ns);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6454);
    ::inet_pton(AF_INET, from, &sa.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Flood() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  void Start(int count) {
    thread_ = std::thread([this, count] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(6454);
      ::inet_pton(AF_INET, kNodeIp, &to.sin_addr);
      for (int i = 0; i < count && !stop_.load(); ++i) {
        Bytes d;
        if (i % 10 == 9) {
          soak::AddressFields f;
          f.short_name = soak::NameBytes<18>("flood " + std::to_string(i % 100));
          f.sw_out = {static_cast<std::uint8_t>(0x80 | (i / 10) % 2), 0x7F, 0x7F, 0x7F};
          d = soak::ArtAddress(f);
        } else {
          d = soak::ArtDmx(static_cast<std::uint8_t>(i % 2),
                           soak::Channels({static_cast<std::uint8_t>(i), 1, 2, 3}));
        }
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sent_.fetch_add(1);
        // A few thousand a second: a flood for the node, not for the kernel.
        if (i % 32 == 31) std::this_thread::sleep_for(5ms);
      }
      done_.store(true);
    });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  int sent() const { return sent_.load(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
};

TEST(WindowThreads, FloodViewerReplugAndUserChangesTogether) {
  std::string why;
  ASSERT_TRUE(testing::InPrivateNetns(&why)) << why;
  App();
  testing::NetNs node_ns;
  testing::NetNs controller_ns;
  ASSERT_TRUE(testing::MakeVethPair(node_ns, "art0", "2.173.104.22/8", controller_ns, "ctl0",
                                    "2.0.0.9/8", "02:00:00:9D:68:16"));
  ASSERT_EQ(tarvex_sim_reset((std::string(kDevice1) + "," + kDevice2).c_str()), 0);
  Flood flood(controller_ns, "2.0.0.9");
  ASSERT_TRUE(flood.ok());

  ports::TarvexLibrary library;
  artnet::SystemAdapterLister adapters;
  runtime::SystemClock clock;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<TMainForm> window;
  {
    // The runtime's socket, and the thread the window starts for it, in the
    // node's namespace.
    testing::InNetNs in(node_ns);
    runtime = std::make_unique<Runtime>(library, adapters, clock);
    window = std::make_unique<TMainForm>(*runtime);
  }
  window->show_message = [](const QString&, bool) {};
  const WindowControls& c = window->controls();
  window->show();

  // Port 1 on device 1 in mode 6 (PC Out -> DMX Out and DMX In -> PC In),
  // port 2 on device 2 likewise, as the user picks them.
  for (int port : {1, 2}) {
    DropDownBox* box = c.IfBox[port - 1];
    box->showPopup();
    box->hidePopup();
    ASSERT_GE(box->count(), 2) << port;
    emit box->activated(1);
    emit c.IfCBox[port - 1]->activated(6);
  }
  QTest::mouseClick(c.SHDMXBt, Qt::LeftButton);  // the viewer, on port 1's output
  ASSERT_TRUE(window->viewer_refresh_active());

  flood.Start(20000);
  const auto end = std::chrono::steady_clock::now() + 20s;
  int round = 0;
  while (!flood.done() && std::chrono::steady_clock::now() < end) {
    ++round;
    // The user changes boxes, moves over the picture and switches the
    // viewer's source while the flood goes on.
    emit c.UniInBox[round % 4]->activated(round % 16);
    emit c.DMXOutBox->activated(round % 4);
    QTest::mouseMove(c.OutViewImage, QPoint(round % 512, 70));
    // Device 2 goes and comes back, on the runtime's thread as the library
    // wants it.
    window->runtime().Post([round](Runtime&) {
      if (round % 2 == 0) {
        tarvex_sim_unplug(kDevice2);
      } else {
        tarvex_sim_plug(kDevice2);
      }
    });
    QTest::qWait(20);
  }
  flood.Stop();
  EXPECT_GT(flood.sent(), 1000);
  window->Sync();

  // The node answers as one: what the window shows is what the node holds.
  const std::string shown = c.NameSettings->text().toStdString();
  std::string held;
  window->runtime().Call([&held](Runtime& r) { held = NameSettingsText(r.node().state()); });
  EXPECT_EQ(shown, std::string(held.begin(), held.end()).replace(held.find("\n\r"), 2, "\n"));
  EXPECT_THAT(shown, ::testing::HasSubstr("flood"));
  // Port 1 kept its device through it all; the viewer still runs.
  std::string serial1;
  window->runtime().Call([&serial1](Runtime& r) { serial1 = r.ports().PortSerial(1); });
  EXPECT_EQ(serial1, kDevice1);
  EXPECT_TRUE(window->viewer_refresh_active());
  EXPECT_GT(window->snapshots_applied(), 0u);
  window.reset();
  runtime.reset();
  tarvex_sim_reset(nullptr);
}

}  // namespace
}  // namespace veltrane::gateway
