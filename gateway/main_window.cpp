// SPDX-License-Identifier: MIT
#include "gateway/main_window.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QMessageBox>
#include <QSignalBlocker>
#include <algorithm>
#include <utility>

#include "qtshared/window.h"
#include "veltrane_version.h"

namespace veltrane::gateway {
namespace {

// Texts of the node and the network are bytes; names may hold any of them.
QString FromBytes(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// A status text as a label shows it: its LF CR line breaks become one break.
QString StatusText(const std::string& text) {
  QString s = FromBytes(text);
  s.replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
  return s;
}

void SetItems(QComboBox* box, const std::vector<std::string>& items, int index) {
  const QSignalBlocker block(box);
  bool same = box->count() == static_cast<int>(items.size());
  for (int i = 0; same && i < box->count(); ++i) same = box->itemText(i) == FromBytes(items[i]);
  if (!same) {
    box->clear();
    for (const auto& item : items) box->addItem(FromBytes(item));
  }
  box->setCurrentIndex(index < box->count() ? index : -1);
  box->setToolTip(box->currentText());
}

void SetIndex(QComboBox* box, int index) {
  const QSignalBlocker block(box);
  box->setCurrentIndex(index < box->count() ? index : -1);
}

void SetEditText(QLineEdit* edit, const std::string& text) {
  const QString value = QString::fromStdString(text);
  if (edit->text() == value) return;  // keeps the cursor where the user left it
  const QSignalBlocker block(edit);
  edit->setText(value);
}

}  // namespace

TMainForm::TMainForm(runtime::Runtime& runtime, QWidget* parent)
    : QWidget(parent, qtshared::FixedWindowFlags()), runtime_(runtime) {
  setObjectName("MainForm");
  setWindowTitle("Veltrane");
  setFont(WindowFont());
  show_message = [this](const QString& text, bool modal) { ShowMessage(text, modal); };

  c_ = BuildWindowControls(this, viewer_.form().Image.data());
  setFixedSize(kClientWidth, kClientHeight);
  move(kWindowLeft, kWindowTop);
  viewer_.Reset();
  ShowViewer({kViewerWidth, 0, kViewerWidth - 1});
  // The viewer's refresh: a timerfd rather than a QTimer, so that each pass
  // is exactly one wake-up of this thread (the toolkit's timers wake it two
  // or three times per expiry).
  viewer_timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  qtshared::WhenReadable(this, viewer_timer_fd_, [this] {
    std::uint64_t expiries = 0;
    [[maybe_unused]] const auto read = ::read(viewer_timer_fd_, &expiries, sizeof expiries);
    if (viewer_refresh_active_) ViewerRefresh();
  });
  // The runtime's word that the frame of a parked viewer changed.
  viewer_wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  qtshared::WhenReadable(this, viewer_wake_fd_, [this] {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(viewer_wake_fd_, &count, sizeof count);
    if (!viewer_refresh_active_ || !viewer_parked_) return;
    viewer_parked_ = false;
    ArmViewerTimer(true);
    ViewerRefresh();
  });
  ConnectControls();

  // The socket was bound with the runtime, before the start-up sends its
  // poll reply through it. Without it the window still runs; the user is
  // told once the window shows.
  socket_error_ = QString::fromStdString(runtime_.socket_error());
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  qtshared::WhenReadable(this, wake_fd_, [this] {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wake_fd_, &count, sizeof count);
    ApplySnapshot();
  });
  runtime_.SetSnapshotSink(this);
  runtime_.MarkThreaded();
  runtime_thread_ = std::thread([this] { runtime_.Run(); });
  // The window opens showing the started node (and the settings applied).
  Sync();
}

TMainForm::~TMainForm() {
  SetViewerRefresh(false);
  runtime_.SetSnapshotSink(nullptr);
  runtime_.RequestStop();
  runtime_thread_.join();
  ::close(wake_fd_);
  ::close(viewer_timer_fd_);
  ::close(viewer_wake_fd_);
}

void TMainForm::Send(const runtime::Runtime::Command& command) {
  // The user waits for the runtime's turn (a few microseconds, one batch of
  // datagrams at most) and sees the outcome at once, as when the handlers
  // ran on this thread: a mode box enabled by a device choice takes the
  // very next click.
  runtime_.Call(command);
  ApplySnapshot();
}

void TMainForm::Sync() {
  runtime_.Call([](runtime::Runtime&) {});
  ApplySnapshot();
}

void TMainForm::Send(WindowForm::Commands commands) {
  if (commands.empty()) return;
  Send([commands = std::move(commands)](runtime::Runtime& r) { r.Configure(commands); });
}

void TMainForm::ConnectControls() {
  for (int i = 0; i < dmx::kPortCount; ++i) {
    connect(c_.UniOutBox[i], &QComboBox::activated, this, [this, i](int index) {
      form_.network.UniOutBox[static_cast<std::size_t>(i)] = index;
      Send(form_.UniInOutBoxChange());
    });
    connect(c_.UniInBox[i], &QComboBox::activated, this, [this, i](int index) {
      form_.network.UniInBox[static_cast<std::size_t>(i)] = index;
      Send(form_.UniInOutBoxChange());
    });
  }
  connect(c_.ArtSubnetBox, &QComboBox::activated, this, [this](int index) {
    form_.network.ArtSubnetBox = index;
    Send(form_.UniInOutBoxChange());
  });
  connect(c_.ArtNetBox, &QSpinBox::valueChanged, this, [this](int net) {
    form_.network.ArtNetBox = net;
    Send(form_.UniInOutBoxChange());
  });
  connect(c_.ArtNICBox, &QComboBox::activated, this, [this](int index) {
    form_.network.ArtNICBoxIndex = index;
    Send(form_.ArtNICBoxChange());
  });
  connect(c_.ArtNetworkBox, &QComboBox::activated, this, [this](int index) {
    form_.network.ArtNetworkBoxIndex = index;
    Send(form_.ArtNICBoxChange());
  });
  // Typing stays in the form until the box is left.
  connect(c_.ArtCustomIP, &QLineEdit::textEdited, this,
          [this](const QString& text) { form_.network.ArtCustomIP = text.toStdString(); });
  connect(c_.ArtCustomIP, &EditBox::focusEntered, this, [this] { form_.ArtCustomIPEnter(); });
  connect(c_.ArtCustomIP, &EditBox::focusLeft, this, [this] {
    Send(form_.ArtNICBoxChange());
    ShowNetworkForm(form_.network);  // a refused text is put back at once
  });
  connect(c_.ArtCustomSubnetmask, &QLineEdit::textEdited, this, [this](const QString& text) {
    form_.network.ArtCustomSubnetmask = text.toStdString();
  });
  connect(c_.ArtCustomSubnetmask, &EditBox::focusEntered, this,
          [this] { form_.ArtCustomSubnetmaskEnter(); });
  connect(c_.ArtCustomSubnetmask, &EditBox::focusLeft, this, [this] {
    Send(form_.ArtNICBoxChange());
    ShowNetworkForm(form_.network);
  });

  for (int p = 1; p <= dmx::kPortCount; ++p) {
    DropDownBox* box = c_.IfBox[p - 1];
    const auto i = static_cast<std::size_t>(p - 1);
    // The list is rebuilt from the devices connected now before it opens: the
    // popup waits for it.
    connect(box, &DropDownBox::dropDownOpening, this, [this, p] {
      runtime_.Call([](runtime::Runtime& r) { r.RefreshDevices(); });
      ApplySnapshot();
      form_.IfBoxNDropDown(p);
      ShowPortBoxes(p);
    });
    connect(box, &QComboBox::activated, this, [this, p, i](int index) {
      form_.IfBox[i].selected = index;
      Send(form_.IfBoxNChange(p));
      ShowPortBoxes(p);
    });
    connect(box, &DropDownBox::focusLeft, this, [this, p, i, box] {
      form_.IfBox[i].selected = box->currentIndex();
      Send(form_.IfBoxNChange(p));
      ShowPortBoxes(p);
    });
    connect(c_.IfCBox[p - 1], &QComboBox::activated, this, [this, p, i](int index) {
      form_.IfCBox[i].selected = index;
      Send(form_.IfCBoxNChange(p));
    });
    connect(c_.ProtoBox[p - 1], &QComboBox::activated, this, [this, p, i](int index) {
      form_.ProtoBox[i].selected = index;
      Send(form_.ProtoBoxNChange(p));
    });
  }

  connect(c_.SHDMXBt, &QPushButton::clicked, this, [this] {
    const bool showing = !viewer_.Running();
    if (showing) {
      // The first pass draws at once: the chosen frame is copied first.
      viewer_.form().ViewerSource = static_cast<std::uint8_t>(viewer_.form().DMXOutBoxIndex + 1);
      SetViewerSource();
    }
    ShowViewer(viewer_.SHDMXBtClick());
    if (!showing) SetViewerSource();
  });
  connect(c_.DMXOutBox, &QComboBox::activated, this, [this](int index) {
    viewer_.form().DMXOutBoxIndex = index;
    viewer_.DMXOutBoxChange();
    SetViewerSource();
    ShowViewer({});
  });
  connect(c_.OutViewImage, &PictureBox::mouseMoved, this, [this](int x, int y) {
    viewer_.OutViewImageMouseMove(x, y);
    ShowViewer({});
  });
  connect(c_.Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
}

void TMainForm::SetViewerSource() {
  const int source = viewer_.form().ViewerSource;
  runtime_.Call([source](runtime::Runtime& r) { r.SetViewerSource(source); });
  TakeViewerFrame();
}

void TMainForm::TakeViewerFrame() {
  const int source = viewer_.form().ViewerSource;
  if (source > 0) {
    const int port = (source - 1) / 2;
    dmx::DmxFrame& frame =
        (source % 2 == 1) ? viewer_frames_.PortOutFrame[port] : viewer_frames_.PortInFrame[port];
    runtime_.CopyViewerFrame(source, frame);
  }
}

void TMainForm::SetViewerRefresh(bool on) {
  // Anything the window shows of the viewer ends a parked refresh too.
  if (on == viewer_refresh_active_ && !viewer_parked_) return;
  viewer_refresh_active_ = on;
  viewer_parked_ = false;
  ArmViewerTimer(on);
}

void TMainForm::ArmViewerTimer(bool on) {
  itimerspec period{};
  if (on) {
    period.it_interval.tv_nsec = kViewerRefreshMs * 1000000L;
    period.it_value = period.it_interval;
  }
  ::timerfd_settime(viewer_timer_fd_, 0, &period, nullptr);
}

void TMainForm::ViewerRefresh() {
  TakeViewerFrame();
  const DrawnColumns drawn = viewer_.RefreshPass();
  if (drawn.count > 0) {
    ShowViewer(drawn);
    return;
  }
  // Nothing new: the refresh parks until the runtime says the frame changed,
  // so that a viewer on a quiet port does not wake the window 100 times a
  // second. The next pass then comes at once, then every 10 ms again.
  const ViewerForm& v = viewer_.form();
  if (v.ViewerSource > 0 && runtime_.WatchViewerFrame(v.ViewerSource, v.ViewerShown)) {
    viewer_parked_ = true;
    ArmViewerTimer(false);
  }
}

void TMainForm::ViewerFrameChanged() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(viewer_wake_fd_, &one, sizeof one);
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_once_) return;
  shown_once_ = true;
  ShowMessages(std::exchange(held_messages_, {}));
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // The close request: a shown viewer is hidden first, which ends its
  // refresh; then the settings are saved, and the close is never refused.
  if (viewer_.Running()) c_.SHDMXBt->click();
  std::optional<std::string> message;
  runtime_.Call([&message](runtime::Runtime& r) { message = r.SaveSettings(); });
  if (message) {
    show_message(QString::fromStdString(*message) + "\nYour choices of this run are not kept.",
                 true);
  }
  event->accept();
}

void TMainForm::SnapshotReady() {
  // An eventfd rather than a posted event: the snapshot itself crosses under
  // the runtime's mutex, and this only wakes the window's loop.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

void TMainForm::ApplySnapshot() {
  runtime::Snapshot s = runtime_.TakeSnapshot();
  ++snapshots_applied_;
  form_.Show(s);
  ShowStatus(form_.status, s.health);
  ShowLamp(s.lamp);
  ShowNetworkForm(form_.network);
  for (int p = 1; p <= dmx::kPortCount; ++p) ShowPortBoxes(p);
  ShowMessages(std::move(s.messages));
}

void TMainForm::ShowMessages(std::vector<std::string> messages) {
  for (auto& m : messages) {
    if (!shown_once_) {
      held_messages_.push_back(std::move(m));
    } else {
      show_message(QString::fromStdString(m), false);
    }
  }
}

void TMainForm::ShowMessage(const QString& text, bool modal) {
  if (modal) {
    QMessageBox::warning(this, windowTitle(), text);
    return;
  }
  // Not blocking: the gateway keeps running while the message is up.
  auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

QString TMainForm::AboutText() {
  return QStringLiteral(
             "Veltrane Art-Net node \u00A9 2026 the Veltrane developers\n"
             "veltrane@example.org\n"
             "https://veltrane.example.org\n"
             "Version ") +
         QString::fromLatin1(kVersion);
}

void TMainForm::Button1Click() {
  QMessageBox::about(this, QStringLiteral("About Veltrane"), AboutText());
}

void TMainForm::ShowStatus(const StatusForm& s, const runtime::Health& health) {
  SetLabelText(c_.ArtProgIndicator, StatusText(s.ArtProgIndicator));
  SetLabelText(c_.UniverseAddressSettings, StatusText(s.UniverseAddressSettings));
  SetLabelText(c_.NameSettings, StatusText(s.NameSettings));
  c_.NameSettings->setToolTip(c_.NameSettings->text());  // a long name may pass the edge
  for (int i = 0; i < dmx::kPortCount; ++i) {
    SetLabelText(c_.MeI[i], StatusText(s.MeI[i]));
    SetLabelText(c_.InD[i], StatusText(s.InD[i]));
  }
  SetLabelText(c_.NodeHealth, FromBytes(health.line));
  c_.NodeHealth->setToolTip(FromBytes(health.detail));
  QPalette palette = c_.NodeHealth->palette();
  palette.setColor(QPalette::WindowText, health.ok ? QColor(0, 110, 0) : QColor(190, 0, 0));
  c_.NodeHealth->setPalette(palette);
}

void TMainForm::ShowLamp(const std::optional<artnet::LampColour>& lamp) {
  if (!lamp) return;
  switch (*lamp) {
    case artnet::LampColour::kButtonFace:
      c_.LEDP->SetColour(palette().color(QPalette::Button));
      break;
    case artnet::LampColour::kLime:
      c_.LEDP->SetColour(QColor(0, 255, 0));
      break;
    case artnet::LampColour::kRed:
      c_.LEDP->SetColour(QColor(255, 0, 0));
      break;
  }
}

void TMainForm::ShowNetworkForm(const NetworkForm& net) {
  SetItems(c_.ArtNICBox, net.ArtNICBoxItems, net.ArtNICBoxIndex);
  // Its items name each adapter after its MAC: the open list is as wide as
  // they are, the closed box keeps its place (the tool tip holds the rest).
  if (QAbstractItemView* list = c_.ArtNICBox->view()) {
    list->setMinimumWidth(std::max(c_.ArtNICBox->width(), list->sizeHintForColumn(0) + 24));
  }
  SetItems(c_.ArtNetworkBox, net.ArtNetworkBoxItems, net.ArtNetworkBoxIndex);
  SetEditText(c_.ArtCustomIP, net.ArtCustomIP);
  SetEditText(c_.ArtCustomSubnetmask, net.ArtCustomSubnetmask);
  SetLabelText(c_.NICSettings, StatusText(net.NICSettings));
  SetIndex(c_.ArtSubnetBox, net.ArtSubnetBox);
  if (net.ArtNetBox >= 0 && c_.ArtNetBox->value() != net.ArtNetBox) {
    const QSignalBlocker block(c_.ArtNetBox);
    c_.ArtNetBox->setValue(net.ArtNetBox);
  }
  for (int i = 0; i < dmx::kPortCount; ++i) {
    SetIndex(c_.UniOutBox[i], net.UniOutBox[i]);
    SetIndex(c_.UniInBox[i], net.UniInBox[i]);
  }
}

void TMainForm::ShowPortBoxes(int port) {
  const ComboBox& interfaces = form_.IfBox[static_cast<std::size_t>(port - 1)];
  SetItems(c_.IfBox[port - 1], interfaces.items, interfaces.selected);
  c_.IfBox[port - 1]->setEnabled(interfaces.enabled);
  const ComboBox& modes = form_.IfCBox[static_cast<std::size_t>(port - 1)];
  SetIndex(c_.IfCBox[port - 1], modes.selected);
  c_.IfCBox[port - 1]->setEnabled(modes.enabled);
  const ComboBox& protocols = form_.ProtoBox[static_cast<std::size_t>(port - 1)];
  for (int k = 0; k < c_.ProtoBox[port - 1]->count() && k < std::ssize(protocols.items); ++k) {
    const QString text = FromBytes(protocols.items[static_cast<std::size_t>(k)]);
    if (c_.ProtoBox[port - 1]->itemText(k) != text) c_.ProtoBox[port - 1]->setItemText(k, text);
  }
  SetIndex(c_.ProtoBox[port - 1], protocols.selected);
}

void TMainForm::SetClientHeightForOuter(int outer_height) {
  // The given heights are outer heights with a frame of kDesignFrameHeight;
  // the client area keeps its designed height whatever frame the window
  // system draws, so nothing is cut.
  const int client = outer_height - kDesignFrameHeight;
  if (height() != client || minimumHeight() != client) setFixedSize(kClientWidth, client);
}

void TMainForm::ShowViewer(const DrawnColumns& drawn) {
  const ViewerForm& v = viewer_.form();
  c_.SHDMXBt->setText(QString::fromLatin1(v.SHDMXBtCaption.c_str()));
  SetIndex(c_.DMXOutBox, v.DMXOutBoxIndex);
  c_.DMXOutBox->setEnabled(v.DMXOutBoxEnabled);
  c_.OutViewCL->setText(QString::fromStdString(v.OutViewCL));
  c_.OutViewVL->setText(QString::fromStdString(v.OutViewVL));
  SetClientHeightForOuter(v.OuterHeight);
  c_.OutViewImage->ColumnsChanged(drawn.first, drawn.last);
  // The refresh runs while the button says "Hide DMX Output".
  SetViewerRefresh(viewer_.Running());
}

}  // namespace veltrane::gateway
