// The gateway window, TMainForm: a thin Qt view over the toolkit-free
// Gateway. It builds the controls, turns the user's actions into the form
// state and the handler of the same name, shows what the handlers changed
// with signals blocked (so that selecting from the program never runs a
// handler), and runs the event sources on the window's thread: the UDP
// socket, the one-second timer, the viewer's 10 ms refresh and the driver
// library's notifications.
//
// veltrane and veltrane-basic share this class; only veltrane passes a
// Settings object, which gives the window its first-showing handler and the
// save on a close request.
#pragma once

#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "artnet/adapters.h"
#include "artnet/udp_socket.h"
#include "gateway/gateway.h"
#include "gateway/window_layout.h"

namespace veltrane::gateway {

class TMainForm : public QWidget, private GatewayView {
  Q_OBJECT
 public:
  // The collaborators are owned by the caller and outlive the window;
  // `settings` is null for veltrane-basic.
  TMainForm(ports::DriverLibrary& library, artnet::AdapterLister& adapters, Settings* settings,
            QWidget* parent = nullptr);
  ~TMainForm() override;

  Gateway& gateway() { return *gateway_; }
  const WindowControls& controls() const { return c_; }
  // Empty when port 6454 was bound; else what the user was told.
  const QString& socket_error() const { return socket_error_; }
  bool viewer_refresh_active() const { return viewer_timer_.isActive(); }

  // How messages reach the user; a test may replace it. `modal` messages are
  // acknowledged before the program goes on (a failed save on closing).
  std::function<void(const QString& text, bool modal)> show_message;

  // The About message (Button1).
  static QString AboutText();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // GatewayView.
  void ShowStatus() override;
  void ShowLamp() override;
  void ShowNetworkForm() override;
  void ShowPortBoxes(int port) override;
  void ShowViewer(const DrawnColumns& drawn) override;

  void ConnectControls();
  void ShowMessage(const QString& text, bool modal);
  void Button1Click();
  void SetClientHeightForOuter(int outer_height);

  ports::DriverLibrary& library_;
  artnet::UdpSocket socket_;
  std::unique_ptr<Gateway> gateway_;
  Settings* settings_;
  WindowControls c_{};
  QString socket_error_;
  QSocketNotifier* socket_notifier_ = nullptr;
  QSocketNotifier* library_notifier_ = nullptr;
  QTimer timer1_;        // the one-second tick
  QTimer viewer_timer_;  // the viewer's refresh while it is shown
  bool shown_once_ = false;
};

}  // namespace veltrane::gateway
