// SPDX-License-Identifier: MIT
#include "tarvex/src/registry.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tarvex/src/serial.h"

namespace tarvex {

Registry::Registry() {
  event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  notify_fd_ = epoll_create1(EPOLL_CLOEXEC);
  bool ok = event_fd_ >= 0 && timer_fd_ >= 0 && notify_fd_ >= 0;
  for (const int fd : {event_fd_, timer_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ok = ok && epoll_ctl(notify_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "tarvex: cannot create the notification descriptor: %s\n",
                 std::strerror(errno));
    for (int* fd : {&event_fd_, &timer_fd_, &notify_fd_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
}

Registry::~Registry() {
  for (const int fd : {notify_fd_, timer_fd_, event_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void Registry::SetIdlePoll(std::chrono::milliseconds period) {
  if (timer_fd_ < 0) return;
  itimerspec every{};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
  every.it_interval.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  every.it_interval.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  every.it_value = every.it_interval;
  // Armed: the flag first, so that a dispatch reads every expiry; disarmed:
  // the timer first (which also forgets expiries not yet read).
  if (ns > 0) timer_armed_ = true;
  timerfd_settime(timer_fd_, 0, &every, nullptr);
  if (ns <= 0) timer_armed_ = false;
}

Registry::Entry* Registry::Find(const Serial& serial) {
  for (auto& e : entries_) {
    if (e.device->serial() == serial) return &e;
  }
  return nullptr;
}

bool Registry::RemovalUnannounced(const Serial& serial) const {
  return std::find(unannounced_removals_.begin(), unannounced_removals_.end(), serial) !=
         unannounced_removals_.end();
}

bool Registry::Plugged(std::shared_ptr<Device> device) {
  if (!device || !ParseSerial(SerialText(device->serial()))) return false;
  {
    std::lock_guard lock(mu_);
    const Serial& serial = device->serial();
    const bool waiting = std::any_of(held_back_.begin(), held_back_.end(),
                                     [&](const auto& d) { return d->serial() == serial; });
    if (Find(serial) != nullptr || waiting || entries_.size() + held_back_.size() >= kListSlots) {
      return false;
    }
    if (RemovalUnannounced(serial)) {
      held_back_.push_back(std::move(device));
      return true;  // it is connected after the removal's notification
    }
    entries_.push_back(Entry{std::move(device)});
    interface_changed_ = true;
  }
  RequestDispatch();
  return true;
}

void Registry::Unplugged(const Serial& serial) {
  {
    std::lock_guard lock(mu_);
    // Back and gone again before anyone saw it back: the removal that is
    // still to be announced covers this one too.
    if (std::erase_if(held_back_, [&](const auto& d) { return d->serial() == serial; }) > 0) {
      return;
    }
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.device->serial() == serial; });
    if (it == entries_.end()) return;
    if (it->linked) it->device->Close();
    {
      // Its RDM jobs end now; whatever the device still reports for them
      // finds no waiter and is dropped.
      std::lock_guard rdm_lock(rdm_mu_);
      for (const RdmWaiter& w : rdm_waiting_) {
        if (w.serial == serial)
          rdm_done_.push_back(RdmOutcome{w.ticket, RdmOutcome::Status::kGone, {}, {}});
      }
    }
    entries_.erase(it);
    interface_changed_ = true;
    // Only a listening program needs to see it gone before it comes back.
    if (interface_proc_ != nullptr && !RemovalUnannounced(serial)) {
      unannounced_removals_.push_back(serial);
    }
  }
  RequestDispatch();
}

void Registry::RequestDispatch() {
  if (event_fd_ < 0 || signalled_.exchange(true)) return;
  const std::uint64_t one = 1;
  // Only EAGAIN can fail here (the counter is full), and then it is readable.
  [[maybe_unused]] ssize_t n = write(event_fd_, &one, sizeof one);
}

void Registry::FramePassed(bool input_changed) {
  const bool handed_over = handed_over_unasked_.exchange(false);
  if (input_changed || !handed_over) RequestDispatch();
}

void Registry::RdmDone(RdmOutcome outcome) {
  {
    std::lock_guard lock(rdm_mu_);
    rdm_done_.push_back(std::move(outcome));
  }
  RequestDispatch();
}

std::int32_t Registry::RdmCapable(const Serial& serial) {
  std::lock_guard lock(mu_);
  Entry* e = Find(serial);
  if (e == nullptr) return kUnknownDevice;
  return e->device->RdmCapable() ? 1 : 0;
}

std::int32_t Registry::RdmStart(const Serial& serial, RdmJob job, TarvexRdmProc proc,
                                void* context) {
  if (proc == nullptr) return kBadArgument;
  std::lock_guard lock(mu_);
  Entry* e = Find(serial);
  if (e == nullptr) return kUnknownDevice;
  if (!e->device->RdmCapable()) return kNoRdm;
  std::uint32_t ticket = 0;
  {
    std::lock_guard rdm_lock(rdm_mu_);
    ticket = next_ticket_++;
    if (next_ticket_ > 0x7FFFFFFF) next_ticket_ = 1;
    rdm_waiting_.push_back(RdmWaiter{ticket, serial, proc, context});
  }
  job.ticket = ticket;
  if (!e->device->StartRdm(std::move(job))) {
    std::lock_guard rdm_lock(rdm_mu_);
    std::erase_if(rdm_waiting_, [&](const RdmWaiter& w) { return w.ticket == ticket; });
    return kNoRdm;
  }
  return static_cast<std::int32_t>(ticket);
}

void Registry::DeliverRdm() {
  std::vector<RdmOutcome> done;
  {
    std::lock_guard lock(rdm_mu_);
    if (rdm_done_.empty()) return;
    done.swap(rdm_done_);
  }
  for (const RdmOutcome& o : done) {
    RdmWaiter waiter{};
    {
      std::lock_guard lock(rdm_mu_);
      const auto it = std::find_if(rdm_waiting_.begin(), rdm_waiting_.end(),
                                   [&](const RdmWaiter& w) { return w.ticket == o.ticket; });
      if (it == rdm_waiting_.end()) continue;  // reported already (its device went)
      waiter = *it;
      rdm_waiting_.erase(it);
    }
    // Discovery reports its table as six bytes per UID; a request its
    // response frame.
    std::vector<std::uint8_t> data = o.bytes;
    for (const auto& uid : o.uids) {
      const auto b = veltrane::rdm::ToBytes(uid);
      data.insert(data.end(), b.begin(), b.end());
    }
    waiter.proc(waiter.context, o.ticket, static_cast<std::int32_t>(o.status),
                data.empty() ? nullptr : data.data(), static_cast<std::int32_t>(data.size()));
  }
}

void Registry::GetConnected(unsigned char* list) {
  std::lock_guard lock(mu_);
  std::size_t slot = 0;
  for (const auto& e : entries_) {
    std::memcpy(list + kSerialLen * slot++, e.device->serial().data(), kSerialLen);
  }
  for (; slot < kListSlots; ++slot) {
    std::memcpy(list + kSerialLen * slot, kNoSerialText.data(), kSerialLen);
  }
}

void Registry::GetOpened(unsigned char* list) {
  std::lock_guard lock(mu_);
  std::size_t slot = 0;
  for (const auto& e : entries_) {
    if (e.linked) std::memcpy(list + kSerialLen * slot++, e.device->serial().data(), kSerialLen);
  }
  for (; slot < kListSlots; ++slot) {
    std::memcpy(list + kSerialLen * slot, kNoSerialText.data(), kSerialLen);
  }
}

Result Registry::OpenLink(const Serial& serial, const std::uint8_t* out, std::uint8_t* in) {
  if (out == nullptr || in == nullptr) return kBadArgument;
  std::shared_ptr<Device> device;
  {
    std::lock_guard lock(mu_);
    Entry* e = Find(serial);
    if (e == nullptr) return kUnknownDevice;
    // Refused rather than re-pointed: the frames of the first link may belong
    // to another port that still relies on them, and the device's mode must
    // not fall back to Standby behind that port's back.
    if (e->linked) return kAlreadyLinked;
    if (!e->device->Open()) return kDeviceFailed;
    e->linked = true;
    e->in = in;
    e->input_seen = false;
    device = e->device;
  }
  DropOutput(serial);  // a link that a removal ended and no dispatch has seen yet
  outputs_.push_back(Output{std::move(device), out});
  RequestDispatch();  // the device should send the frame's contents at once
  return kDone;
}

Result Registry::CloseLink(const Serial& serial) {
  DropOutput(serial);
  std::lock_guard lock(mu_);
  Entry* e = Find(serial);
  if (e == nullptr) return kUnknownDevice;
  if (!e->linked) return kNotLinked;
  e->device->Close();
  e->linked = false;
  e->in = nullptr;
  return kDone;
}

Result Registry::CloseAllLinks() {
  outputs_.clear();
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    if (!e.linked) continue;
    e.device->Close();
    e.linked = false;
    e.in = nullptr;
  }
  return kDone;
}

void Registry::DropOutput(const Serial& serial) {
  std::erase_if(outputs_, [&](const Output& o) { return o.device->serial() == serial; });
}

void Registry::HandOverOutput() {
  for (Output& o : outputs_) {
    const FrameView frame(o.frame, kFrameLen);
    if (!o.fresh && o.device->PcOutputIs(frame)) continue;
    o.fresh = false;
    o.device->PutPcOutput(frame);
  }
}

Result Registry::SetMode(const Serial& serial, std::int32_t mode) {
  if (mode < 0 || mode >= kModeCount) return kBadArgument;
  std::lock_guard lock(mu_);
  Entry* e = Find(serial);
  if (e == nullptr) return kUnknownDevice;
  if (!e->linked) return kNotLinked;
  if (!e->device->SetMode(mode)) return kDeviceFailed;
  // Input reported under the old mode must not be taken for the new mode's.
  e->input_seen = false;
  return kDone;
}

Result Registry::SetAdvTxConfig(const Serial& serial, const AdvTxConfig& config) {
  std::lock_guard lock(mu_);
  Entry* e = Find(serial);
  if (e == nullptr) return kUnknownDevice;
  return e->device->SetAdvTxConfig(config) ? kDone : kDeviceFailed;
}

Result Registry::StoreAdvTxConfig(const Serial& serial) {
  std::lock_guard lock(mu_);
  Entry* e = Find(serial);
  if (e == nullptr) return kUnknownDevice;
  return e->device->StoreAdvTxConfig() ? kDone : kDeviceFailed;
}

std::uint16_t Registry::Version(const Serial& serial) {
  std::lock_guard lock(mu_);
  Entry* e = Find(serial);
  return e == nullptr ? 0 : e->device->Version();
}

void Registry::RegisterInterfaceChange(TarvexNotifyProc proc) {
  std::lock_guard lock(mu_);
  interface_proc_ = proc;
}

void Registry::RegisterInputChange(TarvexNotifyProc proc) {
  std::lock_guard lock(mu_);
  input_proc_ = proc;
}

void Registry::RegisterInputChangeBlock(TarvexBlockNotifyProc proc) {
  std::lock_guard lock(mu_);
  block_proc_ = proc;
}

void Registry::UnregisterInterfaceChange() {
  std::lock_guard lock(mu_);
  interface_proc_ = nullptr;
  // Nobody is left to be told of a removal: what waited for that comes back.
  unannounced_removals_.clear();
  for (auto& device : held_back_) entries_.push_back(Entry{std::move(device)});
  if (!held_back_.empty()) interface_changed_ = true;
  held_back_.clear();
}

void Registry::UnregisterInputChange() {
  std::lock_guard lock(mu_);
  input_proc_ = nullptr;
  block_proc_ = nullptr;
}

void Registry::DropPending() {
  std::uint64_t count;
  while (event_fd_ >= 0 && read(event_fd_, &count, sizeof count) > 0) {
  }
  if (timer_fd_ >= 0) [[maybe_unused]]
    ssize_t n = read(timer_fd_, &count, sizeof count);
  signalled_ = false;
  std::lock_guard lock(mu_);
  interface_changed_ = false;
  unannounced_removals_.clear();
  for (auto& device : held_back_) entries_.push_back(Entry{std::move(device)});
  held_back_.clear();
}

std::vector<DeviceSummary> Registry::Devices() {
  std::lock_guard lock(mu_);
  std::vector<DeviceSummary> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({e.device->serial(), e.linked});
  return out;
}

namespace {

// The lowest 64-channel block in which a and b differ, or -1.
int FirstChangedBlock(const std::uint8_t* a, const std::uint8_t* b) {
  for (std::size_t block = 0; block < kFrameLen / kBlockLen; ++block) {
    if (std::memcmp(a + block * kBlockLen, b + block * kBlockLen, kBlockLen) != 0) {
      return static_cast<int>(block);
    }
  }
  return -1;
}

}  // namespace

void Registry::ReleaseHeldBack(const std::vector<Serial>& announced) {
  bool released = false;
  {
    std::lock_guard lock(mu_);
    std::erase_if(unannounced_removals_, [&](const Serial& s) {
      return std::find(announced.begin(), announced.end(), s) != announced.end();
    });
    for (auto it = held_back_.begin(); it != held_back_.end();) {
      if (RemovalUnannounced((*it)->serial())) {
        ++it;
        continue;
      }
      entries_.push_back(Entry{std::move(*it)});
      it = held_back_.erase(it);
      released = true;
    }
    if (released) interface_changed_ = true;
  }
  if (released) RequestDispatch();  // its arrival is the next notification
}

void Registry::Dispatch() {
  if (dispatching_.exchange(true)) return;
  HandOverOutput();
  // Nothing asked for a dispatch: the program only handed over its output.
  // (A request that lands from now on leaves the descriptor readable, and the
  // program calls again.)
  if (!signalled_.load() && !timer_armed_.load()) {
    // Written only when it changes: the clock's thread reads it once a frame.
    if (!handed_over_unasked_.load(std::memory_order_relaxed)) handed_over_unasked_ = true;
    dispatching_ = false;
    return;
  }
  // Read the counter before clearing the flag: a request that lands in
  // between finds the flag set and is served by this pass, whose work is
  // still to come. The counter is written only when the flag was clear, so
  // an unsignalled pass (the program handing over output by itself) needs no
  // system call. A request whose flag is set but whose counter is not yet
  // written (its thread was held up in between) keeps the flag: its write
  // makes the descriptor readable, and the dispatch that follows reads it.
  // Cleared here, the descriptor would stay readable with the flag clear,
  // and the program would call passes that never read it until the next
  // request.
  if (signalled_.load()) {
    std::uint64_t count;
    if (event_fd_ < 0 || read(event_fd_, &count, sizeof count) > 0) signalled_ = false;
  }
  if (timer_armed_.load()) {
    std::uint64_t expiries;
    [[maybe_unused]] ssize_t n = read(timer_fd_, &expiries, sizeof expiries);
  }

  bool interface_changed;
  std::vector<Serial> announced;  // removals the interface procedure is told of
  bool input_changed = false;
  int block = static_cast<int>(kFrameLen / kBlockLen);
  {
    std::lock_guard lock(mu_);
    // Links a removal ended (on a backend's thread) are handed nothing more.
    std::erase_if(outputs_, [this](const Output& o) {
      return std::none_of(entries_.begin(), entries_.end(),
                          [&](const Entry& e) { return e.linked && e.device == o.device; });
    });
    Frame frame;
    for (auto& e : entries_) {
      if (!e.linked) continue;
      if (!e.device->GetPcInput(frame)) {
        e.input_seen = false;
        continue;
      }
      if (e.input_seen && frame == e.last_input) continue;
      e.last_input = frame;
      e.input_seen = true;
      // Only a real change of the program's frame is announced: two links
      // may share one input frame, and a frame that already holds the data
      // has not changed.
      const int b = FirstChangedBlock(frame.data(), e.in);
      if (b < 0) continue;
      std::memcpy(e.in, frame.data(), kFrameLen);
      input_changed = true;
      block = std::min(block, b);
    }
    interface_changed = std::exchange(interface_changed_, false);
    announced = unannounced_removals_;
  }

  // The procedures run without the lock (they call back into the library).
  // Each is looked up again just before its call, because an earlier one may
  // have unregistered it.
  auto proc_of = [this](auto member) {
    std::lock_guard lock(mu_);
    return this->*member;
  };
  if (interface_changed) {
    if (auto proc = proc_of(&Registry::interface_proc_)) proc();
  }
  if (!announced.empty()) ReleaseHeldBack(announced);
  if (input_changed) {
    if (auto proc = proc_of(&Registry::input_proc_)) proc();
    if (auto proc = proc_of(&Registry::block_proc_)) proc(static_cast<std::uint32_t>(block));
  }
  DeliverRdm();
  dispatching_ = false;
}

}  // namespace tarvex
