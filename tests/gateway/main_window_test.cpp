// SPDX-License-Identifier: MIT
// The Qt window under the offscreen platform: the controls, the wiring of the
// user's changes, the viewer, the close request and the socket. Each window
// is given a runtime of the test's own: one with a sender that keeps nothing
// and no socket, or, for the tests of the socket, one made inside a network
// namespace of its own, so that its port 6454 is its own.
#include "gateway/main_window.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QtTest/QTest>
#include <atomic>
#include <memory>
#include <utility>

#include "runtime/settings.h"
#include "tests/ports/fake_driver_library.h"
#include "tests/support/test_files.h"
#include "tests/support/netns.h"

namespace veltrane::gateway {
namespace {

using ::testing::ElementsAre;
using runtime::Runtime;
using runtime::SettingsFile;
using runtime::kSettingsFileName;

constexpr char kMac[] = "00:0A:95:9D:68:16";
constexpr char kDevice1[] = "VTX0000000000001";

QApplication& App() {
  static int argc = 1;
  static char name[] = "main_window_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto* a = new QApplication(argc, argv);
    QApplication::setFont(WindowFont());
    return a;
  }();
  return *app;
}

int UdpSocket(const char* addr, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override { App(); }
  void TearDown() override { Close(); }

  // The window over a runtime without a socket.
  TMainForm& Make(runtime::Settings* settings = nullptr) {
    runtime::RuntimeOptions options;
    options.sender = &no_network_;
    options.settings = settings;
    return Give(library_, adapters_, options);
  }
  // The window over a runtime made of these, as the program entry makes it.
  TMainForm& Give(ports::DriverLibrary& library, artnet::AdapterLister& adapters,
                  const runtime::RuntimeOptions& options) {
    runtime_ = std::make_unique<Runtime>(library, adapters, clock_, options);
    window_ = std::make_unique<TMainForm>(*runtime_);
    window_->show_message = [this](const QString& text, bool modal) {
      messages_.push_back((modal ? "modal: " : "") + text.toStdString());
    };
    return *window_;
  }
  // The window ends (its runtime stopped, its thread joined), then the
  // runtime.
  void Close() {
    window_.reset();
    runtime_.reset();
  }
  const WindowControls& c() const { return window_->controls(); }
  // A value of the runtime's state, read on its thread once it ran what the
  // window sent before.
  template <typename F>
  auto Read(F read) {
    decltype(read(std::declval<Runtime&>())) value{};
    window_->runtime().Call([&](Runtime& r) { value = read(r); });
    return value;
  }
  // Shown and active, so that focus moves as the user moves it.
  void ShowActive() {
    window_->show();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }

  ports::testing::FakeDriverLibrary library_;
  artnet::FixedAdapterLister adapters_{std::string(kMac) + "\n"};
  artnet::NullDatagramSender no_network_;
  runtime::SystemClock clock_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<TMainForm> window_;
  std::vector<std::string> messages_;
};

// Windows over a runtime with its real socket, made inside the node's
// namespace: the socket, and the runtime's thread the window starts, stay
// there.
class WindowOnTheNetwork : public Window {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(veltrane::testing::InPrivateNetns(&why)) << why;
    Window::SetUp();
  }
  TMainForm& MakeWithSocket(ports::DriverLibrary& library, artnet::AdapterLister& adapters) {
    veltrane::testing::InNetNs in(node_ns_);
    return Give(library, adapters, {});
  }

  veltrane::testing::NetNs node_ns_;
};

TEST_F(Window, ControlsAtTheirPlacesWithTheirTexts) {
  TMainForm& w = Make();
  EXPECT_EQ(w.objectName(), "MainForm");
  EXPECT_EQ(w.windowTitle(), "Veltrane");
  EXPECT_EQ(w.size(), QSize(800, 368));
  EXPECT_EQ(w.minimumSize(), w.maximumSize());  // not resizable
  EXPECT_EQ(w.pos(), QPoint(216, 127));
  EXPECT_EQ(w.font().pointSize(), 8);
  struct Place {
    const char* name;
    QRect rect;
  };
  const Place places[] = {
      {"GroupBox3", {8, 8, 785, 145}},
      {"Uni1OutBox", {104, 40, 33, 21}},
      {"Uni4InBox", {168, 112, 33, 21}},
      {"IfBox1", {288, 40, 129, 21}},
      {"IfBox3", {288, 88, 129, 21}},
      {"IfCBox4", {424, 112, 273, 21}},
      {"ProtoBox1", {704, 40, 73, 21}},
      {"ProtoBox4", {704, 112, 73, 21}},
      {"GroupBox2", {8, 160, 265, 145}},
      {"ArtNICBox", {8, 36, 145, 21}},
      {"ArtSubnetBox", {168, 36, 33, 21}},
      {"LEDP", {216, 38, 17, 17}},
      {"ArtNetBox", {235, 36, 26, 21}},
      {"ArtNetworkBox", {8, 76, 249, 21}},
      {"ArtCustomIP", {8, 116, 121, 21}},
      {"ArtCustomSubnetmask", {136, 116, 121, 21}},
      {"GroupBox4", {8, 312, 265, 49}},
      {"SHDMXBt", {8, 16, 113, 25}},
      {"DMXOutBox", {128, 18, 121, 21}},
      {"Image1", {280, 223, 145, 137}},
      {"Button1", {360, 162, 65, 25}},
      {"GroupBox1", {432, 160, 361, 201}},
      {"OutViewImage", {6, 368, 512, 140}},
  };
  for (const Place& p : places) {
    const QWidget* widget = w.findChild<QWidget*>(p.name);
    ASSERT_NE(widget, nullptr) << p.name;
    EXPECT_EQ(widget->geometry(), p.rect) << p.name;
  }
  struct LabelPlace {
    const char* name;
    QPoint at;
    const char* text;
  };
  const LabelPlace labels[] = {
      {"Label22", {8, 20}, "Universe Addressing:"},
      {"Label1", {8, 44}, "DMX Port 1:"},
      {"Label17", {72, 116}, "Out4:"},
      {"Label19", {144, 68}, "In2:"},
      {"Label23", {208, 20}, "Merge:"},
      {"Label24", {248, 20}, "Input:"},
      {"Label5", {288, 20}, "Interface:"},
      {"Label6", {424, 20}, "Mode:"},
      {"ProtoLabel", {704, 20}, "Protocol:"},
      {"Label9", {9, 20}, "NIC Select:"},
      {"Label11", {169, 20}, "Subnet:"},
      {"NetLabel", {235, 20}, "Net:"},
      {"Label10", {9, 60}, "Network:"},
      {"Label12", {9, 100}, "Custom IP Address:"},
      {"Label13", {137, 100}, "Custom Subnet Mask:"},
      {"Label25", {280, 168}, "Veltrane"},
      {"Label26", {280, 192}, "Art-Net"},
      {"NICSettings", {5, 16}, nullptr},
      {"ArtProgIndicator", {5, 80}, nullptr},
      {"UniverseAddressSettings", {5, 96}, nullptr},
      {"NameSettings", {5, 168}, nullptr},
      {"MeI2", {216, 68}, "OFF"},
      {"InD4", {256, 116}, "ON "},
      {"Label7", {536, 381}, "Channel:"},
      {"Label8", {536, 405}, "Value:"},
  };
  for (const LabelPlace& l : labels) {
    const QLabel* label = w.findChild<QLabel*>(l.name);
    ASSERT_NE(label, nullptr) << l.name;
    EXPECT_EQ(label->pos(), l.at) << l.name;
    if (l.text != nullptr) {
      EXPECT_EQ(label->text(), l.text) << l.name;
    }
  }
  EXPECT_EQ(c().GroupBox3->title(), "Port Control");
  EXPECT_EQ(c().GroupBox2->title(), "Art-Net Device Control");
  EXPECT_EQ(c().GroupBox4->title(), "DMX Viewer");
  EXPECT_EQ(c().GroupBox1->title(), "Art-Net Info");
  EXPECT_EQ(c().SHDMXBt->text(), "Show DMX Output");
  EXPECT_EQ(c().Button1->text(), "?");
  EXPECT_EQ(c().ArtCustomIP->text(), "127.0.0.1");
  EXPECT_EQ(c().ArtCustomSubnetmask->text(), "255.0.0.0");
  EXPECT_EQ(c().UniOutBox[2]->count(), 16);
  EXPECT_EQ(c().UniOutBox[2]->itemText(10), "A");
  EXPECT_EQ(c().IfCBox[0]->itemText(7), "7: DMX In + PC Out -> DMX Out & DMX In -> PC In");
  EXPECT_FALSE(c().IfCBox[0]->isEnabled());
  EXPECT_EQ(c().DMXOutBox->itemText(7), "DMX Port 4 Input");
  EXPECT_FALSE(c().DMXOutBox->isEnabled());
  EXPECT_EQ(c().OutViewCL->alignment() & Qt::AlignRight, Qt::AlignRight);
}

TEST_F(Window, NoTextIsClipped) {
  TMainForm& w = Make();
  c().SHDMXBt->click();  // the viewer's labels show too
  // Labels: whole inside their parent and clear of the controls beside them.
  for (const QLabel* label : w.findChildren<QLabel*>()) {
    if (label->text().isEmpty()) continue;  // the picture
    const QRect r = label->geometry();
    EXPECT_TRUE(label->parentWidget()->rect().contains(r)) << label->objectName().toStdString();
    EXPECT_GE(r.width(), label->sizeHint().width()) << label->objectName().toStdString();
    for (const QWidget* other :
         label->parentWidget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (other == label || !other->isVisibleTo(&w)) continue;
      EXPECT_FALSE(r.intersects(other->geometry()))
          << label->objectName().toStdString() << " meets " << other->objectName().toStdString();
    }
  }
  // A protocol box on sACN names its universe: up to four digits fit the
  // closed box in the font the box draws it in (Net 40 and up cut the text).
  QStyleOptionComboBox option;
  option.initFrom(c().ProtoBox[3]);
  const int room = c().ProtoBox[3]
                       ->style()
                       ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField,
                                        c().ProtoBox[3])
                       .width();
  for (const QString& text : {QStringLiteral("Art-Net"), QStringLiteral("sACN 9999")}) {
    EXPECT_LE(QFontMetrics(c().ProtoBox[3]->TextFont(text)).horizontalAdvance(text), room)
        << text.toStdString();
  }
  // Buttons hold their captions, both of them for the viewer's.
  for (const char* caption : {"Show DMX Output", "Hide DMX Output"}) {
    EXPECT_LE(QFontMetrics(c().SHDMXBt->font()).horizontalAdvance(caption) + 8,
              c().SHDMXBt->width());
  }
}

TEST_F(Window, TabOrderFollowsTheGroups) {
  Make();
  std::vector<std::string> order;
  QWidget* w = c().ArtNICBox;
  for (int i = 0; i < 30; ++i, w = w->nextInFocusChain()) {
    // The Net box's own editor takes the box's focus: one stop, not two.
    while (w->focusPolicy() == Qt::NoFocus || !w->isEnabledTo(window_.get()) ||
           qobject_cast<const QAbstractSpinBox*>(w->parentWidget()) != nullptr) {
      w = w->nextInFocusChain();
    }
    order.push_back(w->objectName().toStdString());
  }
  // Disabled boxes (modes, DMXOutBox) are skipped as focus would skip them.
  EXPECT_THAT(order,
              ElementsAre("ArtNICBox", "ArtNetworkBox", "ArtCustomIP", "ArtCustomSubnetmask",
                          "ArtSubnetBox", "ArtNetBox", "ProtoBox1", "ProtoBox2", "ProtoBox3",
                          "ProtoBox4", "IfBox1", "IfBox2", "IfBox3", "IfBox4",
                          "Uni1OutBox", "Uni2OutBox", "Uni3OutBox", "Uni4OutBox", "Uni1InBox",
                          "Uni2InBox", "Uni3InBox", "Uni4InBox", "SHDMXBt", "Button1",
                          "ArtNICBox", "ArtNetworkBox", "ArtCustomIP", "ArtCustomSubnetmask",
                          "ArtSubnetBox", "ArtNetBox"));
}

TEST_F(Window, StatusLabelsShowTheStartUpValues) {
  Make();
  EXPECT_EQ(c().ArtProgIndicator->text(), "Art-Net addressing is user controlled");
  EXPECT_EQ(c().UniverseAddressSettings->text(),
            "Subnet: 0\nPort1 Out: 0\tPort1 In : 0\nPort2 Out: 0\tPort2 In : 0\n"
            "Port3 Out: 0\tPort3 In : 0\nPort4 Out: 0\tPort4 In : 0");
  EXPECT_EQ(c().NameSettings->text(), "Short Name: \nLong Name: ");
  EXPECT_EQ(c().NICSettings->text(),
            "Your NIC with MAC Address 00:0A:95:9D:68:16\nmust have the following settings:\n"
            "IP Address:  2.173.104.22\nSubnet Mask: 255.0.0.0");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(c().MeI[i]->text(), "OFF");
    EXPECT_EQ(c().InD[i]->text(), "ON ");
    EXPECT_EQ(c().IfBox[i]->currentText(), "No Interface");
    EXPECT_EQ(c().IfCBox[i]->currentText(), "0: Standby");
  }
  EXPECT_EQ(c().ArtNICBox->currentText(), kMac);
  EXPECT_EQ(c().ArtNetworkBox->currentText(), "Primary Network (2.173.104.22, 255.0.0.0)");
  EXPECT_EQ(c().ArtSubnetBox->currentText(), "0");
  EXPECT_EQ(c().DMXOutBox->currentText(), "DMX Port 1 Output");
}

TEST_F(Window, NamesFromTheNetworkAreShownAsPlainText) {
  TMainForm& w = Make();
  w.runtime().Call([](Runtime& r) {
    const char name[] = "<b>Rig</b>";
    std::copy(name, name + sizeof name - 1, r.node().state().ShortName.begin());
    r.RefreshNameDisplay();
  });
  w.Sync();
  EXPECT_EQ(c().NameSettings->textFormat(), Qt::PlainText);
  EXPECT_EQ(c().NameSettings->text(), "Short Name: <b>Rig</b>\nLong Name: ");
}

TEST_F(WindowOnTheNetwork, OnePollReplyAtStartUpToThePrimaryBroadcast) {
  veltrane::testing::NetNs controller;
  ASSERT_TRUE(veltrane::testing::MakeVethPair(node_ns_, "art0", "2.173.104.22/8", controller,
                                              "ctl0", "2.0.0.9/8", "02:00:00:9D:68:16"));
  int rx = -1;
  {
    veltrane::testing::InNetNs in(controller);
    rx = UdpSocket("0.0.0.0", 6454);
  }
  ASSERT_GE(rx, 0);
  // The real adapter list of the node's namespace: its one veth.
  artnet::SystemAdapterLister system;
  MakeWithSocket(library_, system);
  ASSERT_TRUE(window_->socket_error().isEmpty()) << window_->socket_error().toStdString();
  // The adapter by its MAC, its name and its address, as the system shows it.
  EXPECT_EQ(c().ArtNICBox->currentText(), "02:00:00:9D:68:16 (art0, 2.173.104.22)");

  std::array<std::uint8_t, 1500> buf{};
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n =
      ::recvfrom(rx, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(n, 239);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 8), std::string("Art-Net\0", 8));
  EXPECT_EQ(buf[8], 0x00);
  EXPECT_EQ(buf[9], 0x21);
  EXPECT_EQ(buf[10], 2);  // the node's address 2.173.104.22
  EXPECT_EQ(buf[11], 173);
  EXPECT_EQ(ntohs(from.sin_port), 6454);
  // Exactly one: nothing else is waiting.
  timeval short_wait{0, 200000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
  EXPECT_LT(::recv(rx, buf.data(), buf.size(), 0), 0);
  ::close(rx);
  Close();
}

// The library asks for the output frames only now and then once its devices
// have settled; the window hands them over itself as soon as datagrams came
// in, without waiting for the library's descriptor.
TEST_F(WindowOnTheNetwork, ReceivedDatagramsHandTheOutputOverAtOnce) {
  struct CountingLibrary : ports::testing::FakeDriverLibrary {
    CountingLibrary() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~CountingLibrary() override { ::close(fd); }
    int NotificationFd() override { return fd; }  // never readable here
    void Dispatch() override { ++dispatches; }
    int fd;
    std::atomic<int> dispatches = 0;  // counted on the runtime's thread
  } library;
  veltrane::testing::NetNs controller;
  ASSERT_TRUE(veltrane::testing::MakeVethPair(node_ns_, "art0", "2.173.104.22/8", controller,
                                              "ctl0", "2.0.0.9/8", "02:00:00:9D:68:16"));
  int tx = -1;
  {
    veltrane::testing::InNetNs in(controller);
    tx = UdpSocket("2.0.0.9", 6454);
  }
  ASSERT_GE(tx, 0);
  MakeWithSocket(library, adapters_);
  // Its own start-up broadcast comes back to it first; the hand-over keeps a
  // few milliseconds between two passes, so let those pass too.
  QTest::qWait(50);
  const int before = library.dispatches;
  // An ArtDmx for universe 0, two channels.
  const std::uint8_t dmx[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50,
                              0,   14,  0,   0,   0,   0,   0,   2, 200,  100};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(6454);
  ::inet_pton(AF_INET, "2.173.104.22", &to.sin_addr);
  ASSERT_EQ(::sendto(tx, dmx, sizeof dmx, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof dmx));
  QTRY_COMPARE_WITH_TIMEOUT(library.dispatches.load(), before + 1, 3000);
  // The next one, however soon, is handed over too: at once, or when the
  // few milliseconds kept between two passes are over.
  ASSERT_EQ(::sendto(tx, dmx, sizeof dmx, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof dmx));
  QTRY_COMPARE_WITH_TIMEOUT(library.dispatches.load(), before + 2, 3000);
  Close();
  ::close(tx);
}

TEST_F(WindowOnTheNetwork, APortThatCannotBeBoundIsToldAndTheWindowRuns) {
  int blocker = -1;
  {
    veltrane::testing::InNetNs in(node_ns_);
    blocker = UdpSocket("0.0.0.0", 6454);
  }
  ASSERT_GE(blocker, 0);
  TMainForm& w = MakeWithSocket(library_, adapters_);
  EXPECT_THAT(w.socket_error().toStdString(), ::testing::HasSubstr("6454"));
  EXPECT_THAT(w.socket_error().toStdString(), ::testing::HasSubstr("Address already in use"));
  w.show();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], w.socket_error().toStdString());
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(c().ArtProgIndicator->text(), "Art-Net addressing is user controlled");
  // The info pane says so too, for as long as it lasts.
  EXPECT_EQ(c().NodeHealth->text(), "Not listening: UDP port 6454 is taken");
  EXPECT_EQ(c().NodeHealth->toolTip(), w.socket_error());
  ::close(blocker);
}

TEST_F(Window, AUserChangeOfUni2InBoxReachesTheNode) {
  TMainForm& w = Make();
  ShowActive();
  c().UniInBox[1]->setFocus();
  QTest::keyClick(c().UniInBox[1], Qt::Key_Down);
  QTest::keyClick(c().UniInBox[1], Qt::Key_Down);
  EXPECT_EQ(c().UniInBox[1]->currentText(), "2");
  w.Sync();
  EXPECT_EQ(Read([](Runtime& r) { return int{r.config().port(2).input_universe}; }), 2);
  EXPECT_EQ(Read([](Runtime& r) { return r.node().state().UniIn[1]; }), 2);
  EXPECT_THAT(c().UniverseAddressSettings->text().toStdString(),
              ::testing::HasSubstr("Port2 In : 2"));
}

TEST_F(Window, PortBoxesBindADeviceAndLeavingAnOpenedListUnbindsIt) {
  library_.connected = {kDevice1};
  TMainForm& w = Make();
  ShowActive();
  DropDownBox* box = c().IfBox[0];
  box->setFocus(Qt::TabFocusReason);
  box->showPopup();  // the list is rebuilt before it opens
  box->hidePopup();
  ASSERT_EQ(box->count(), 2);
  EXPECT_EQ(box->itemText(1), kDevice1);
  box->setCurrentIndex(1);
  emit box->activated(1);  // the user picks the device
  w.Sync();
  EXPECT_EQ(Read([](Runtime& r) { return r.ports().PortSerial(1); }), kDevice1);
  EXPECT_TRUE(c().IfCBox[0]->isEnabled());
  c().IfCBox[0]->setCurrentIndex(6);
  emit c().IfCBox[0]->activated(6);
  w.Sync();
  EXPECT_TRUE(Read([](Runtime& r) { return r.frames().PortOutActive[0]; }));
  EXPECT_TRUE(Read([](Runtime& r) { return r.frames().PortInActive[0]; }));
  EXPECT_THAT(Read([this](Runtime&) { return library_.calls; }),
              ::testing::Contains("SetInterfaceMode VTX0000000000001 6"));

  // Opening the list again shows "No Interface"; leaving the box without a
  // pick unbinds the port.
  box->showPopup();
  box->hidePopup();
  EXPECT_EQ(box->currentText(), "No Interface");
  EXPECT_EQ(Read([](Runtime& r) { return r.ports().PortSerial(1); }), kDevice1);
  c().IfBox[1]->setFocus(Qt::TabFocusReason);
  w.Sync();
  EXPECT_EQ(Read([](Runtime& r) { return r.ports().PortSerial(1); }), "0000000000000000");
  EXPECT_FALSE(c().IfCBox[0]->isEnabled());
  EXPECT_EQ(c().IfCBox[0]->currentText(), "0: Standby");
  EXPECT_THAT(Read([this](Runtime&) { return library_.calls; }),
              ::testing::Contains("CloseLink VTX0000000000001"));
}

TEST_F(Window, LeavingACustomAddressEditPutsBackARefusedText) {
  TMainForm& w = Make();
  ShowActive();
  c().ArtCustomIP->setFocus(Qt::TabFocusReason);
  c().ArtCustomIP->selectAll();
  QTest::keyClicks(c().ArtCustomIP, "192.168.1");
  EXPECT_EQ(w.form().network.ArtCustomIP, "192.168.1");  // the window's, until it is left
  c().ArtCustomSubnetmask->setFocus(Qt::TabFocusReason);
  w.Sync();
  EXPECT_EQ(c().ArtCustomIP->text(), "127.0.0.1");
  c().ArtCustomSubnetmask->selectAll();
  QTest::keyClicks(c().ArtCustomSubnetmask, "255.255.255.0");
  c().ArtCustomIP->setFocus(Qt::TabFocusReason);
  w.Sync();
  EXPECT_EQ(c().ArtNetworkBox->itemText(2), "Custom Network (127.0.0.1, 255.255.255.0)");
}

TEST_F(Window, ViewerGrowsShowsChannelAndValueAndShrinks) {
  TMainForm& w = Make();
  w.show();
  w.runtime().Call([](Runtime& r) { r.frames().PortInFrame[0][99] = 255; });
  c().DMXOutBox->setCurrentIndex(1);  // not the user: no handler
  EXPECT_EQ(w.viewer_form().DMXOutBoxIndex, 0);

  QTest::mouseClick(c().SHDMXBt, Qt::LeftButton);
  EXPECT_EQ(c().SHDMXBt->text(), "Hide DMX Output");
  EXPECT_EQ(w.viewer_form().OuterHeight, 542);
  EXPECT_EQ(w.height(), 542 - kDesignFrameHeight);
  EXPECT_TRUE(c().DMXOutBox->isEnabled());
  EXPECT_TRUE(w.viewer_refresh_active());

  c().DMXOutBox->setCurrentIndex(0);
  emit c().DMXOutBox->activated(1);  // the user picks "DMX Port 1 Input"
  w.ViewerRefresh();                 // one pass of the 10 ms refresh
  const QImage image = c().OutViewImage->Image();
  EXPECT_EQ(image.pixel(99, 139), qRgb(255, 0, 0));
  EXPECT_EQ(image.pixel(99, 1), qRgb(255, 0, 0));
  EXPECT_EQ(image.pixel(99, 0), qRgb(255, 255, 255));
  EXPECT_EQ(image.pixel(98, 139), qRgb(255, 255, 255));

  QTest::mouseMove(c().OutViewImage, QPoint(99, 70));
  EXPECT_EQ(c().OutViewCL->text(), "100");
  EXPECT_EQ(c().OutViewVL->text(), "255");

  QTest::mouseClick(c().SHDMXBt, Qt::LeftButton);
  EXPECT_EQ(c().SHDMXBt->text(), "Show DMX Output");
  EXPECT_EQ(w.viewer_form().OuterHeight, 393);
  EXPECT_EQ(w.height(), 368);
  EXPECT_FALSE(c().DMXOutBox->isEnabled());
  EXPECT_FALSE(w.viewer_refresh_active());
  EXPECT_EQ(c().OutViewCL->text(), "0");
  EXPECT_EQ(c().OutViewVL->text(), "255");
}

// A viewer whose frame stays the same stops waking the window; a change
// of the frame brings the refresh back and the change is drawn.
TEST_F(Window, ViewerOnAQuietPortParksItsRefreshUntilTheFrameChanges) {
  TMainForm& w = Make();
  w.show();
  QTest::mouseClick(c().SHDMXBt, Qt::LeftButton);  // "DMX Port 1 Output"
  ASSERT_TRUE(w.viewer_refresh_active());
  w.ViewerRefresh();  // nothing new since the first pass
  EXPECT_TRUE(w.viewer_parked());
  EXPECT_TRUE(w.viewer_refresh_active());

  w.runtime().Call([](Runtime& r) { r.frames().PortOutFrame[0][9] = 255; });
  QTRY_VERIFY_WITH_TIMEOUT(!w.viewer_parked(), 3000);
  EXPECT_EQ(c().OutViewImage->Image().pixel(9, 1), qRgb(255, 0, 0));

  // Parked again, then the user's own change of the list takes it up too.
  QTRY_VERIFY_WITH_TIMEOUT(w.viewer_parked(), 3000);
  emit c().DMXOutBox->activated(1);
  EXPECT_FALSE(w.viewer_parked());
  QTest::mouseClick(c().SHDMXBt, Qt::LeftButton);
  EXPECT_FALSE(w.viewer_refresh_active());
  EXPECT_FALSE(w.viewer_parked());
}

TEST_F(Window, CloseRequestHidesTheViewerThenSaves) {
  testing::TempDir dir;
  SettingsFile settings(dir.File(kSettingsFileName));
  TMainForm& w = Make(&settings);
  w.show();
  QTest::mouseClick(c().SHDMXBt, Qt::LeftButton);
  ASSERT_TRUE(w.viewer_refresh_active());
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.viewer_refresh_active());
  EXPECT_EQ(c().SHDMXBt->text(), "Show DMX Output");
  const std::string file = testing::ReadAll(dir.File(kSettingsFileName));
  EXPECT_THAT(file, ::testing::StartsWith("[ArtNet Control]\nNICIndex=0\n"));
  EXPECT_THAT(file, ::testing::EndsWith("If4ModeIndex=0\nIf1Serial=\nIf2Serial=\nIf3Serial=\nIf4Serial=\n"));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(Window, BasicSavesNothingOnClose) {
  testing::TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  TMainForm& w = Make(nullptr);
  w.show();
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(dir.Names().empty());
  ASSERT_EQ(::chdir(old_cwd), 0);
}

TEST_F(Window, AFailedSaveIsToldAndTheWindowStillCloses) {
  SettingsFile settings("/nonexistent-veltrane-dir/veltrane.ini");
  TMainForm& w = Make(&settings);
  w.show();
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.isVisible());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_THAT(messages_[0],
              ::testing::StartsWith("modal: Could not save the settings to "
                                    "\"/nonexistent-veltrane-dir/veltrane.ini\": No such file"));
}

TEST_F(Window, SettingsAreAppliedBeforeTheFirstShowingOnly) {
  testing::TempDir dir;
  testing::WriteAll(dir.File(kSettingsFileName), "[ArtNet Control]\nSubnetIndex=5\n");
  SettingsFile settings(dir.File(kSettingsFileName));
  TMainForm& w = Make(&settings);
  w.show();
  EXPECT_EQ(c().ArtSubnetBox->currentText(), "5");
  EXPECT_EQ(Read([](Runtime& r) { return r.node().state().Subnet; }), 5);
  testing::WriteAll(dir.File(kSettingsFileName), "[ArtNet Control]\nSubnetIndex=7\n");
  w.hide();
  w.show();
  EXPECT_EQ(c().ArtSubnetBox->currentText(), "5");
}

TEST(About, NamesTheVersion) {
  EXPECT_TRUE(TMainForm::AboutText().endsWith("\nVersion " VELTRANE_VERSION));
}

TEST_F(Window, BadSettingsValuesAreToldInOneMessageWhenTheWindowShows) {
  veltrane::testing::TempDir dir;
  const std::string path = dir.File(kSettingsFileName);
  veltrane::testing::WriteAll(path, "[ArtNet Control]\nNICIndex=9\n[Port Control]\nIf2ModeIndex=8\n");
  SettingsFile settings(path);
  TMainForm& w = Make(&settings);
  EXPECT_TRUE(messages_.empty());  // not before the window shows
  w.show();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], path + ": NICIndex=9 is not one of 0..0; the start-up choice is kept.\n" +
                              path + ": If2ModeIndex=8 is not one of 0..7; the start-up choice is kept.");
  EXPECT_EQ(c().ArtNICBox->currentIndex(), 0);
}

}  // namespace
}  // namespace veltrane::gateway
