// SPDX-License-Identifier: MIT
#include "tarvex/src/virtual_device.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "tarvex/src/serial.h"

namespace tarvex {
namespace {

// Emulates DMX interfaces in memory and runs the clock that moves their frames. The program's
// output is published into a lock-free frame; Refresh mixes it with the DMX input as the mode
// says, then derives the DMX output, the looped-back or external input and the PC input that
// GetPcInput returns. ClockLoop refreshes the plugged devices once per frame on its own thread,
// and Step does the same on the caller's. Device calls that change state wake the clock through
// the backend, after releasing the device's lock. Start has to come before Plug, which needs the
// host.
std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// The owner is kept as a plain pointer and also captured by the RDM callback, so the backend must
// outlive every use of the device, including through shared pointers held elsewhere.
VirtualDevice::VirtualDevice(const Serial& serial, VirtualBackend* owner)
    : Device(serial),
      owner_(owner),
      rdm_([owner](RdmOutcome o) { owner->RdmFinished(std::move(o)); }) {}

bool VirtualDevice::StartRdm(RdmJob job) {
  // The job is queued before the clock is woken, so that the clock finds the port busy when it
  // looks. That alone keeps it running, even with no device linked.
  rdm_.Push(std::move(job));
  owner_->RdmQueued();
  owner_->Kick();
  return true;
}

// Carries at most kRdmPerFrame requests over the simulated line and hands each reply back to the
// port, which may then have a follow-up request for the next turn. Returns true whenever the port
// was busy at the start, which Refresh reports as movement.
bool VirtualDevice::CarryRdm() {
  if (!rdm_.Busy()) return false;
  // Held over the whole exchange, so that Step and the clock thread cannot interleave requests and
  // replies on one device. It is taken before mu_, which is held only for the transaction itself.
  std::lock_guard line_lock(rdm_line_mu_);
  veltrane::rdm::FrameBuffer request;
  for (int i = 0; i < kRdmPerFrame; ++i) {
    const RdmPort::Outgoing out = rdm_.Next(request);
    if (out.size == 0) break;
    veltrane::rdm::LineReply reply;
    {
      std::lock_guard lock(mu_);
      reply = line_.Transact(std::span<const std::uint8_t>(request.data(), out.size));
    }
    // The outcome goes to the registry without the device's lock.
    rdm_.Reply(reply);
  }
  return true;
}

bool VirtualDevice::Open() {
  {
    std::lock_guard lock(mu_);
    linked_ = true;
    mode_ = 0;
    pc_in_fresh_ = false;
  }
  // On the program's thread, like PutPcOutput: the link starts from an empty
  // PC output.
  pc_out_.Publish(Frame{});
  // Counted after mu_ is released: the clock queries devices while holding the backend's lock, so
  // taking that lock under a device's lock would risk the reverse order.
  owner_->LinkCountChanged(+1);
  owner_->Kick();
  return true;
}

void VirtualDevice::Close() {
  {
    std::lock_guard lock(mu_);
    // A second Close ends here, so the backend's link count falls once per link.
    if (!linked_) return;
    linked_ = false;
    mode_ = 0;
    pc_in_fresh_ = false;
    // The PC output is no longer used (Standby); the next link's Open clears
    // it (this may run on a backend's thread, which never publishes).
    // Standby: the output falls silent at once, and with it the loopback.
    dmx_out_.fill(0);
    dmx_in_ = loopback_ ? dmx_out_ : external_;
  }
  owner_->LinkCountChanged(-1);
  owner_->Kick();
}

bool VirtualDevice::SetMode(int mode) {
  {
    std::lock_guard lock(mu_);
    if (!linked_ || mode < 0 || mode >= kModeCount) return false;
    if (mode == mode_) return true;
    // Input gathered under the old mode no longer counts: GetPcInput returns false until a refresh
    // in a mode that feeds the PC input. Setting the mode already in force returns earlier and
    // keeps the input.
    pc_in_fresh_ = false;
    mode_ = mode;
  }
  owner_->Kick();
  return true;
}

bool VirtualDevice::SetAdvTxConfig(const AdvTxConfig& config) {
  std::lock_guard lock(mu_);
  timing_.current = config;
  ++timing_.set_count;
  return true;
}

bool VirtualDevice::StoreAdvTxConfig() {
  std::lock_guard lock(mu_);
  timing_.stored = timing_.current;
  return true;
}

std::uint16_t VirtualDevice::Version() {
  std::lock_guard lock(mu_);
  return version_;
}

bool VirtualDevice::PcOutputIs(FrameView frame) const {
  // Must run on the thread that publishes, because the comparison does not retry when a
  // publication overlaps it.
  return pc_out_.Holds(frame);
}

void VirtualDevice::PutPcOutput(FrameView frame) {
  pc_out_.Publish(frame);
  owner_->OutputPublished();
}

bool VirtualDevice::OutputPending() const {
  // Compares publications, not contents: each one raises the sequence by 2, so with 4 taken and 6
  // published output is pending even if the bytes are equal.
  return pc_out_.sequence() != pc_out_taken_.load(std::memory_order_relaxed);
}

bool VirtualDevice::GetPcInput(Frame& frame) {
  std::lock_guard lock(mu_);
  // On false the caller's frame is left untouched.
  if (!linked_ || (mode_ & kModeDmxInToPcIn) == 0 || !pc_in_fresh_) return false;
  frame = pc_in_;
  return true;
}

bool VirtualDevice::Refresh(bool* pc_in_changed) {
  // RDM goes first and before mu_ is taken, since CarryRdm locks mu_ itself for each transaction.
  const bool rdm_moved = CarryRdm();
  Frame pc_out;
  // Remembers which publication this refresh used, so that OutputPending can tell whether a newer
  // one has arrived since.
  pc_out_taken_.store(pc_out_.Read(pc_out), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  const Frame out_before = dmx_out_;
  const Frame in_before = dmx_in_;
  const bool fresh_before = pc_in_fresh_;
  const Frame pc_in_before = pc_in_;
  const bool from_in = (mode_ & kModeDmxInToDmxOut) != 0;
  const bool from_pc = (mode_ & kModePcOutToDmxOut) != 0;
  if (from_in && from_pc) {
    // The higher level wins on each channel: input 100 and PC output 180 give 180. The input is
    // still the one left by the previous refresh or input change, as dmx_in_ is renewed only
    // below.
    for (std::size_t i = 0; i < kFrameLen; ++i) dmx_out_[i] = std::max(dmx_in_[i], pc_out[i]);
  } else if (from_in) {
    dmx_out_ = dmx_in_;
  } else if (from_pc) {
    dmx_out_ = pc_out;
  } else {
    dmx_out_.fill(0);
  }
  if (out_before != dmx_out_) out_changed_ns_ = MonotonicNs();
  // Comes after the output and before the PC input, so a looped-back output reaches the PC input
  // within the same refresh.
  dmx_in_ = loopback_ ? dmx_out_ : external_;
  if ((mode_ & kModeDmxInToPcIn) != 0) {
    pc_in_ = dmx_in_;
    pc_in_fresh_ = true;
  }
  // The first input after a link or mode change counts as moved even if its bytes equal the old
  // ones, because the fresh flag flips.
  const bool pc_in_moved = fresh_before != pc_in_fresh_ || pc_in_before != pc_in_;
  // Only ever set to true, so one flag can collect the result over several devices.
  if (pc_in_changed != nullptr && pc_in_moved) *pc_in_changed = true;
  return rdm_moved || pc_in_moved || out_before != dmx_out_ || in_before != dmx_in_;
}

void VirtualDevice::SetExternalInput(std::size_t first, std::span<const std::uint8_t> levels) {
  {
    std::lock_guard lock(mu_);
    if (first < 1 || first > kFrameLen) return;
    // Channels count from 1 and levels past the end are cut: first = 510 with 10 levels writes 3,
    // channels 510 to 512. The other channels keep their values.
    const std::size_t n = std::min(levels.size(), kFrameLen - (first - 1));
    std::copy_n(levels.begin(), n, external_.begin() + static_cast<std::ptrdiff_t>(first - 1));
    loopback_ = false;
    dmx_in_ = external_;
  }
  owner_->Kick();
}

void VirtualDevice::SetLoopback(bool plugged) {
  {
    std::lock_guard lock(mu_);
    loopback_ = plugged;
    // The external levels are kept while the loopback is plugged and return when it is pulled.
    dmx_in_ = loopback_ ? dmx_out_ : external_;
  }
  owner_->Kick();
}

bool VirtualDevice::Loopback() {
  std::lock_guard lock(mu_);
  return loopback_;
}

Frame VirtualDevice::DmxOutput() {
  std::lock_guard lock(mu_);
  return dmx_out_;
}

Frame VirtualDevice::DmxOutputChange(std::int64_t* changed_ns) {
  // One lock covers both reads, so the time belongs to the frame returned. It is on the monotonic
  // clock, as Refresh stamped it.
  std::lock_guard lock(mu_);
  *changed_ns = out_changed_ns_;
  return dmx_out_;
}

Frame VirtualDevice::DmxInput() {
  std::lock_guard lock(mu_);
  return dmx_in_;
}

int VirtualDevice::Mode() {
  std::lock_guard lock(mu_);
  return mode_;
}

bool VirtualDevice::Linked() {
  std::lock_guard lock(mu_);
  return linked_;
}

TimingState VirtualDevice::Timing() {
  std::lock_guard lock(mu_);
  return timing_;
}

void VirtualDevice::SetVersion(std::uint16_t version) {
  std::lock_guard lock(mu_);
  version_ = version;
}

// Reads either a plain number of devices or a comma-separated list of serials. Text made only of
// digits is taken as a number, so a lone all-digit serial needs a comma after it to be read as a
// list. Problems are reported in `errors`, if given, and never stop the parse.
std::vector<Serial> ParseVirtualDeviceList(std::string_view device_list,
                                           std::vector<std::string>* errors) {
  std::vector<Serial> serials;
  auto complain = [errors](std::string text) {
    if (errors != nullptr) errors->push_back(std::move(text));
  };
  const auto not_blank = [](char c) { return c != ' ' && c != '\t'; };
  auto trim = [&](std::string_view s) {
    const auto* b = std::find_if(s.begin(), s.end(), not_blank);
    const auto* e = std::find_if(s.rbegin(), s.rend(), not_blank).base();
    return b < e ? std::string_view(b, e) : std::string_view();
  };
  device_list = trim(device_list);
  if (device_list.empty()) return serials;

  if (std::all_of(device_list.begin(), device_list.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long count = 0;
    const auto [end, ec] =
        std::from_chars(device_list.data(), device_list.data() + device_list.size(), count);
    // A number too large for the type leaves count at 0, so the error code is checked as well as
    // the limit; both cases end at the maximum.
    if (ec != std::errc() || end != device_list.data() + device_list.size() ||
        count > kMaxVirtualDevices) {
      complain("TARVEX_VIRTUAL_DEVICES: \"" + std::string(device_list) + "\" is more than " +
               std::to_string(kMaxVirtualDevices) + " devices; making " +
               std::to_string(kMaxVirtualDevices));
      count = kMaxVirtualDevices;
    }
    for (unsigned long i = 1; i <= count; ++i) {
      char text[kSerialLen + 1];
      // Three letters and 13 zero-padded digits fill the 16 characters: device 1 is
      // VTX0000000000001.
      std::snprintf(text, sizeof text, "VTX%013lu", i);
      serials.push_back(*ParseSerial(text));
    }
    return serials;
  }

  std::size_t pos = 0;
  // The last item sets pos to size + 1, which ends the loop. After a trailing comma pos equals
  // size, giving one empty item that is skipped.
  while (pos <= device_list.size()) {
    std::size_t comma = device_list.find(',', pos);
    if (comma == std::string_view::npos) comma = device_list.size();
    const std::string_view item = trim(device_list.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    const auto serial = ParseSerial(item);
    if (!serial) {
      complain("TARVEX_VIRTUAL_DEVICES: \"" + std::string(item) +
               "\" is not a serial (16 printable characters, not all '0'); left out");
    } else if (std::find(serials.begin(), serials.end(), *serial) != serials.end()) {
      complain("TARVEX_VIRTUAL_DEVICES: \"" + std::string(item) + "\" is repeated; left out");
    } else if (serials.size() >= kMaxVirtualDevices) {
      complain("TARVEX_VIRTUAL_DEVICES: more than " + std::to_string(kMaxVirtualDevices) +
               " devices; \"" + std::string(item) + "\" left out");
    } else {
      serials.push_back(*serial);
    }
  }
  return serials;
}

VirtualBackend::VirtualBackend(std::string device_list) : device_list_(std::move(device_list)) {}

VirtualBackend::~VirtualBackend() {
  Stop();
}

void VirtualBackend::Start(DeviceHost& host) {
  host_ = &host;
  std::vector<std::string> errors;
  for (const Serial& serial : ParseVirtualDeviceList(device_list_, &errors)) Plug(serial);
  for (const auto& e : errors) std::fprintf(stderr, "tarvex: %s\n", e.c_str());
  // Started last, so the clock thread sees the host and the initial devices already in place.
  clock_ = std::thread([this] { ClockLoop(); });
}

void VirtualBackend::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // The joinable check lets Stop run again, as it does when the destructor follows an explicit
  // Stop.
  if (clock_.joinable()) clock_.join();
}

bool VirtualBackend::Plug(const Serial& serial) {
  if (host_ == nullptr) return false;
  auto device = std::make_shared<VirtualDevice>(serial, this);
  // The host is called without our lock (lock order: registry first).
  if (!host_->Plugged(device)) return false;
  std::lock_guard lock(mu_);
  devices_.push_back(std::move(device));
  return true;
}

bool VirtualBackend::Unplug(const Serial& serial) {
  const auto device = Find(serial);
  if (device == nullptr) return false;
  // The host is told without our lock, and `device` keeps the object alive until after the list
  // entry is gone and the lock released.
  host_->Unplugged(serial);
  device->AbandonRdm();
  std::lock_guard lock(mu_);
  std::erase_if(devices_, [&](const auto& d) { return d->serial() == serial; });
  return true;
}

void VirtualBackend::UnplugAll() {
  // Walks a copy of the list, since Unplug erases from the real one.
  for (const auto& d : Devices()) Unplug(d->serial());
}

std::shared_ptr<VirtualDevice> VirtualBackend::Find(const Serial& serial) {
  std::lock_guard lock(mu_);
  for (const auto& d : devices_) {
    if (d->serial() == serial) return d;
  }
  return nullptr;
}

std::vector<std::shared_ptr<VirtualDevice>> VirtualBackend::Devices() {
  std::lock_guard lock(mu_);
  return devices_;
}

// Runs frames at once on the calling thread, without the clock, then asks for one dispatch,
// whether or not anything changed.
void VirtualBackend::Step(int frames) {
  const auto devices = Devices();
  for (int i = 0; i < frames; ++i) {
    for (const auto& d : devices) d->Refresh();
  }
  if (host_ != nullptr && frames > 0) host_->RequestDispatch();
}

void VirtualBackend::SetClockRunning(bool running) {
  {
    std::lock_guard lock(mu_);
    running_ = running;
  }
  wake_.notify_all();
}

void VirtualBackend::LinkCountChanged(int delta) {
  {
    std::lock_guard lock(mu_);
    linked_count_ += delta;
  }
  wake_.notify_all();
}

void VirtualBackend::RdmQueued() {
  // Taken so that the notification cannot fall between the clock's look at
  // the queues and its wait.
  { std::lock_guard lock(mu_); }
  wake_.notify_all();
}

void VirtualBackend::RdmFinished(RdmOutcome outcome) {
  if (host_ != nullptr) host_->RdmDone(std::move(outcome));
}

void VirtualBackend::Kick() {
  {
    std::lock_guard lock(mu_);
    const bool was_fast = pacer_.fast();
    pacer_.Kick(FramePacer::Clock::now());
    on_grid_.store(true, std::memory_order_relaxed);
    // A running clock wakes by itself at the next due time, so only a quiet one needs the
    // notification.
    if (was_fast) return;  // the clock already runs on the grid
  }
  wake_.notify_all();
}

void VirtualBackend::OutputPublished() {
  // The publication's last store and this load, and in ClockLoop the store
  // of false and the sequence's load, are all sequentially consistent: one
  // side sees the other.
  if (!on_grid_.load(std::memory_order_seq_cst)) Kick();
}

void VirtualBackend::ClockLoop() {
  using Clock = FramePacer::Clock;
  std::unique_lock lock(mu_);
  auto rdm_busy = [this] {
    return std::any_of(devices_.begin(), devices_.end(),
                       [](const auto& d) { return d->RdmBusy(); });
  };
  auto idle = [&] { return stop_ || !running_ || (linked_count_ == 0 && !rdm_busy()); };
  bool idle_poll = false;  // the library's timer asks for dispatches meanwhile
  auto set_idle_poll = [&](bool on) {
    if (on == idle_poll) return;
    idle_poll = on;
    // The host is called without our lock, so any state may have changed on return; callers must
    // test their conditions again.
    lock.unlock();
    host_->SetIdlePoll(on ? FramePacer::kIdlePoll : std::chrono::milliseconds(0));
    lock.lock();
  };
  while (!stop_) {
    if (idle()) {
      set_idle_poll(false);
      // Tested again because set_idle_poll may have dropped the lock. Stop also makes idle() true,
      // hence the separate stop_ in the wait.
      if (idle()) wake_.wait(lock, [&] { return !idle() || stop_; });
      pacer_.Kick(Clock::now());
      on_grid_.store(true, std::memory_order_relaxed);
      continue;
    }
    if (!pacer_.fast()) {
      set_idle_poll(true);
      wake_.wait(lock, [&] { return idle() || pacer_.fast(); });
      continue;
    }
    set_idle_poll(false);
    // True means the clock became idle or was stopped before the frame was due; a mere
    // notification does not bring the frame forward.
    if (wake_.wait_until(lock, pacer_.Due(), idle)) continue;
    pacer_.Take(Clock::now());
    // Reused from frame to frame: the clock allocates nothing once running.
    refresh_list_.assign(devices_.begin(), devices_.end());
    // Refresh and FramePassed call into the host, so they run unlocked. The copied list keeps a
    // device alive if it is unplugged meanwhile.
    lock.unlock();
    bool moved = false;
    bool input = false;
    // Refresh stands left of the || so that it runs for every device, even once one has moved.
    for (const auto& d : refresh_list_) moved = d->Refresh(&input) || moved;
    refresh_list_.clear();
    host_->FramePassed(input);
    lock.lock();
    pacer_.Refreshed(moved);
    if (!pacer_.fast()) {
      // Going quiet: output published after this refresh read it would
      // otherwise wait for the idle poll.
      on_grid_.store(false, std::memory_order_seq_cst);
      // Example: the refresh took sequence 4, and the program published 6 while on_grid_ was still
      // true, so it did not kick. The mismatch is found here and the clock goes back on the grid.
      for (const auto& d : devices_) {
        if (d->OutputPending()) {
          pacer_.Kick(Clock::now());
          on_grid_.store(true, std::memory_order_relaxed);
          break;
        }
      }
    }
  }
  set_idle_poll(false);
}

}  // namespace tarvex
