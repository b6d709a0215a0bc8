// SPDX-License-Identifier: MIT
// The device registry: connected devices in plug order, the links, the
// notification procedures, and the dispatch pass that runs on the program's
// thread.
//
// Frames: a link holds the addresses of the program's output and input
// frames. They are read and written only in Dispatch(), which the program
// calls on its own thread; the registry's lock guards only the registry's own
// data, so a backend thread never touches the program's memory.
//
// Output is pulled, not pushed: a device's clock sends whatever output was
// handed over last when its frame starts. So a program may call Dispatch()
// after every change of its output (veltrane does, after each batch of
// datagrams) and, when no notification is pending, that call only compares
// each link's output frame with the one handed over last and hands over a
// changed one: no lock, no system call, no procedure.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tarvex/include/tarvex.h"
#include "tarvex/src/backend.h"

namespace tarvex {

// Results of the calls, as the exports return them.
enum Result : std::int32_t {
  kDone = 0,
  kUnknownDevice = -1,  // no connected device has that serial
  kBadArgument = -2,    // null pointer or mode out of range
  kAlreadyLinked = -3,  // OpenLink for a linked device: refused, the old link stays
  kNotLinked = -4,      // the device has no link
  kDeviceFailed = -5,   // the device refused the request
  kNoRdm = -6,          // the device cannot do RDM
};

// Blocks are 64 channels: block b holds channels 64 b + 1 .. 64 b + 64.
inline constexpr std::size_t kBlockLen = 64;

struct DeviceSummary {
  Serial serial;
  bool linked;
};

class Registry final : public DeviceHost {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // DeviceHost.
  bool Plugged(std::shared_ptr<Device> device) override;
  void Unplugged(const Serial& serial) override;
  void RequestDispatch() override;
  void FramePassed(bool input_changed) override;
  void SetIdlePoll(std::chrono::milliseconds period) override;
  void RdmDone(RdmOutcome outcome) override;

  // The driver contract, on the program's thread.
  void GetConnected(unsigned char* list);
  void GetOpened(unsigned char* list);
  Result OpenLink(const Serial& serial, const std::uint8_t* out, std::uint8_t* in);
  Result CloseLink(const Serial& serial);
  Result CloseAllLinks();
  Result SetMode(const Serial& serial, std::int32_t mode);
  Result SetAdvTxConfig(const Serial& serial, const AdvTxConfig& config);
  Result StoreAdvTxConfig(const Serial& serial);
  std::uint16_t Version(const Serial& serial);
  void RegisterInterfaceChange(TarvexNotifyProc proc);
  void RegisterInputChange(TarvexNotifyProc proc);
  void RegisterInputChangeBlock(TarvexBlockNotifyProc proc);
  void UnregisterInterfaceChange();
  void UnregisterInputChange();  // also the block procedure

  // RDM extension, on the program's thread. RdmCapable: 1 or 0, or
  // kUnknownDevice. RdmStart queues a job on the device and returns its
  // ticket (1 and up), or a negative Result; `proc` runs in a later
  // Dispatch() with the outcome, exactly once (kGone when the device goes
  // first).
  std::int32_t RdmCapable(const Serial& serial);
  std::int32_t RdmStart(const Serial& serial, RdmJob job, TarvexRdmProc proc, void* context);

  // Readable when a dispatch is wanted: an epoll set of the request counter
  // and the idle-poll timer.
  int notification_fd() const { return notify_fd_; }
  // Hands every link's changed output frame to its device; then, when a
  // dispatch was asked for (the descriptor is readable), copies changed
  // device input into the link's input frame and calls the notification
  // procedures. A call from inside a notification procedure does nothing; the
  // work it would have done stays pending.
  void Dispatch();

  // Forgets pending notifications and clears the descriptor (tests' reset).
  void DropPending();

  std::vector<DeviceSummary> Devices();

 private:
  struct Entry {
    std::shared_ptr<Device> device;
    bool linked = false;
    std::uint8_t* in = nullptr;  // the program's input frame, touched only in Dispatch
    Frame last_input{};          // the device input last seen for this link
    bool input_seen = false;     // false until the first input since link or mode change
  };
  // A link's output as the program's thread hands it over. Kept apart from
  // the entries (and their lock) because only the program's thread touches
  // it: OpenLink adds, CloseLink and CloseAllLinks remove, and a dispatch
  // drops the links a removal ended.
  struct Output {
    std::shared_ptr<Device> device;
    const std::uint8_t* frame = nullptr;  // the program's output frame
    bool fresh = true;                    // nothing handed over since the link opened
  };

  Entry* Find(const Serial& serial);                    // with mu_ held
  void HandOverOutput();                                // on the program's thread
  void DropOutput(const Serial& serial);                // on the program's thread
  bool RemovalUnannounced(const Serial& serial) const;  // with mu_ held
  // After the interface procedure was told of `announced`: the devices held
  // back only by those removals become connected.
  void ReleaseHeldBack(const std::vector<Serial>& announced);

  std::mutex mu_;
  std::vector<Entry> entries_;   // plug order
  std::vector<Output> outputs_;  // the program's thread's own, not under mu_
  bool interface_changed_ = false;
  // A device removed and plugged back before the program's procedure has
  // run must still be seen gone once: the removal ended its link, and a port
  // that only ever sees it connected would keep showing a dead link. So the
  // removals not yet announced are kept, and a device that comes back
  // meanwhile waits (held back, not connected) until they are.
  std::vector<Serial> unannounced_removals_;
  std::vector<std::shared_ptr<Device>> held_back_;
  TarvexNotifyProc interface_proc_ = nullptr;
  TarvexNotifyProc input_proc_ = nullptr;
  TarvexBlockNotifyProc block_proc_ = nullptr;

  int event_fd_ = -1;
  int timer_fd_ = -1;
  int notify_fd_ = -1;
  std::atomic<bool> signalled_{false};  // the eventfd holds a count not yet read
  std::atomic<bool> timer_armed_{false};
  std::atomic<bool> dispatching_{false};
  std::atomic<bool> handed_over_unasked_{false};  // since the last FramePassed

  // RDM jobs not yet reported, and outcomes waiting for a dispatch. A leaf
  // lock: taken under mu_ (Unplugged) and alone (RdmDone, on any thread).
  struct RdmWaiter {
    std::uint32_t ticket;
    Serial serial;
    TarvexRdmProc proc;
    void* context;
  };
  void DeliverRdm();  // on the program's thread, in Dispatch
  std::mutex rdm_mu_;
  std::uint32_t next_ticket_ = 1;
  std::vector<RdmWaiter> rdm_waiting_;
  std::vector<RdmOutcome> rdm_done_;
};

}  // namespace tarvex
