// SPDX-License-Identifier: MIT
// The gateway window, TMainForm: a view of the runtime (runtime/runtime.h)
// the program entry gives it, which the window runs on a thread of its own
// from its construction to its end. The window builds the controls; a
// user's change goes into the window's form (window_form.h), whose handler of
// the same name makes the model's commands of it, run on the runtime thread
// in the order the user made them; what changed comes back as a snapshot,
// which the form turns into texts and positions and the window shows with
// signals blocked (so that selecting from the program never runs a handler).
// The DMX viewer is the window's own: it draws every 10 ms, while shown, from
// a copy of the chosen frame taken on the runtime side.
//
// veltrane and veltrane-basic share this class; only veltrane's runtime has
// a Settings object, which the runtime loads before its first event and
// saves on each close request. Tests give a runtime of their own (a test
// sender instead of the socket, a fake library).
#pragma once

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "gateway/viewer.h"
#include "gateway/window_form.h"
#include "gateway/window_layout.h"
#include "runtime/runtime.h"

namespace veltrane::gateway {

class TMainForm : public QWidget, private runtime::SnapshotSink {
  Q_OBJECT
 public:
  // `runtime` is the caller's, not yet started, and outlives the window:
  // the window runs it (Runtime::Run()) on a thread of its own, shows the
  // started node before it returns, and stops it and joins the thread when
  // it ends. The thread starts from the constructing one, in its network
  // namespace (the adapters the start-up lists are that namespace's).
  explicit TMainForm(runtime::Runtime& runtime, QWidget* parent = nullptr);
  ~TMainForm() override;

  // The runtime, for commands; its state is read on its thread only
  // (runtime().Call()).
  runtime::Runtime& runtime() { return runtime_; }
  const WindowControls& controls() const { return c_; }
  const ViewerForm& viewer_form() const { return viewer_.form(); }
  // The mapping between the controls and the model, as last shown.
  const WindowForm& form() const { return form_; }
  // Empty when port 6454 was bound; else what the user was told.
  const QString& socket_error() const { return socket_error_; }
  bool viewer_refresh_active() const { return viewer_refresh_active_; }
  // The refresh waits for the runtime's word that the frame changed.
  bool viewer_parked() const { return viewer_parked_; }
  // Waits until the runtime ran every command sent so far, then shows what
  // it published: what the window would show a moment later anyway.
  void Sync();
  // One pass of the viewer's refresh (the 10 ms timer's).
  void ViewerRefresh();
  // Snapshots the window applied since it was made.
  std::uint64_t snapshots_applied() const { return snapshots_applied_; }

  // How messages reach the user; a test may replace it. `modal` messages are
  // acknowledged before the program goes on (a failed save on closing).
  std::function<void(const QString& text, bool modal)> show_message;

  // The About message (Button1).
  static QString AboutText();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // SnapshotSink: on the runtime thread; queues ApplySnapshot here.
  void SnapshotReady() override;
  void ViewerFrameChanged() override;
  void ApplySnapshot();
  void ShowStatus(const StatusForm& s, const runtime::Health& health);
  void ShowLamp(const std::optional<artnet::LampColour>& lamp);
  void ShowNetworkForm(const NetworkForm& net);
  void ShowPortBoxes(int port);
  void ShowViewer(const DrawnColumns& drawn);
  void SetViewerRefresh(bool on);
  void ArmViewerTimer(bool on);
  // The chosen frame as the runtime last copied it, into the viewer's own
  // frames.
  void TakeViewerFrame();

  void ConnectControls();
  // Runs a user's change on the runtime thread, after those before it, and
  // shows what it changed.
  void Send(const runtime::Runtime::Command& command);
  void Send(WindowForm::Commands commands);
  void SetViewerSource();
  void ShowMessages(std::vector<std::string> messages);
  void ShowMessage(const QString& text, bool modal);
  void Button1Click();
  void SetClientHeightForOuter(int outer_height);

  runtime::Runtime& runtime_;
  std::thread runtime_thread_;
  int wake_fd_ = -1;  // the runtime's wake-up: a snapshot waits
  // The viewer's own copy of the frames: only the chosen one is filled.
  dmx::PortFrames viewer_frames_;
  Viewer viewer_{viewer_frames_};
  WindowControls c_{};
  WindowForm form_;
  QString socket_error_;
  int viewer_timer_fd_ = -1;  // the viewer's refresh while it is shown
  bool viewer_refresh_active_ = false;
  int viewer_wake_fd_ = -1;  // the runtime's wake-up: a parked viewer's frame changed
  bool viewer_parked_ = false;
  bool shown_once_ = false;
  std::vector<std::string> held_messages_;  // until the window first shows
  std::uint64_t snapshots_applied_ = 0;
};

}  // namespace veltrane::gateway
