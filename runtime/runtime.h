// SPDX-License-Identifier: MIT
// The node as a runtime of its own: everything the gateway is, without any
// window. It owns the UDP socket, the Art-Net node and its state, the four
// ports' frames and flags, the port manager over the driver library, the
// configuration (config/node_config.h: what the node is set to, changed only
// by Configure(); its local sub-net and universes are what an ArtAddress
// "reset" returns to), the device keeper (binding, waiting for a device,
// the service's rebinding), the health line, the one-second tick, the output
// hand-over to the library and the settings' load and save. A view (the
// window's mapping, gateway/window_form.h) sends commands and shows
// snapshots; nothing here knows a widget.
//
// Its parts, each in a file of its own:
//   - event_loop.h: the epoll loop, its timer and its wake-up; the socket,
//     the library's descriptor and the commands are watched on it;
//   - snapshot_publisher.h: the snapshots a view takes, their pacing, the
//     messages for the user, the viewer's frame copy and watch;
//   - programming_log.h: the operator's log of ArtAddress and ArtInput;
//   - health.h: the health line;
//   - counters.h: the drop and send-failure counters in the log;
//   - device_keeper.h: each port's device (bind, rebind, wait for a serial,
//     retry) and its state;
//   - here: the lifecycle, the command queue, the events' wiring and the
//     status texts.
//
// Threads. One thread runs the runtime: Run() waits in the event loop on the
// socket, the library's notification descriptor, the timer (tick, snapshot
// pacing) and the wake-up for commands, and handles each event to its end
// before the next. Every driver library call, and its Dispatch(), happens on
// that thread, so the library's one-thread contract holds and the frames it
// touches are never seen by another thread. Other threads talk to it only
// through the thread-safe members marked below:
//   - Post() / Call(): a command, run on the runtime thread in posting order;
//   - TakeSnapshot(): what a view shows, published at most every
//     kSnapshotInterval, with SnapshotSink::SnapshotReady() as the wake-up;
//   - CopyViewerFrame(): the frame the viewer chose, copied on the runtime
//     side after the events that may change it;
//   - RequestStop().
// Everything else is for the runtime thread, or for a test that drives the
// runtime on its own thread without Run() (then every call is on one thread).
//
// Time comes from the Clock passed in, so the tick and the snapshot pacing
// are tested with a stepped clock (RunDue()).
//
// Failures of the loop's system calls are told: logged, and kept as a
// message for the user (the window shows it and keeps running; the service
// stops with loop_error() as its reason when it meets one at the start).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artnet/adapters.h"
#include "artnet/addressing.h"
#include "artnet/datagram_io.h"
#include "artnet/node.h"
#include "artnet/node_display.h"
#include "artnet/remote_config.h"
#include "artnet/udp_socket.h"
#include "config/node_config.h"
#include "dmx/core.h"
#include "dmx/frames.h"
#include "ports/driver_library.h"
#include "ports/port_manager.h"
#include "runtime/clock.h"
#include "runtime/counters.h"
#include "runtime/device_keeper.h"
#include "runtime/diagnostics_log.h"
#include "runtime/event_log.h"
#include "runtime/event_loop.h"
#include "runtime/failsafe_scene.h"
#include "runtime/handover_probe.h"
#include "runtime/health.h"
#include "runtime/programming_log.h"
#include "runtime/rdm_ports.h"
#include "runtime/settings_saver.h"
#include "runtime/snapshot.h"
#include "runtime/snapshot_publisher.h"
#include "runtime/test_levels.h"

namespace veltrane::sacn {
class DatagramSender;
}

namespace veltrane::runtime {

class Runtime;

// The settings file's two steps; only veltrane (and the service) have one.
class Settings {
 public:
  virtual ~Settings() = default;
  // Once, before the runtime handles any datagram, tick or notification.
  // Returns a message for the user when the file exists but could not be
  // read.
  virtual std::optional<std::string> LoadState(Runtime& runtime) = 0;
  // On a close request. Returns a message for the user when the file could
  // not be written.
  virtual std::optional<std::string> SaveState(Runtime& runtime) = 0;
  // Where the settings live, for the log.
  virtual std::string Describe() const = 0;

  // A save in two halves, so that the runtime thread never waits for the
  // disk. PrepareSave (runtime thread) forms the file's new text, or says
  // why it cannot be written now; WriteText (the saver's thread; it must
  // touch nothing the runtime thread does) puts it in place atomically and
  // says why not when it could not; Written (runtime thread) follows every
  // prepared text, written or not.
  struct Prepared {
    std::string text;
    // Empty when `text` is to be written; else the sentence for the user
    // and its short reason ("the settings file /x/veltrane.ini is
    // read-only").
    std::string message;
    std::string reason;
  };
  virtual Prepared PrepareSave(Runtime& runtime) = 0;
  virtual std::optional<std::string> WriteText(const std::string& text) const = 0;
  virtual void Written(const std::string& text, bool failed) = 0;
  // Keeps a failsafe scene just recorded beside the settings (the saver's
  // thread, as WriteText). Returns a message for the user when it could not
  // be written.
  virtual std::optional<std::string> SaveScene(const FailsafeScene&) { return std::nullopt; }
};

struct RuntimeOptions {
  std::uint16_t port = artnet::kArtNetPort;
  // Tests: datagrams go here and no socket is opened.
  artnet::DatagramSender* sender = nullptr;
  // Tests: the sACN the node sends goes here (with `sender` set: else none).
  sacn::DatagramSender* sacn_sender = nullptr;
  // Null: no settings file (veltrane-basic).
  Settings* settings = nullptr;
  // The operator's log; null: none.
  EventLog* log = nullptr;
  // The service's way with devices: a port whose device went away (or was
  // absent at the start) is bound to it again, in its mode, when it comes
  // back. A window leaves that to the user.
  bool rebind_devices = false;
  // The service's ArtPollReply: its Art-Net 4 status (artnet::ReplyOptions).
  // A window keeps the reply it has always sent.
  bool art_net4_status = false;
  // Finds the chosen adapter and its addresses; tests give their own.
  AdapterFinder find_adapter = artnet::FindAdapter;
  // Benchmarks: a file for the summary of how long datagrams wait from
  // their arrival to the hand-over to the library (HandOverProbe), written
  // when the runtime stops. Empty: not measured.
  std::string handover_probe;
  // Called on the runtime thread when the health line changes (a service
  // tells its manager).
  std::function<void(const Health&)> health_changed;
  // RDM over Art-Net (rdm_ports.h): on for every port at the start (the
  // service) or off (the windows: their replies stay as they were) until
  // the settings say otherwise; tests pass lines of their own.
  bool rdm_by_default = false;
  artnet::RdmLines* rdm_lines = nullptr;
};

// A port's device as the user (or the settings) chose it.
struct DeviceChoice {
  std::string serial;
  int mode = 0;
};

class Runtime final : public artnet::NodeDisplay,
                      private artnet::RemoteConfig,
                      private artnet::DatagramReceiver,
                      private SnapshotSource {
 public:
  // The least time between two snapshots: a view is woken at most ~60 times
  // a second whatever the datagram rate.
  static constexpr std::chrono::milliseconds kSnapshotInterval = SnapshotPublisher::kInterval;
  static constexpr std::chrono::seconds kTickInterval{1};
  // Sync mode ends this long after the last ArtSync: the output goes out at
  // once again.
  static constexpr std::chrono::seconds kSyncTimeout{4};
  // Log lines of remote programming per second; the rest are counted.
  static constexpr int kProgrammingLinesPerSecond = ProgrammingLog::kLinesPerSecond;

  // The collaborators are the caller's and outlive the runtime. Nothing here
  // calls the library; the socket is opened (or its failure kept for the
  // user) at once, so the start-up reply can leave through it.
  Runtime(ports::DriverLibrary& library, artnet::AdapterLister& adapters, Clock& clock,
          RuntimeOptions options = {});
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // --- Lifecycle (runtime thread) ---
  // The node's start-up: frames cleared and every port unbound, the
  // library's notifications registered, the node's defaults, the adapters
  // listed and the configuration at its defaults with the first adapter
  // chosen, one poll reply. Run() does it first.
  void Start();
  // Applies the settings file, when there is one. Run() does it after
  // Start(); returns the message for the user, which also goes into the
  // snapshot.
  std::optional<std::string> LoadSettings();
  // Writes the settings file, when there is one; the message is for the user.
  std::optional<std::string> SaveSettings();
  // The same without waiting for the disk: the text is formed now and
  // written by the saver's thread; `done` runs on the runtime thread (from
  // the loop) with nothing when it was saved, else why not ("the settings
  // file /x/veltrane.ini is read-only"). Without a settings file `done` runs
  // at once with nothing. Saves are written in the order they were asked.
  using SaveDone = std::function<void(const std::optional<std::string>& not_saved)>;
  void SaveSettingsInBackground(SaveDone done);
  // Closes every link and unregisters the notifications. Run() does it last.
  void Stop();

  // Start(), LoadSettings(), then the event loop until RequestStop(), then
  // Stop(). The calling thread becomes the runtime thread; a caller that
  // runs it on a thread of its own calls MarkThreaded() before starting
  // that thread.
  void Run();
  void MarkThreaded() { threaded_ = true; }
  // The event loop alone, for a caller that starts and stops the runtime
  // itself (the service checks what Start() found before it serves).
  void Loop();
  // Thread-safe: Run() returns after the event in hand.
  void RequestStop();

  // --- Commands (thread-safe) ---
  using Command = std::function<void(Runtime&)>;
  // Runs `command` on the runtime thread after those posted before it.
  void Post(Command command);
  // Post, then wait until it ran and a snapshot with its effect was
  // published. On the runtime thread, or before Run() started (a test), it
  // runs at once.
  void Call(const Command& command);

  // --- Snapshots (thread-safe; see snapshot_publisher.h) ---
  void SetSnapshotSink(SnapshotSink* sink) { publisher_.SetSink(sink); }
  // The latest published snapshot; its messages are handed over once.
  Snapshot TakeSnapshot() { return publisher_.Take(); }
  // Which frame the viewer shows: 0 none, else the viewer's source
  // 1..8 (port 1 output, port 1 input, port 2 output, ...). On the runtime
  // thread the frame is copied at once.
  void SetViewerSource(int source);
  bool CopyViewerFrame(int source, dmx::DmxFrame& frame) const {
    return publisher_.CopyViewerFrame(source, frame);
  }
  bool WatchViewerFrame(int source, const dmx::DmxFrame& shown) {
    return publisher_.WatchViewerFrame(source, shown);
  }

  // --- The configuration (runtime thread) ---
  const config::NodeConfig& config() const { return config_; }
  // Applies the commands as one change: all are checked first, and one that
  // is refused leaves everything as it was (its error comes back). Then the
  // node, the ports and the display follow: the network's address is taken
  // and a controller that asked is told; the local addressing comes into
  // force; a port's device is bound (a device that is not connected is
  // waited for, one that cannot be opened is told and waited for).
  config::Result Configure(std::span<const config::Command> commands);
  config::Result Configure(const config::Command& command) { return Configure({&command, 1}); }
  // The adapters the node can serve on, as listed at the start.
  const std::vector<artnet::ListedAdapter>& adapters() const { return adapter_list_; }
  // The name and addresses of the adapter with this MAC, as the system has
  // them now; nothing when none has it.
  std::optional<artnet::AdapterAddresses> FindAdapter(std::string_view mac) const {
    if (!options_.find_adapter) return std::nullopt;
    return options_.find_adapter(mac);
  }
  // Whether any adapter was found to serve on.
  bool HasAdapter() const { return !adapter_list_.empty(); }

  // Whether a web page configures the node now (the service's HTTP side
  // listens): Status2 bit 0 of the service's reply.
  void SetWebConfiguration(bool on);
  // Log lines a console asked for as ArtDiagData that the rate left out.
  std::uint64_t diagnostics_dropped() const { return diag_log_.dropped(); }

  // Asks the library which devices are connected (a view about to offer
  // them); the next snapshot has them.
  void RefreshDevices();

  // --- The failsafe (runtime thread) ---
  // The configuration says which failsafe is in force and after how long
  // (config::SetFailsafe, SetFailsafeTime); these are its scene and state.
  // The levels each port outputs under the "scene" failsafe: zeros until
  // one is recorded or the settings load one.
  const FailsafeScene& failsafe_scene() const { return failsafe_scene_; }
  bool has_failsafe_scene() const { return has_failsafe_scene_; }
  // A scene the settings kept; not saved again.
  void SetFailsafeScene(const FailsafeScene& scene);
  // Each port's output now becomes its scene (a console's AcFailRecord),
  // kept beside the settings when there are any, written by the saver's
  // thread (a failure is logged and shown once it is known).
  void RecordScene();
  // Whether port `port`'s failsafe is engaged: it had data, and none came
  // for the failsafe time.
  bool FailsafeEngaged(int port) const;

  // --- Devices chosen by serial (runtime thread) ---
  // The device a port was last given (config::BindDevice, by the user or the
  // settings) and still wants, bound or waited for (a service binds it when
  // it appears); nothing once it was unbound.
  std::optional<DeviceChoice> WantedDevice(int port) const;
  // Writes the start-up lines to the log: the adapter and address, each
  // port's device and mode, the settings file. Run() does it after loading.
  void LogStartUp();

  // --- Events, as the loop delivers them (runtime thread; tests call them) ---
  // One datagram from the network, as the socket hands it over: to the node,
  // and remote programming (ArtAddress, ArtInput) to the log as well.
  void OnDatagram(std::uint32_t sender, std::span<const std::uint8_t> bytes) override;
  // Takes a bounded batch of datagrams from the socket.
  void OnSocketReadable();
  // One datagram from the sACN socket: to the sACN receive side.
  void OnSacnDatagram(std::uint32_t sender, std::span<const std::uint8_t> bytes);
  // Datagrams reached the node (a test feeds node() itself, then calls
  // this): hand the output to the library now. The library asks for output
  // once per DMX frame while it changes and only now and then after a quiet
  // spell; handing it over as it arrives lets it leave with the next frame
  // instead of one frame later. Once per drain, not per datagram: under a
  // flood a drain takes a whole batch, so the passes stay few without a
  // timer (a pass only copies the frames under the library's lock).
  void HandOverOutput();
  // The library's descriptor is readable: run its notifications.
  void DispatchLibrary();
  // The library reports a device plugged in or removed (its notification).
  void OnInterfaceChange();
  // Everything whose time has come by the clock (the tick, a deferred
  // snapshot), then what follows every event: the
  // viewer's frame copy and a snapshot when one is due. The loop calls it
  // after each wake-up; a test after each step.
  void RunDue();
  // Runs the commands posted so far (the loop does on its eventfd).
  void RunCommands();

  // --- State (runtime thread) ---
  ports::PortManager& ports() { return ports_; }
  const ports::PortManager& ports() const { return ports_; }
  const Health& health() const { return health_; }
  const DeviceKeeper& devices() const { return keeper_; }
  const std::optional<artnet::LampColour>& lamp() const { return lamp_; }
  artnet::Node& node() { return node_; }
  RdmPorts& rdm() { return *rdm_; }
  const RdmPorts& rdm() const { return *rdm_; }
  const artnet::Node& node() const { return node_; }
  dmx::PortFrames& frames() { return frames_; }
  // Levels set at the node above every source (test_levels.h); a change
  // goes out with HandOverOutput().
  TestLevels& test_levels() { return test_levels_; }
  const TestLevels& test_levels() const { return test_levels_; }
  const dmx::Core& core() const { return core_; }
  const Clock& clock() const { return clock_; }
  // The sACN universe port `port` listens to; 0 when it is on Art-Net.
  std::uint16_t SacnUniverse(int port) const;
  // The node's sACN CID: made at the start, kept by the settings ("CID"),
  // as its 36-character text.
  std::string CidText() const;
  bool SetCidText(std::string_view text);
  // Empty when the socket is open (or a test sender replaces it); else what
  // the user was told.
  const std::string& socket_error() const { return socket_error_; }
  bool listening() const { return socket_.is_open(); }
  // Empty while the event loop works as it should; else the first failure
  // it told (also logged and shown to the user).
  const std::string& loop_error() const { return loop_error_; }
  const EventLoop& loop() const { return loop_; }
  // Another part's descriptor (an sACN socket, a settings watch, a signal)
  // on the runtime's loop; its handler runs on the runtime thread.
  bool Watch(int fd, std::string what, EventLoop::Handler handler) {
    return loop_.Watch(fd, std::move(what), std::move(handler));
  }
  bool Unwatch(int fd) { return loop_.Unwatch(fd); }
  // Snapshots published since the start.
  std::uint64_t snapshots_published() const { return publisher_.published(); }
  // Library passes run since the start, and those the runtime started itself
  // to hand output over.
  std::uint64_t dispatches() const { return dispatches_; }
  // Datagrams received on the sACN socket since the start, whole or not.
  std::uint64_t sacn_datagrams() const { return sacn_datagrams_; }
  // The node's drops by reason and the datagrams it could not send, now.
  NodeCounters counters() const;

  // NodeDisplay: a refresh marks the snapshot due (a view forms its texts
  // from the node's state); the merge's is logged too.
  void RefreshAddressDisplay() override;
  void RefreshNameDisplay() override;
  void RefreshMergeIndicators() override;
  void RefreshInputIndicators() override;
  void SetLampColour(artnet::LampColour colour) override;
  void AddressChanged() override;

 private:
  // SnapshotSource.
  void FillSnapshot(Snapshot& snapshot) override;
  // RemoteConfig: an ArtAddress's protocol choice and sACN priority, as the
  // configuration's commands.
  void SelectProtocol(int port, config::Protocol protocol) override;
  void SetAcnPriority(int priority) override;
  void SetFailsafe(config::Failsafe failsafe) override;
  void RecordFailsafeScene() override { RecordScene(); }
  // The configuration's failsafe and the scene to the ports' outputs.
  void ApplyFailsafe();
  // One line for each port whose failsafe engaged or left since the last.
  void FollowFailsafe();
  // "port 1: sACN" and the like, when the log last said otherwise.
  void LogProtocol(int port);
  // Each port on sACN listens to the universe of its Port-Address in force
  // (its group joined on the adapter), every other port to none; told in
  // the log when it changes. The socket opens with the first sACN port.
  void FollowSacn();
  // The one step that follows a change of addressing (a command, an
  // ArtAddress): the sACN ports' universes and their groups.
  void AddressingChanged();
  // The groups of the synchronization addresses the sACN ports wait for.
  void FollowSyncGroups();
  // Opens and watches the sACN socket when it is not yet, and sends out of
  // the node's adapter; false with `error` when it could not be opened.
  bool ReadySacnSocket(std::string* error);
  void OnSacnReadable();
  // A port on sACN sends its input as sACN, on change and on every tick (a
  // receiver drops a source silent for 2.5 s); a port that stops sending
  // (switch, mode, device gone, input disabled, shutdown) ends its stream.
  void SacnInputChange();
  void SacnRefresh(int port);
  void FollowSacnInput();

  void AfterEvents();
  // Follows the node's sync mode: the time-out from the last ArtSync, its
  // end, the log lines.
  void FollowSync(Clock::time_point now);
  bool OnRuntimeThread() const;
  void Publish() { publisher_.Publish(Now()); }
  void ArmTimer();
  void AddMessage(std::string message) { publisher_.AddMessage(std::move(message)); }
  // A failure of the event loop: logged and shown.
  void TellLoopFailure(const std::string& message);
  // The health line from the socket, the chosen adapter and its addresses;
  // logged when it changes.
  void UpdateHealth();
  // The health line, with the advice it refers to when the adapter lacks
  // the node's address.
  void LogHealth();
  void Log(const std::string& line, LogPriority priority = LogPriority::kInfo) {
    if (options_.log != nullptr) options_.log->Write(priority, line);
  }
  void ApplyNetwork();
  // The chosen adapter's name, as the system has it, when the command gave
  // none.
  void NameAdapter();
  void ApplyLocalAddressing();
  // A universe of the sub-net in force as "Net:Sub-Net:Universe".
  std::string UniverseText(std::uint8_t universe) const;
  // A binding or a device's state changed: the view, the health and the
  // sACN input streams follow.
  void DevicesChanged();
  Clock::time_point Now() const { return clock_.Now(); }

  ports::DriverLibrary& library_;
  artnet::AdapterLister& adapters_;
  Clock& clock_;
  RuntimeOptions options_;

  artnet::UdpSocket socket_;
  std::string socket_error_;
  // The frames' addresses go to the library when a link opens: the runtime
  // is never moved (held by pointer).
  dmx::PortFrames frames_;
  // The ports' merge points, which both protocols feed.
  dmx::Core core_{frames_};
  config::NodeConfig config_;
  std::vector<artnet::ListedAdapter> adapter_list_;
  Health health_;
  std::optional<artnet::LampColour> lamp_;
  artnet::Node node_;
  ports::PortManager ports_;
  TestLevels test_levels_{clock_, options_.log};
  std::unique_ptr<RdmPorts> rdm_;
  DeviceKeeper keeper_;

  // The next tick, as a deadline on the clock.
  Clock::time_point next_tick_{};
  // sACN: the socket (opened with the first port on sACN; never in tests
  // with a sender of their own) and the receive side, in runtime.cpp (its
  // headers stay out of the windows' sources).
  struct Sacn;
  std::unique_ptr<Sacn> sacn_;
  // The node's ArtSyncs as last seen, the end of sync mode without another,
  // and whether the log last said sync mode runs.
  std::uint64_t syncs_seen_ = 0;
  Clock::time_point sync_deadline_{};
  bool sync_logged_ = false;
  bool started_ = false;
  bool log_choices_ = false;  // the start-up lines are out: choices are logged as made
  std::array<bool, dmx::kPortCount> merging_logged_{};
  std::array<config::Protocol, dmx::kPortCount> protocol_logged_{};
  // Every line the runtime logs passes here on its way to options_.log.
  DiagnosticsLog diag_log_;
  FailsafeScene failsafe_scene_{};
  bool has_failsafe_scene_ = false;
  std::array<bool, dmx::kPortCount> failsafe_logged_{};  // engaged, as the log last said
  bool draining_ = false;  // OnSocketReadable() is handing datagrams on
  ProgrammingLog programming_;
  CounterLog counter_log_;
  // The counters as the snapshot last showed them.
  NodeCounters shown_counters_;
  std::uint64_t dispatches_ = 0;
  std::uint64_t sacn_datagrams_ = 0;
  std::unique_ptr<HandOverProbe> probe_;

  // The snapshots and the viewer's copy (thread-safe on its own).
  SnapshotPublisher publisher_{*this, frames_};
  // The loop tells its failures from its constructor on: after the log and
  // the publisher.
  std::string loop_error_;
  EventLoop loop_;
  // The library's descriptor, watched on the loop; -1 when it has none.
  int library_fd_ = -1;
  // Set before the runtime thread starts: from then on, commands from other
  // threads are queued instead of run at once.
  std::atomic<bool> threaded_{false};

  // Commands, guarded by commands_mutex_; done_ counts those that ran, and
  // finished_ says the loop has ended (a Call() then stops waiting).
  mutable std::mutex commands_mutex_;
  std::condition_variable commands_done_;
  std::deque<Command> commands_;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;
  bool finished_ = false;

  // Writes the settings off the runtime thread. Last: its thread ends
  // (after the writes asked for) before anything it reports back to goes.
  SettingsSaver saver_;
};

}  // namespace veltrane::runtime
