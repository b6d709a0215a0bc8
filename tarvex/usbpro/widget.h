// SPDX-License-Identifier: MIT
// One connected "DMX USB Pro" widget: its open serial port and the worker
// thread that talks to it.
//
// Threads: the worker thread alone reads and writes the port. The calling
// side (the library's dispatching thread) hands over the caller's output
// frame, takes the received input and changes mode, link and timing through
// the methods below; each only copies under a short lock and wakes the
// worker, so none of them ever waits for the widget. The listener is called
// on the worker thread.
//
// RDM (firmware 2.4 and later): jobs queued by StartRdm are carried by the
// worker one request at a time between DMX frames, which keep their period
// (no DMX frame goes out while a request waits for its answer, which is at
// most kRdmReplyTimeout).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tarvex/src/rdm_port.h"
#include "tarvex/usbpro/mapping.h"
#include "tarvex/usbpro/protocol.h"
#include "tarvex/usbpro/serial_port.h"

namespace tarvex::usbpro {

class Widget {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // Time for the calling side to hand over the output frame again (once
    // per frame period while the widget transmits it), or new input is ready
    // for CurrentInput. Worker thread; must not block.
    virtual void WidgetNeedsDispatch(Widget& widget) = 0;
    // The port hung up (unplugged, or the emulator ended): the worker has
    // stopped and the port is closed. Worker thread; must not destroy the
    // widget.
    virtual void WidgetGone(Widget& widget) = 0;
    // The port has taken none of the bytes waiting for it for a while (the
    // widget hangs: its output is held), or takes them again. Worker thread.
    virtual void WidgetStalled(Widget& /*widget*/, bool /*stalled*/) {}
    // An RDM job ended. Worker thread.
    virtual void WidgetRdmDone(Widget& /*widget*/, RdmOutcome&& /*outcome*/) {}
  };

  // Opens `path` and asks for the widget's serial number and parameters.
  // Returns nullptr, with the reason in `error`, when the port cannot be
  // opened or nothing answers within `timeout`; `busy` (when given) tells
  // whether another program holds the port. Blocks up to `timeout`.
  static std::unique_ptr<Widget> Probe(const std::string& path, LineKind lines,
                                       std::chrono::milliseconds timeout, std::string* error,
                                       bool* busy = nullptr);

  ~Widget();  // Shutdown()
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // Starts the worker; `listener` must outlive the widget.
  void Start(Listener* listener);
  // Stops the worker and closes the port; the widget counts as gone. Never
  // from the listener's callbacks.
  void Shutdown();

  const InterfaceSerialText& serial() const { return serial_; }
  const std::string& path() const { return path_; }
  const NodeIdentity& node() const { return node_; }
  LineKind lines() const { return lines_; }
  std::uint16_t version() const { return DeviceVersion(parameters_); }
  bool gone() const { return gone_.load(std::memory_order_acquire); }

  // A link starts: Standby (mode 0) with an empty PC output. While no link
  // is open the widget stands by: it does not transmit and its input is not
  // delivered.
  void SetLinked(bool linked);
  // Modes 0..7; other values are ignored.
  void SetMode(int mode);
  // The caller's output frame (512 channels), copied.
  void SetOutput(const std::uint8_t* frame);
  // Whether the output frame last set holds `frame` (512 channels).
  bool OutputIs(const std::uint8_t* frame);
  // Copies the input the widget currently delivers into `frame` (512
  // channels); false, with `frame` untouched, when the mode delivers no
  // input or nothing arrived since the link or mode began.
  bool CurrentInput(std::uint8_t* frame);
  void SetTxConfig(const TxConfigRequest& request);
  // Sends the current timing to the widget once more; the widget keeps what
  // it receives across power loss.
  void StoreTxConfig();
  bool RdmCapable() const { return CarriesRdm(parameters_); }
  // Queues an RDM job; false (not taken) without RDM firmware or once gone.
  bool StartRdm(RdmJob job);

  struct Stats {
    std::uint64_t frames_sent = 0;
    std::uint64_t parameter_sets = 0;
    std::uint64_t messages_received = 0;
    std::uint64_t rdm_requests = 0;  // labels 7 and 11 sent
  };
  Stats stats() const;

 private:
  Widget(int fd, std::string path, LineKind lines);
  void Run();
  bool ReadPort();   // false when the port hung up
  bool FlushPort();  // false when the port hung up
  void HandleMessage(const Message& message);
  void PlanWrites(std::chrono::steady_clock::time_point now);
  void PlanDmx(std::chrono::steady_clock::time_point now);
  void PlanRdm(std::chrono::steady_clock::time_point now);
  // The answer to the waiting RDM request (label 5 or 12, or none in time).
  void RdmAnswered(const veltrane::rdm::LineReply& reply);
  bool Queue(std::uint8_t label, std::span<const std::uint8_t> payload);
  void Wake();

  const std::string path_;
  const LineKind lines_;
  int fd_ = -1;
  int wake_fd_ = -1;
  NodeIdentity node_;
  InterfaceSerialText serial_{};
  WidgetParameters parameters_;

  // Shared with the calling side, under mu_.
  mutable std::mutex mu_;
  bool linked_ = false;
  int mode_ = 0;
  std::array<std::uint8_t, kDmxChannels> pc_out_{};
  std::array<std::uint8_t, kDmxChannels> input_for_caller_{};
  bool have_input_ = false;  // input_for_caller_ arrived under the current link and mode
  TxPlan tx_plan_;
  bool params_dirty_ = false;  // tx_plan_.widget differs from what the widget was sent
  bool store_requested_ = false;
  Stats stats_;

  std::mutex shutdown_mu_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  Listener* listener_ = nullptr;
  std::thread worker_;

  // Worker thread only.
  MessageDecoder decoder_;
  ReceivedDmx received_;
  ModePlan applied_plan_;
  bool transmitting_ = false;       // the widget was last told to transmit
  bool receive_requested_ = false;  // label 8 sent since the last transmit
  std::chrono::steady_clock::time_point next_frame_{};
  std::chrono::steady_clock::time_point next_params_allowed_{};
  std::chrono::steady_clock::time_point last_byte_{};
  std::chrono::steady_clock::time_point last_write_{};  // the port last took bytes
  std::chrono::steady_clock::time_point lag_since_{};   // bytes began to wait
  bool lagging_ = false;
  bool stalled_ = false;  // reported as stalled
  std::array<std::uint8_t, 2 * kMaxMessage> tx_{};
  std::size_t tx_head_ = 0;
  std::size_t tx_tail_ = 0;
  std::array<std::uint8_t, kDmxChannels> out_slots_{};
  RdmPort rdm_;
  veltrane::rdm::FrameBuffer rdm_frame_{};
  bool rdm_waiting_ = false;  // a request is out, its answer not yet in
  bool rdm_branch_ = false;   // ... and it is a DISC_UNIQUE_BRANCH
  std::chrono::steady_clock::time_point rdm_deadline_{};
  // After a branch answered with label 5, older firmware still sends a
  // label 12: it belongs to that branch, so the next request waits for it
  // (or for this time) lest it take the label 12 for its own.
  std::chrono::steady_clock::time_point rdm_hold_until_{};
};

}  // namespace tarvex::usbpro
