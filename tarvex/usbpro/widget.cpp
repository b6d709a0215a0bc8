// SPDX-License-Identifier: MIT
#include "tarvex/usbpro/widget.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvex::usbpro {

namespace {

using Clock = std::chrono::steady_clock;

// A widget writes each message in one go; a message still incomplete after
// this much silence is broken.
constexpr auto kSilenceResync = std::chrono::milliseconds(100);
// A port that takes none of the bytes waiting for it this long belongs to a
// hung widget: its DMX output is held, which the operator is told.
constexpr auto kStallReport = std::chrono::seconds(2);
// Dragging a timing bar sends a timing per position; the widget writes its
// parameters to non-volatile memory, so they are sent at most this often
// (the last value always goes out).
constexpr auto kParameterInterval = std::chrono::milliseconds(250);

// A widget answers an RDM request with label 5 or 12 within a few
// milliseconds; a widget that says nothing has its request count as
// unanswered after this.
constexpr auto kRdmReplyTimeout = std::chrono::milliseconds(100);
// How long a label 12 may trail a branch's label 5 (older firmware), or
// follow a broadcast.
constexpr auto kRdmTrailingTimeout = std::chrono::milliseconds(20);

constexpr std::uint8_t kSendAlways = 0;
constexpr std::uint8_t kSendChangesOnly = 1;
// Firmware variety (version MSB) 1 is the plain DMX firmware: the only one
// that reports changes of state; the others send every packet.
constexpr std::uint16_t kDmxFirmwareVariety = 1;

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendRequest(int fd, std::uint8_t label, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, kMaxMessage> buf{};
  const std::size_t n = EncodeMessage(label, payload, buf);
  return n > 0 && WriteAll(fd, buf.data(), n);
}

timespec ToTimespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

std::unique_ptr<Widget> Widget::Probe(const std::string& path, LineKind lines,
                                      std::chrono::milliseconds timeout, std::string* error,
                                      bool* busy) {
  const int fd = OpenSerialPort(path, error, busy);
  if (fd < 0) return nullptr;
  std::unique_ptr<Widget> w(new Widget(fd, path, lines));
  if (w->wake_fd_ < 0) {
    *error = path + ": cannot create an event descriptor";
    return nullptr;
  }
  IdentifyNode(path, &w->node_);

  bool have_serial = false;
  bool have_params = false;
  auto ask = [&] {
    return SendRequest(fd, kGetWidgetSerialNumber, {}) &&
           SendRequest(fd, kGetWidgetParameters, kGetParametersPayload);
  };
  if (!ask()) {
    *error = path + ": cannot write to it";
    return nullptr;
  }
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  bool asked_again = false;
  std::array<std::uint8_t, 1024> buf{};
  while (!(have_serial && have_params)) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // A widget that was busy (or still held bytes of an earlier user) gets
    // one more chance half-way.
    if (!asked_again && !have_serial && now >= start + timeout / 2) {
      asked_again = true;
      if (!ask()) break;
    }
    const bool may_ask_again = !asked_again && !have_serial;
    const auto wait = (may_ask_again ? std::min(deadline, start + timeout / 2) : deadline) - now;
    pollfd p{fd, POLLIN, 0};
    const timespec ts = ToTimespec(wait);
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    if ((p.revents & POLLIN) == 0) break;  // hung up
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    w->decoder_.Feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                     [&](const Message& m) {
                       if (m.label == kGetWidgetSerialNumber) {
                         if (auto s = ParseSerialReply(m.payload)) {
                           w->serial_ = MakeInterfaceSerial(*s);
                           have_serial = true;
                         }
                       } else if (m.label == kGetWidgetParameters) {
                         if (auto params = ParseWidgetParameters(m.payload)) {
                           w->parameters_ = *params;
                           have_params = true;
                         }
                       }
                     });
  }
  if (!have_serial) {
    *error = path + ": no widget answered (Get Widget Serial Number)";
    return nullptr;
  }
  // A widget that names itself but keeps its parameters to itself still
  // works; its version reads 0.
  w->tx_plan_ = DefaultTxPlan(w->parameters_);
  w->decoder_.Reset();
  return w;
}

Widget::Widget(int fd, std::string path, LineKind lines)
    : path_(std::move(path)),
      lines_(lines),
      fd_(fd),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      rdm_([this](RdmOutcome o) {
        if (listener_ != nullptr) listener_->WidgetRdmDone(*this, std::move(o));
      }) {}

bool Widget::StartRdm(RdmJob job) {
  if (!RdmCapable() || gone()) return false;
  rdm_.Push(std::move(job));
  Wake();
  return true;
}

Widget::~Widget() {
  Shutdown();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Widget::Shutdown() {
  std::lock_guard lock(shutdown_mu_);
  stop_.store(true, std::memory_order_release);
  Wake();
  if (worker_.joinable()) worker_.join();
  CloseSerialPort(fd_);
  fd_ = -1;
  gone_.store(true, std::memory_order_release);
}

void Widget::Start(Listener* listener) {
  listener_ = listener;
  worker_ = std::thread([this] { Run(); });
}

void Widget::Wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Widget::SetLinked(bool linked) {
  {
    std::lock_guard lock(mu_);
    linked_ = linked;
    mode_ = 0;
    pc_out_.fill(0);
    have_input_ = false;
  }
  Wake();
}

void Widget::SetMode(int mode) {
  if (mode < 0 || mode > 7) return;
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
    have_input_ = false;
  }
  Wake();
}

void Widget::SetOutput(const std::uint8_t* frame) {
  std::lock_guard lock(mu_);
  std::memcpy(pc_out_.data(), frame, kDmxChannels);
}

bool Widget::OutputIs(const std::uint8_t* frame) {
  std::lock_guard lock(mu_);
  return std::memcmp(pc_out_.data(), frame, kDmxChannels) == 0;
}

bool Widget::CurrentInput(std::uint8_t* frame) {
  std::lock_guard lock(mu_);
  if (!have_input_ || !linked_ || !PlanMode(mode_, lines_).deliver_input) return false;
  std::memcpy(frame, input_for_caller_.data(), kDmxChannels);
  return true;
}

void Widget::SetTxConfig(const TxConfigRequest& request) {
  {
    std::lock_guard lock(mu_);
    const TxPlan plan = PlanTxConfig(request, tx_plan_.start_code);
    const WidgetParameters& a = plan.widget;
    const WidgetParameters& b = tx_plan_.widget;
    if (a.break_time != b.break_time || a.mab_time != b.mab_time || a.rate != b.rate) {
      params_dirty_ = true;
    }
    tx_plan_ = plan;
  }
  Wake();
}

void Widget::StoreTxConfig() {
  {
    std::lock_guard lock(mu_);
    store_requested_ = true;
  }
  Wake();
}

Widget::Stats Widget::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

bool Widget::Queue(std::uint8_t label, std::span<const std::uint8_t> payload) {
  if (tx_head_ > 0) {
    std::memmove(tx_.data(), tx_.data() + tx_head_, tx_tail_ - tx_head_);
    tx_tail_ -= tx_head_;
    tx_head_ = 0;
  }
  const std::size_t n =
      EncodeMessage(label, payload, std::span<std::uint8_t>(tx_).subspan(tx_tail_));
  if (n == 0) return false;
  tx_tail_ += n;
  return true;
}

void Widget::PlanWrites(Clock::time_point now) {
  PlanDmx(now);
  PlanRdm(now);
}

void Widget::PlanRdm(Clock::time_point now) {
  if (rdm_waiting_ || tx_tail_ != tx_head_ || now < rdm_hold_until_) return;
  const RdmPort::Outgoing out = rdm_.Next(rdm_frame_);
  if (out.size == 0) return;
  const std::span<const std::uint8_t> frame(rdm_frame_.data(), out.size);
  if (!Queue(out.branch ? kSendRdmDiscovery : kSendRdmPacket, frame)) {
    RdmAnswered({});
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++stats_.rdm_requests;
  }
  // Any request but Send DMX turns the widget's line to input.
  receive_requested_ = false;
  rdm_waiting_ = true;
  rdm_branch_ = out.branch;
  // Nobody answers a broadcast, but the widget may still say so with a
  // label 12, which must not be taken for the next request's.
  rdm_deadline_ = now + (out.answered ? kRdmReplyTimeout : kRdmTrailingTimeout);
}

void Widget::RdmAnswered(const veltrane::rdm::LineReply& reply) {
  rdm_waiting_ = false;
  rdm_.Reply(reply);
}

void Widget::PlanDmx(Clock::time_point now) {
  ModePlan plan;
  TxPlan tx;
  bool send_params = false;
  {
    std::lock_guard lock(mu_);
    if (linked_) plan = PlanMode(mode_, lines_);
    tx = tx_plan_;
    send_params = store_requested_ || (params_dirty_ && now >= next_params_allowed_);
  }
  applied_plan_ = plan;

  if (send_params) {
    const auto payload = SetParametersPayload(tx.widget);
    if (Queue(kSetWidgetParameters, payload)) {
      std::lock_guard lock(mu_);
      store_requested_ = false;
      params_dirty_ = !(tx_plan_.widget.break_time == tx.widget.break_time &&
                        tx_plan_.widget.mab_time == tx.widget.mab_time &&
                        tx_plan_.widget.rate == tx.widget.rate);
      ++stats_.parameter_sets;
      next_params_allowed_ = now + kParameterInterval;
      // Any request but Send DMX turns the widget's line to input.
      receive_requested_ = false;
    }
  }

  const bool split = lines_ == LineKind::kSplit;
  if (plan.receive && !receive_requested_ && (split || plan.output == OutputSource::kNone)) {
    const bool changes_only = (parameters_.firmware >> 8) == kDmxFirmwareVariety;
    const std::uint8_t how = changes_only ? kSendChangesOnly : kSendAlways;
    if (Queue(kReceiveDmxOnChange, std::span<const std::uint8_t>(&how, 1))) {
      // The widget starts its change-of-state image from zeros.
      received_.ClearImage();
      receive_requested_ = true;
      transmitting_ = false;
    }
  }

  if (plan.output == OutputSource::kNone) {
    if (transmitting_) {
      // Any request but Send DMX stops the widget's periodic output.
      const std::uint8_t how = kSendAlways;
      if (Queue(kReceiveDmxOnChange, std::span<const std::uint8_t>(&how, 1))) {
        received_.ClearImage();
        transmitting_ = false;
        receive_requested_ = false;
      }
    }
    return;
  }

  if (!transmitting_) next_frame_ = now;
  // Not due, the port lags, or an RDM request waits for its answer (the
  // frame follows it).
  if (now < next_frame_ || tx_tail_ != tx_head_ || rdm_waiting_) return;

  const auto& input = received_.levels();
  {
    std::lock_guard lock(mu_);
    switch (plan.output) {
      case OutputSource::kPc:
        out_slots_ = pc_out_;
        break;
      case OutputSource::kInput:
        out_slots_ = input;
        break;
      case OutputSource::kMergeHtp:
        for (std::size_t i = 0; i < kDmxChannels; ++i) {
          out_slots_[i] = std::max(pc_out_[i], input[i]);
        }
        break;
      case OutputSource::kNone:
        break;
    }
  }
  std::array<std::uint8_t, kDmxChannels + 1> payload{};
  const std::size_t n = BuildOutputDmxPayload(
      tx.start_code, std::span<const std::uint8_t>(out_slots_.data(), tx.channels), payload);
  if (n == 0 || !Queue(kOutputOnlySendDmx, std::span<const std::uint8_t>(payload.data(), n))) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    ++stats_.frames_sent;
  }
  transmitting_ = true;
  if (!split) receive_requested_ = false;
  // The caller's frame is taken again before the next one is due.
  if (plan.output != OutputSource::kInput && listener_ != nullptr) {
    listener_->WidgetNeedsDispatch(*this);
  }
  const auto period = std::chrono::microseconds(tx.frame_period_us);
  next_frame_ += period;
  if (next_frame_ <= now) next_frame_ = now + period;  // fell behind: no burst to catch up
}

void Widget::HandleMessage(const Message& message) {
  namespace rdm = veltrane::rdm;
  if (message.label == kRdmTimeout) {
    if (rdm_waiting_) {
      RdmAnswered({});
    } else {
      rdm_hold_until_ = {};  // the trailing label 12 of a branch
    }
    return;
  }
  const auto& p = message.payload;
  // With RDM firmware label 5 carries DMX input and RDM answers alike; what
  // follows the status byte tells them apart (DMX starts with its start
  // code, never 0xCC; a branch is answered by bytes only while one waits).
  if (message.label == kReceivedDmxPacket && rdm_waiting_ &&
      (rdm_branch_ || (p.size() >= 2 && p[1] == rdm::kStartCode))) {
    const auto bytes = p.empty() ? p : p.subspan(1);
    rdm::LineReply reply;
    if (rdm_branch_) {
      reply = rdm::LineReply::Of(rdm::LineReply::Kind::kDub, bytes);
      rdm_hold_until_ = Clock::now() + kRdmTrailingTimeout;
    } else if (p[0] != 0) {
      reply.kind = rdm::LineReply::Kind::kCollision;  // the widget saw a damaged frame
    } else {
      reply = rdm::LineReply::Of(rdm::LineReply::Kind::kFrame, bytes);
    }
    RdmAnswered(reply);
    return;
  }
  ReceivedDmx::Result result = ReceivedDmx::Result::kIgnored;
  if (message.label == kReceivedDmxPacket) {
    result = received_.ApplyPacket(message.payload);
  } else if (message.label == kReceivedDmxChangeOfState) {
    result = received_.ApplyChangeOfState(message.payload);
  }
  {
    std::lock_guard lock(mu_);
    ++stats_.messages_received;
  }
  if (result != ReceivedDmx::Result::kChanged && result != ReceivedDmx::Result::kUnchanged) return;
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    // The plan is looked up again: the mode may have changed since the
    // worker last planned, and input must never reach a mode without PC In.
    if (!linked_ || !PlanMode(mode_, lines_).deliver_input) return;
    // The first report under a link or mode counts even when the line did
    // not change since the widget last reported it.
    notify = !have_input_ || result == ReceivedDmx::Result::kChanged;
    input_for_caller_ = received_.levels();
    have_input_ = true;
  }
  if (notify && listener_ != nullptr) listener_->WidgetNeedsDispatch(*this);
}

bool Widget::ReadPort() {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) {
      last_byte_ = Clock::now();
      decoder_.Feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                    [this](const Message& m) { HandleMessage(m); });
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: drained for now; 0: end of file; EIO: the device went away
    return n < 0 && errno == EAGAIN;
  }
}

bool Widget::FlushPort() {
  while (tx_head_ < tx_tail_) {
    const ssize_t n = ::write(fd_, tx_.data() + tx_head_, tx_tail_ - tx_head_);
    if (n > 0) {
      tx_head_ += static_cast<std::size_t>(n);
      last_write_ = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  tx_head_ = tx_tail_ = 0;
  return true;
}

void Widget::Run() {
  const auto start = Clock::now();
  next_frame_ = start;
  last_byte_ = start;
  bool hung_up = false;
  while (!stop_.load(std::memory_order_acquire)) {
    auto now = Clock::now();
    PlanWrites(now);
    if (!FlushPort()) {
      hung_up = true;
      break;
    }

    auto deadline = Clock::time_point::max();
    const bool port_lags = tx_head_ < tx_tail_;
    if (port_lags && !lagging_) lag_since_ = now;
    lagging_ = port_lags;
    // Waiting since the lag began or the port last took a byte, whichever
    // is later.
    const auto waiting_since = std::max(lag_since_, last_write_);
    if (port_lags && !stalled_ && now - waiting_since >= kStallReport) {
      stalled_ = true;
      if (listener_ != nullptr) listener_->WidgetStalled(*this, true);
    } else if (!port_lags && stalled_) {
      stalled_ = false;
      if (listener_ != nullptr) listener_->WidgetStalled(*this, false);
    }
    // While the port lags, only its readiness to take more bytes matters.
    if (!port_lags && applied_plan_.output != OutputSource::kNone) {
      deadline = std::min(deadline, next_frame_);
    }
    if (!port_lags) {
      std::lock_guard lock(mu_);
      if (params_dirty_) deadline = std::min(deadline, next_params_allowed_);
    }
    if (decoder_.pending() > 0) deadline = std::min(deadline, last_byte_ + kSilenceResync);
    if (rdm_waiting_) {
      deadline = std::min(deadline, rdm_deadline_);
    } else if (rdm_.Busy() && !port_lags) {
      deadline = std::min(deadline, std::max(now, rdm_hold_until_));
    }
    if (port_lags && !stalled_) deadline = std::min(deadline, waiting_since + kStallReport);

    pollfd fds[2] = {
        {fd_, static_cast<short>(POLLIN | (port_lags ? POLLOUT : 0)), 0},
        {wake_fd_, POLLIN, 0},
    };
    timespec ts{};
    const timespec* timeout = nullptr;
    if (deadline != Clock::time_point::max()) {
      ts = ToTimespec(deadline - now);
      timeout = &ts;
    }
    const int r = ::ppoll(fds, 2, timeout, nullptr);
    if (r < 0 && errno != EINTR) {
      hung_up = true;
      break;
    }
    if (r > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // Read first: bytes sent just before a hang-up still count.
      if (!ReadPort() || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        hung_up = true;
        break;
      }
    }
    now = Clock::now();
    if (rdm_waiting_ && now >= rdm_deadline_) RdmAnswered({});
    if (decoder_.pending() > 0 && now - last_byte_ >= kSilenceResync) {
      decoder_.ResyncAfterSilence([this](const Message& m) { HandleMessage(m); });
    }
  }
  if (hung_up) {
    CloseSerialPort(fd_);
    fd_ = -1;
    // Before the widget shows as gone: whoever waits for that finds its RDM
    // jobs ended and the listener told at once.
    rdm_.Abandon();
    gone_.store(true, std::memory_order_release);
    if (listener_ != nullptr) listener_->WidgetGone(*this);
  }
}

}  // namespace tarvex::usbpro
