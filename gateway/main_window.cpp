#include "gateway/main_window.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QSignalBlocker>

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

TMainForm::TMainForm(ports::DriverLibrary& library, artnet::AdapterLister& adapters,
                     Settings* settings, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      library_(library),
      gateway_(std::make_unique<Gateway>(library, adapters, socket_)),
      settings_(settings) {
  setObjectName("MainForm");
  setWindowTitle("Veltrane");
  setFont(WindowFont());
  show_message = [this](const QString& text, bool modal) { ShowMessage(text, modal); };

  c_ = BuildWindowControls(this, gateway_->viewer_form().Image.data());
  setFixedSize(kClientWidth, kClientHeight);
  move(kWindowLeft, kWindowTop);

  // The socket is bound with the window, before the start-up sends its poll
  // reply through it. Without it the window still runs; the user is told
  // once the window shows.
  std::string error;
  if (socket_.Open(&error)) {
    socket_notifier_ = new QSocketNotifier(socket_.fd(), QSocketNotifier::Read, this);
    connect(socket_notifier_, &QSocketNotifier::activated, this,
            [this] { socket_.Drain(gateway_->receiver()); });
  } else {
    socket_error_ = QString::fromStdString(error);
  }
  timer1_.setInterval(1000);
  connect(&timer1_, &QTimer::timeout, this, [this] { gateway_->Timer1Timer(); });
  // The library's notifications run here, on the window's thread, between
  // two other events.
  if (const int fd = library_.NotificationFd(); fd >= 0) {
    library_notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(library_notifier_, &QSocketNotifier::activated, this, [this] { library_.Dispatch(); });
  }
  viewer_timer_.setInterval(kViewerRefreshMs);
  connect(&viewer_timer_, &QTimer::timeout, this, [this] { gateway_->ViewerRefresh(); });

  ConnectControls();
  gateway_->SetView(this);
  gateway_->FormCreate();
  ShowStatus();
  timer1_.start();
}

TMainForm::~TMainForm() {
  viewer_timer_.stop();
  timer1_.stop();
  if (library_notifier_ != nullptr) library_notifier_->setEnabled(false);
  gateway_->SetView(nullptr);
  gateway_->FormDestroy();
}

void TMainForm::ConnectControls() {
  Gateway* g = gateway_.get();
  artnet::NetworkForm& net = g->network_form();
  for (int i = 0; i < ports::kPortCount; ++i) {
    connect(c_.UniOutBox[i], &QComboBox::activated, this, [g, &net, i](int index) {
      net.UniOutBox[i] = index;
      g->UniInOutBoxChange();
    });
    connect(c_.UniInBox[i], &QComboBox::activated, this, [g, &net, i](int index) {
      net.UniInBox[i] = index;
      g->UniInOutBoxChange();
    });
  }
  connect(c_.ArtSubnetBox, &QComboBox::activated, this, [g, &net](int index) {
    net.ArtSubnetBox = index;
    g->UniInOutBoxChange();
  });
  connect(c_.ArtNICBox, &QComboBox::activated, this, [g, &net](int index) {
    net.ArtNICBoxIndex = index;
    g->ArtNICBoxChange();
  });
  connect(c_.ArtNetworkBox, &QComboBox::activated, this, [g, &net](int index) {
    net.ArtNetworkBoxIndex = index;
    g->ArtNICBoxChange();
  });
  connect(c_.ArtCustomIP, &QLineEdit::textEdited, this,
          [&net](const QString& text) { net.ArtCustomIP = text.toStdString(); });
  connect(c_.ArtCustomIP, &EditBox::focusEntered, this, [g] { g->ArtCustomIPEnter(); });
  connect(c_.ArtCustomIP, &EditBox::focusLeft, this, [g] { g->ArtNICBoxChange(); });
  connect(c_.ArtCustomSubnetmask, &QLineEdit::textEdited, this,
          [&net](const QString& text) { net.ArtCustomSubnetmask = text.toStdString(); });
  connect(c_.ArtCustomSubnetmask, &EditBox::focusEntered, this,
          [g] { g->ArtCustomSubnetmaskEnter(); });
  connect(c_.ArtCustomSubnetmask, &EditBox::focusLeft, this, [g] { g->ArtNICBoxChange(); });

  ports::PortManager& pm = g->ports();
  for (int p = 1; p <= ports::kPortCount; ++p) {
    DropDownBox* box = c_.IfBox[p - 1];
    connect(box, &DropDownBox::dropDownOpening, this, [g, p] { g->IfBoxDropDown(p); });
    connect(box, &QComboBox::activated, this, [g, &pm, p](int index) {
      pm.IfBox(p).selected = index;
      g->IfBoxChange(p);
    });
    connect(box, &DropDownBox::focusLeft, this, [g, &pm, p, box] {
      pm.IfBox(p).selected = box->currentIndex();
      g->IfBoxChange(p);
    });
    connect(c_.IfCBox[p - 1], &QComboBox::activated, this, [g, &pm, p](int index) {
      pm.IfCBox(p).selected = index;
      g->IfCBoxChange(p);
    });
  }

  connect(c_.SHDMXBt, &QPushButton::clicked, this, [g] { g->SHDMXBtClick(); });
  connect(c_.DMXOutBox, &QComboBox::activated, this, [g](int index) {
    g->viewer_form().DMXOutBoxIndex = index;
    g->DMXOutBoxChange();
  });
  connect(c_.OutViewImage, &PictureBox::mouseMoved, this,
          [g](int x, int y) { g->OutViewImageMouseMove(x, y); });
  connect(c_.Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_once_) return;
  shown_once_ = true;
  // FormShow: only veltrane has one. It runs before the event loop delivers
  // any packet, tick or notification.
  if (settings_ != nullptr) {
    if (auto message = settings_->LoadState(*gateway_)) {
      show_message(QString::fromStdString(*message), false);
    }
  }
  if (!socket_error_.isEmpty()) show_message(socket_error_, false);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // FormCloseQuery: stop a shown viewer, save, and never refuse the close.
  gateway_->FormCloseQuery();
  if (settings_ != nullptr) {
    if (auto message = settings_->SaveState(*gateway_)) {
      show_message(QString::fromStdString(*message) + "\nYour choices of this run are not kept.",
                   true);
    }
  }
  event->accept();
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
      "https://veltrane.example.org");
}

void TMainForm::Button1Click() {
  QMessageBox::about(this, QStringLiteral("About Veltrane"), AboutText());
}

void TMainForm::ShowStatus() {
  const StatusForm& s = gateway_->status();
  SetLabelText(c_.ArtProgIndicator, StatusText(s.ArtProgIndicator));
  SetLabelText(c_.UniverseAddressSettings, StatusText(s.UniverseAddressSettings));
  SetLabelText(c_.NameSettings, StatusText(s.NameSettings));
  c_.NameSettings->setToolTip(c_.NameSettings->text());  // a long name may pass the edge
  for (int i = 0; i < ports::kPortCount; ++i) {
    SetLabelText(c_.MeI[i], StatusText(s.MeI[i]));
    SetLabelText(c_.InD[i], StatusText(s.InD[i]));
  }
}

void TMainForm::ShowLamp() {
  const auto& lamp = gateway_->status().Lamp;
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

void TMainForm::ShowNetworkForm() {
  const artnet::NetworkForm& net = gateway_->network_form();
  SetItems(c_.ArtNICBox, net.ArtNICBoxItems, net.ArtNICBoxIndex);
  SetItems(c_.ArtNetworkBox, net.ArtNetworkBoxItems, net.ArtNetworkBoxIndex);
  SetEditText(c_.ArtCustomIP, net.ArtCustomIP);
  SetEditText(c_.ArtCustomSubnetmask, net.ArtCustomSubnetmask);
  SetLabelText(c_.NICSettings, StatusText(net.NICSettings));
  SetIndex(c_.ArtSubnetBox, net.ArtSubnetBox);
  for (int i = 0; i < ports::kPortCount; ++i) {
    SetIndex(c_.UniOutBox[i], net.UniOutBox[i]);
    SetIndex(c_.UniInBox[i], net.UniInBox[i]);
  }
}

void TMainForm::ShowPortBoxes(int port) {
  ports::PortManager& pm = gateway_->ports();
  const ports::ComboBox& interfaces = pm.IfBox(port);
  SetItems(c_.IfBox[port - 1], interfaces.items, interfaces.selected);
  c_.IfBox[port - 1]->setEnabled(interfaces.enabled);
  const ports::ComboBox& modes = pm.IfCBox(port);
  SetIndex(c_.IfCBox[port - 1], modes.selected);
  c_.IfCBox[port - 1]->setEnabled(modes.enabled);
}

void TMainForm::SetClientHeightForOuter(int outer_height) {
  // The given heights are outer heights with a frame of kDesignFrameHeight;
  // the client area keeps its designed height whatever frame the window
  // system draws, so nothing is cut.
  const int client = outer_height - kDesignFrameHeight;
  if (height() != client || minimumHeight() != client) setFixedSize(kClientWidth, client);
}

void TMainForm::ShowViewer(const DrawnColumns& drawn) {
  const ViewerForm& v = gateway_->viewer_form();
  c_.SHDMXBt->setText(QString::fromLatin1(v.SHDMXBtCaption.c_str()));
  SetIndex(c_.DMXOutBox, v.DMXOutBoxIndex);
  c_.DMXOutBox->setEnabled(v.DMXOutBoxEnabled);
  c_.OutViewCL->setText(QString::fromStdString(v.OutViewCL));
  c_.OutViewVL->setText(QString::fromStdString(v.OutViewVL));
  SetClientHeightForOuter(v.OuterHeight);
  c_.OutViewImage->ColumnsChanged(drawn.first, drawn.last);
  // The refresh runs while the button says "Hide DMX Output".
  if (gateway_->ViewerRunning() && !viewer_timer_.isActive()) viewer_timer_.start();
  if (!gateway_->ViewerRunning()) viewer_timer_.stop();
}

}  // namespace veltrane::gateway
