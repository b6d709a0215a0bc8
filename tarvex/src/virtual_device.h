// SPDX-License-Identifier: MIT
// Virtual interface devices: the default backend, for machines without
// hardware, for tests and for demos.
//
// Each device has a DMX output line and a DMX input line. By default a
// loopback cable joins them (what the device sends comes back on its input);
// an external source can be plugged into the input instead (SetExternalInput),
// which unplugs the loopback cable. Once per DMX frame period the device
// refreshes its lines as its mode says:
//   DMX Out := DMX In (bit 0), the PC output (bit 1), both merged by highest
//              value (bits 0 and 1), or no signal (all zero) when neither;
//   DMX In  := DMX Out through the loopback cable, or the external source;
//   PC In   := DMX In, when bit 2 is set.
// With the loopback cable and a mode that passes DMX In to DMX Out the output
// feeds itself, as a real cable would: levels hold (mode 1) or only rise
// (modes 3 and 7).
//
// Emulated RDM responders may be put behind the output line (the simulation
// adds, changes and removes them). The device carries RDM jobs on its clock:
// after each DMX frame, up to kRdmPerFrame transactions, so its output keeps
// its frame rate while a discovery runs, as a widget's does.
//
// A device without a link is in Standby. A new link starts in Standby; the
// device keeps its firmware version (0x0104 unless the simulation sets it)
// and the advanced transmit timing it was last given, which changes nothing
// on its lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rdm/emulated_line.h"
#include "tarvex/src/backend.h"
#include "tarvex/src/frame_pacer.h"
#include "tarvex/src/rdm_port.h"
#include "tarvex/src/shared_frame.h"

namespace tarvex {

inline constexpr std::uint16_t kVirtualVersion = 0x0104;
// One DMX512 frame of 512 channels at 250 kbit/s: break 88 us, mark after
// break 8 us, then 513 slots of 11 bits (44 us) each: about 44 frames a second.
inline constexpr std::chrono::microseconds kFramePeriod{88 + 8 + 513 * 44};
inline constexpr std::size_t kMaxVirtualDevices = kListSlots;

class VirtualBackend;

// RDM transactions a virtual line carries between two DMX frames (a real
// line fits a few of about 3 ms each into a 23 ms frame period).
inline constexpr int kRdmPerFrame = 8;

struct TimingState {
  AdvTxConfig current;                // the last timing given, or the default
  std::int32_t set_count = 0;         // SetAdvTxConfig calls so far
  std::optional<AdvTxConfig> stored;  // what StoreAdvTxConfig kept
};

class VirtualDevice final : public Device {
 public:
  VirtualDevice(const Serial& serial, VirtualBackend* owner);

  bool Open() override;
  void Close() override;
  bool SetMode(int mode) override;
  bool SetAdvTxConfig(const AdvTxConfig& config) override;
  bool StoreAdvTxConfig() override;
  std::uint16_t Version() override;
  // Publishes the frame for the clock without a lock (see SharedFrame): the
  // registry hands over only new content, which PcOutputIs compares with
  // the frame published last.
  bool PcOutputIs(FrameView frame) const override;
  void PutPcOutput(FrameView frame) override;
  bool GetPcInput(Frame& frame) override;
  bool RdmCapable() override { return true; }
  bool StartRdm(RdmJob job) override;

  // One DMX frame period. True when it changed a line or PC In; with
  // `pc_in_changed`, that is set when PC In changed (or became fresh). It
  // sends the PC output published last, read whole as the frame starts.
  bool Refresh(bool* pc_in_changed = nullptr);
  // PC output was published since the last refresh read it (any thread, no
  // lock).
  bool OutputPending() const;

  // The simulation's view.
  // Sets channels first .. first + levels.size() - 1 (1-based) of the external
  // source and plugs it into DMX In in place of the loopback cable.
  void SetExternalInput(std::size_t first, std::span<const std::uint8_t> levels);
  void SetLoopback(bool plugged);
  bool Loopback();
  Frame DmxOutput();
  // The output line and the CLOCK_MONOTONIC time in nanoseconds at which it
  // last changed (0 before any change), read together.
  Frame DmxOutputChange(std::int64_t* changed_ns);
  Frame DmxInput();
  int Mode();
  bool Linked();
  TimingState Timing();
  void SetVersion(std::uint16_t version);
  // The responders behind the output line, under the device's lock: `use`
  // runs with it held and must not call back into the library.
  template <typename Use>
  auto WithResponders(Use&& use) {
    std::lock_guard lock(mu_);
    return use(line_);
  }
  // The device was unplugged: its RDM jobs end.
  void AbandonRdm() {
    std::lock_guard lock(rdm_line_mu_);
    rdm_.Abandon();
  }
  bool RdmBusy() const { return rdm_.Busy(); }

 private:
  // Up to kRdmPerFrame transactions of the queued jobs (the clock's thread).
  bool CarryRdm();

  VirtualBackend* const owner_;
  std::mutex mu_;
  bool linked_ = false;
  int mode_ = 0;
  bool loopback_ = true;
  bool pc_in_fresh_ = false;  // PC In was refreshed under the current mode
  std::uint16_t version_ = kVirtualVersion;
  TimingState timing_;
  // Written on the program's thread (PutPcOutput, Open), read by Refresh.
  SharedFrame pc_out_;
  std::atomic<std::uint64_t> pc_out_taken_{0};  // the sequence Refresh read last
  Frame dmx_out_{};
  Frame dmx_in_{};
  Frame external_{};
  Frame pc_in_{};
  std::int64_t out_changed_ns_ = 0;
  veltrane::rdm::EmulatedLine line_;  // under mu_
  RdmPort rdm_;
  // The line side of rdm_ (Next, Reply, Abandon): the clock's thread, and
  // a thread that steps the devices by hand, one at a time. Taken before
  // mu_; the outcomes go to the registry with it held (the registry never
  // takes it).
  std::mutex rdm_line_mu_;
};

// Parses TARVEX_VIRTUAL_DEVICES: a count ("2" gives VTX0000000000001 and
// VTX0000000000002) or a comma-separated list of 16-character serials.
// Malformed, repeated or surplus entries are left out and described in
// `errors`, one line each.
std::vector<Serial> ParseVirtualDeviceList(std::string_view device_list,
                                           std::vector<std::string>* errors);

class VirtualBackend final : public Backend {
 public:
  // `device_list` as ParseVirtualDeviceList; problems go to stderr.
  explicit VirtualBackend(std::string device_list);
  ~VirtualBackend() override;

  const char* Name() const override { return "virtual"; }
  void Start(DeviceHost& host) override;
  void Stop() override;

  // Plugging fails when the host refuses the serial.
  bool Plug(const Serial& serial);
  bool Unplug(const Serial& serial);
  void UnplugAll();
  std::shared_ptr<VirtualDevice> Find(const Serial& serial);
  std::vector<std::shared_ptr<VirtualDevice>> Devices();

  // Refreshes every device `frames` times, then asks for a dispatch.
  void Step(int frames);
  // The clock refreshes the devices once per frame period while a virtual
  // device has a link and something moves (see FramePacer); tests stop it and
  // step by hand.
  void SetClockRunning(bool running);

  // From VirtualDevice, when a link opens or closes.
  void LinkCountChanged(int delta);
  // From VirtualDevice, without its lock: something changed that the next
  // refresh puts on the lines.
  void Kick();
  // From VirtualDevice, after it queued an RDM job: the clock runs while any
  // device has some, linked or not.
  void RdmQueued();
  // From a device's RDM port (the clock's thread, no lock held).
  void RdmFinished(RdmOutcome outcome);
  // From VirtualDevice::PutPcOutput on the program's thread, after the frame
  // was published: kicks the clock unless it already runs on the grid (then
  // its next refresh takes the frame). No lock and no system call then.
  void OutputPublished();

 private:
  void ClockLoop();

  const std::string device_list_;
  DeviceHost* host_ = nullptr;
  // Nothing is taken while it is held but a device's RDM queue lock (the
  // clock asks whether any device has RDM jobs).
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<VirtualDevice>> devices_;
  std::vector<std::shared_ptr<VirtualDevice>> refresh_list_;  // the clock thread's own
  FramePacer pacer_{kFramePeriod, FramePacer::Clock::now()};
  // pacer_.fast(), readable without the lock. It is cleared before the clock
  // looks for output published meanwhile, and read after a publication: one
  // of the two sides sees the other (sequentially consistent on both sides),
  // so no output waits for the idle poll.
  std::atomic<bool> on_grid_{true};
  int linked_count_ = 0;
  bool running_ = true;
  bool stop_ = false;
  std::thread clock_;
};

}  // namespace tarvex
