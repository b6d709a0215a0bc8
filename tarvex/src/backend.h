// SPDX-License-Identifier: MIT
// What a device backend provides to the device registry, and what the
// registry offers back.
//
// The registry (registry.h) owns the list of connected devices, the links and
// the notifications; it knows devices only through `Device`. A backend finds
// devices (virtual ones, USB hardware...), reports them plugged in or removed
// through `DeviceHost`, and moves DMX between a device and its two buffers:
// the PC output the program last handed over, and the PC input the device
// last received. Nothing above the registry may assume a particular backend.
//
// Threads and locks:
//   - The registry calls Device methods on the program's thread, holding the
//     registry lock (PutPcOutput without it, see there). A Device guards its own state with its own
//     lock, so a backend's threads may touch it at any time.
//   - A backend may call DeviceHost from any thread, but never while it holds
//     a lock that a Device method also takes (lock order: registry, then
//     device, then backend-private leaf locks).
//
// Adding a backend: implement Backend and Device, and add a line to
// MakeBackends() in backends.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rdm/uid.h"

namespace tarvex {

inline constexpr std::size_t kSerialLen = 16;  // bytes, no terminator
inline constexpr std::size_t kListSlots = 32;  // slots in a device list
inline constexpr std::size_t kFrameLen = 512;  // channels of one DMX universe
inline constexpr int kModeCount = 8;           // modes 0..7

using Serial = std::array<unsigned char, kSerialLen>;
using Frame = std::array<std::uint8_t, kFrameLen>;
// A whole frame where it lies: a Frame, or the program's own linked buffer.
using FrameView = std::span<const std::uint8_t, kFrameLen>;

// Mode bits: how a device routes data between its DMX input, its DMX output
// and the computer.
inline constexpr int kModeDmxInToDmxOut = 1 << 0;
inline constexpr int kModePcOutToDmxOut = 1 << 1;
inline constexpr int kModeDmxInToPcIn = 1 << 2;

// The eight arguments of an advanced transmit timing, as the program gave
// them. What each value means is the device's business.
struct AdvTxConfig {
  std::uint8_t control = 0;  // bit 0: interbyte delay on, bit 1: interframe delay on
  std::uint16_t break_time = 17;
  std::uint16_t mab_time = 13;
  std::uint16_t interbyte_time = 0;
  std::uint16_t interframe_time = 0;
  std::int32_t channel_count = 512;
  std::int32_t start_byte = 0;
  friend bool operator==(const AdvTxConfig&, const AdvTxConfig&) = default;
};

// RDM (E1.20) on a device's DMX output line: one job for the device's line
// to carry, and how it ended. Jobs of one device run one at a time, in order.
struct RdmJob {
  enum class Kind : std::uint8_t { kRequest, kDiscoverFull, kDiscoverIncremental };
  Kind kind = Kind::kRequest;
  std::uint32_t ticket = 0;
  std::vector<std::uint8_t> request;  // kRequest: the frame, START Code to checksum
};
struct RdmOutcome {
  enum class Status : std::int32_t { kResponse = 0, kNoResponse = 1, kBadResponse = 2, kGone = 3 };
  std::uint32_t ticket = 0;
  Status status = Status::kNoResponse;
  std::vector<std::uint8_t> bytes;       // the response frame (or raw discovery answer)
  std::vector<veltrane::rdm::Uid> uids;  // discovery: the device's table afterwards
};

// One interface device as the registry sees it.
class Device {
 public:
  explicit Device(const Serial& serial) : serial_(serial) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const Serial& serial() const { return serial_; }

  // A link starts: the device goes to mode 0 (Standby) with an empty PC
  // output, and stays there until the program sets a mode. False when the
  // device cannot be linked now; the registry then reports the failure.
  virtual bool Open() = 0;
  // The link ends: the device stops using PC data and returns to Standby.
  // Also called when the device is removed while linked.
  virtual void Close() = 0;
  // mode is 0..7 (checked by the registry).
  virtual bool SetMode(int mode) = 0;
  virtual bool SetAdvTxConfig(const AdvTxConfig& config) = 0;
  virtual bool StoreAdvTxConfig() = 0;
  // Major version in the high byte, minor in the low.
  virtual std::uint16_t Version() = 0;

  // Frame exchange, only while linked, on the program's thread inside the
  // dispatch call. PutPcOutput hands over the program's latest output frame;
  // the device sends it as its mode says from its next DMX frame on. It is
  // called without the registry lock, only with a frame that differs from the
  // one handed over before (PcOutputIs, asked just before; or the first of a
  // link), and may come after every batch of changes the program makes: keep
  // both cheap (no system call, no wait for a backend's thread). The registry
  // keeps no copy of what it handed over: each copy is one more frame to
  // touch for every packet the program takes. GetPcInput copies the input the
  // device currently reports to the computer and returns true, or returns
  // false when it reports none (its mode does not route DMX In to the PC, or
  // nothing has arrived since the mode was set).
  virtual bool PcOutputIs(FrameView frame) const = 0;
  virtual void PutPcOutput(FrameView frame) = 0;
  virtual bool GetPcInput(Frame& frame) = 0;

  // RDM on the output line, for devices that can (virtual devices; widgets
  // with firmware that does RDM). StartRdm queues the job and returns at
  // once; the job ends in exactly one DeviceHost::RdmDone, on any thread.
  // False when the device cannot do RDM (the job is not taken).
  virtual bool RdmCapable() = 0;
  virtual bool StartRdm(RdmJob job) = 0;

 private:
  const Serial serial_;
};

// The registry, as a backend sees it.
class DeviceHost {
 public:
  // A device appeared. False when it is refused (a device with that serial is
  // already connected, the serial is malformed or the list is full).
  virtual bool Plugged(std::shared_ptr<Device> device) = 0;
  // A device disappeared. Its link, if any, ends (Device::Close is called).
  virtual void Unplugged(const Serial& serial) = 0;
  // Asks for a dispatch pass on the program's thread: a DMX frame period
  // passed (time to take the program's output frame again) or input arrived.
  // Cheap and lock-free; callable from any thread.
  virtual void RequestDispatch() = 0;
  // A DMX frame period passed: like RequestDispatch, except when nothing for
  // the program changed (`input_changed` false: no new PC input) and the
  // program has handed over its output by itself since the previous frame
  // (a dispatch with nothing pending). Such a program hands over every change
  // as it makes it, so it is not woken to be asked for one; a change it
  // makes without handing it over is taken at its next dispatch, or a frame
  // later when it does not dispatch by itself in between.
  virtual void FramePassed(bool input_changed) = 0;
  // Asks for a dispatch pass every `period` from now on, without a thread of
  // the backend waking for it (zero: no more). For a backend whose devices
  // have settled but whose program may still change its output frames.
  virtual void SetIdlePoll(std::chrono::milliseconds period) = 0;
  // An RDM job ended; its outcome reaches the program at its next dispatch.
  // Any thread, without a device's lock held.
  virtual void RdmDone(RdmOutcome outcome) = 0;

 protected:
  ~DeviceHost() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* Name() const = 0;
  // Reports the devices present now (DeviceHost::Plugged) and starts watching
  // for devices that come and go. Called once, before any other call.
  virtual void Start(DeviceHost& host) = 0;
  // Stops the backend's threads; called when the library unloads.
  virtual void Stop() = 0;
};

class VirtualBackend;

// The backends of this build, in the order their devices are listed. The
// virtual backend is always there (it holds no devices unless configured) and
// is also returned through `virtual_backend` for the simulation interface.
std::vector<std::unique_ptr<Backend>> MakeBackends(VirtualBackend** virtual_backend);

}  // namespace tarvex
