// SPDX-License-Identifier: MIT
#include "runtime/runtime.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <type_traits>
#include <utility>
#include <variant>

#include "artnet/addressing.h"
#include "artnet/start_up.h"
#include "dmx/universe.h"
#include "ports/interface_modes.h"
#include "runtime/sacn_side.h"

namespace veltrane::runtime {
namespace {

// The runtime whose loop runs on this thread, if any.
thread_local const Runtime* tls_loop_runtime = nullptr;

}  // namespace

// The members are built in the order the class declares them, not in the order of this list.
// `options` is moved into options_ early, yet options.sender and options.rebind_devices are still
// read from it afterwards. That works because moving a raw pointer or a bool only copies it; a
// string or a function read here would have to come from options_.
Runtime::Runtime(ports::DriverLibrary& library, artnet::AdapterLister& adapters, Clock& clock,
                 RuntimeOptions options)
    : library_(library),
      adapters_(adapters),
      clock_(clock),
      options_(std::move(options)),
      node_(core_, options.sender != nullptr ? *options.sender : socket_, *this, config_, this),
      ports_(library, frames_),
      keeper_(ports_, config_, options.rebind_devices,
              {.log = [this](const std::string& line, LogPriority p) { Log(line, p); },
               .message = [this](std::string message) { AddMessage(std::move(message)); },
               .changed = [this] { DevicesChanged(); }}),
      sacn_(std::make_unique<Sacn>(*this)),
      diag_log_(options_.log, node_, clock),
      programming_(&diag_log_),
      loop_([this](const std::string& message) { TellLoopFailure(message); }) {
  // diag_log_ took the caller's log when it was built, so options_.log can now point at diag_log_
  // itself. From here on Log() writes through it. The RDM ports are built below, after this
  // switch, and so get the same log.
  options_.log = &diag_log_;
  node_.SetReplyOptions({.art_net4_status = options_.art_net4_status});
  loop_.OnWake([this] { RunCommands(); });
  rdm_ = std::make_unique<RdmPorts>(node_.state(),
                                    options_.sender != nullptr ? *options_.sender : socket_, clock_,
                                    options_.rdm_lines, options_.log);
  node_.SetRdmHandler(&rdm_->node());
  // With a sender in the options the socket stays closed and no error is kept. Otherwise a failed
  // open doesn't stop construction: the reason stays in socket_error_ for the health line and the
  // start-up log, and nothing is watched below.
  if (options_.sender == nullptr && !socket_.Open(options_.port, &socket_error_)) {
    AddMessage(socket_error_);
  }
  if (socket_.is_open()) {
    loop_.Watch(socket_.fd(), "the Art-Net socket", [this] { OnSocketReadable(); });
  }
  if (!options_.handover_probe.empty()) {
    socket_.RecordArrivalTimes();
    probe_ = std::make_unique<HandOverProbe>();
  }
}

// Defined here and not in the header because destroying the unique_ptr to Sacn needs the complete
// type, which the header only declares.
Runtime::~Runtime() = default;

void Runtime::TellLoopFailure(const std::string& message) {
  // The first failure is kept as the reason; later ones are logged and shown but don't replace it.
  if (loop_error_.empty()) loop_error_ = message;
  Log(message, LogPriority::kError);
  AddMessage(message);
}

bool Runtime::OnRuntimeThread() const {
  // Before MarkThreaded() every thread counts as the runtime's, which lets a test drive it
  // directly. After that the thread's own pointer decides, and it must name this very runtime: a
  // thread that runs another runtime's loop doesn't count.
  return !threaded_ || tls_loop_runtime == this;
}

// --- Lifecycle ---

void Runtime::Start() {
  for (auto& f : frames_.PortOutFrame) f = {};
  for (auto& f : frames_.PortInFrame) f = {};
  node_.ClearInputCopies();
  // Every port unbound in mode 0, both flags false.
  ports_.Reset();
  // A library that will not register a procedure has nothing to tell, and
  // the devices are still asked for when a view wants them.
  if (!ports::Succeeded(
          library_.RegisterInterfaceChangeNotification([this] { OnInterfaceChange(); }))) {
    Log("the driver library does not report devices that come and go", LogPriority::kWarning);
  }
  if (!ports::Succeeded(library_.RegisterInputChangeNotification([this] {
        node_.OnInputChange();
        SacnInputChange();
      }))) {
    Log("the driver library does not report DMX input", LogPriority::kWarning);
  }
  library_.SetMessageHandler(
      [this](const ports::LibraryMessage& message) { keeper_.OnLibraryMessage(message); });
  // A second start without a stop between finds the old descriptor still watched. It is dropped
  // first, because the library may give another one below.
  if (library_fd_ >= 0 && loop_.watching(library_fd_)) loop_.Unwatch(library_fd_);  // no Stop()
  library_fd_ = library_.NotificationFd();
  if (library_fd_ >= 0) {
    loop_.Watch(library_fd_, "the driver library's notifications", [this] { DispatchLibrary(); });
  }
  keeper_.Start(Now());
  // Off until LogStartUp(), so that the changes made while the defaults and the settings are
  // applied aren't logged one by one; the start-up lines tell the result instead.
  log_choices_ = false;
  merging_logged_ = {};
  protocol_logged_ = {};
  failsafe_logged_ = {};
  ApplyFailsafe();
  // The count as it stands is the baseline. FollowSync() takes any difference from it as a new
  // ArtSync, so syncs taken before this start don't set a deadline.
  syncs_seen_ = node_.SyncsTaken();
  sync_logged_ = false;
  adapter_list_ = artnet::ListAdapters(adapters_);
  // RDM is set on each port before StartNode() below brings the node up, so what the node first
  // tells about itself has the chosen state.
  for (int p = 1; p <= dmx::kPortCount; ++p) rdm_->node().SetRdmEnabled(p, options_.rdm_by_default);
  artnet::StartNode(node_, config_, adapter_list_, *this);
  NameAdapter();
  AddressingChanged();
  const Clock::time_point now = Now();
  next_tick_ = now + kTickInterval;
  publisher_.Restart(now);
  counter_log_.Start(now, counters());
  // Until this is set, AddressChanged() and DevicesChanged() leave the health alone and ArmTimer()
  // does nothing. The steps above can therefore call back into the runtime half-way through, and
  // the health is assessed once at the end.
  started_ = true;
  UpdateHealth();
}

std::optional<std::string> Runtime::LoadSettings() {
  if (options_.settings == nullptr) return std::nullopt;
  auto message = options_.settings->LoadState(*this);
  if (message) {
    AddMessage(*message);
    // One log line per problem.
    std::size_t from = 0;
    // With "a\nb" (size 3) the first pass logs "a" and sets from to 2. The second finds no line
    // break, so end is 3, "b" is logged and from becomes 4, which ends the loop. A message that
    // ends in a line break gives one empty last line.
    while (from <= message->size()) {
      const std::size_t end = std::min(message->find('\n', from), message->size());
      Log(message->substr(from, end - from), LogPriority::kWarning);
      from = end + 1;
    }
  }
  publisher_.MarkChanged();
  return message;
}

std::optional<std::string> Runtime::SaveSettings() {
  if (options_.settings == nullptr) return std::nullopt;
  // A save still being written in the background finishes first: the two
  // must not touch the settings' record or the file at once.
  saver_.Drain();
  auto message = options_.settings->SaveState(*this);
  if (message) {
    Log(*message, LogPriority::kError);
  } else {
    Log("settings saved to " + options_.settings->Describe());
  }
  return message;
}

// The save passes through three steps: the text is formed here on the runtime thread, written on
// the saver's thread, and the outcome is posted back so that Written(), the log and `done` run on
// the runtime thread again. Without a settings file, or when the text can't be prepared, `done`
// runs before this returns, so a caller must be ready for that.
void Runtime::SaveSettingsInBackground(SaveDone done) {
  Settings* settings = options_.settings;
  if (settings == nullptr) {
    done(std::nullopt);
    return;
  }
  Settings::Prepared prepared = settings->PrepareSave(*this);
  if (!prepared.message.empty()) {
    // Said as what it is: the file could not be written (whoever made the
    // change).
    Log("settings not saved: " + prepared.reason, LogPriority::kWarning);
    done(prepared.reason);
    return;
  }
  // The text is moved into the task, so the saver's thread works on its own copy while the
  // configuration goes on changing. The only thing it asks of the runtime is Post(), which may be
  // called from any thread.
  saver_.Add([this, settings, text = std::move(prepared.text), done = std::move(done)] {
    std::optional<std::string> failed = settings->WriteText(text);
    Post([settings, text, failed = std::move(failed), done](Runtime& r) {
      settings->Written(text, failed.has_value());
      if (failed) {
        r.Log(*failed, LogPriority::kError);
      } else {
        r.Log("settings saved to " + settings->Describe());
      }
      done(failed);
    });
  });
}

void Runtime::LogStartUp() {
  const artnet::NodeState& s = node_.state();
  if (options_.settings != nullptr) Log("settings " + options_.settings->Describe());
  if (s.NodeMAC.empty()) {
    Log("no adapter chosen: the node answers no poll", LogPriority::kWarning);
  } else {
    Log("adapter " + s.NodeMAC + ", node address " + s.NodeIP + " mask " + s.NodeSubnetMask +
        ", replies to " + s.BroadcastIP);
  }
  Log(socket_.is_open() ? "listening on UDP port " + std::to_string(options_.port)
                        : (socket_error_.empty() ? "no socket (test)" : socket_error_));
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    // The full universes in force (Net:Sub-Net:Universe), beside the device.
    const std::string universes = ", output universe " + UniverseText(s.UniOut[i]) +
                                  ", input universe " + UniverseText(s.UniIn[i]);
    if (ports_.Bound(p)) {
      // Four cases, tested in this order: bound here, wanted here but held by another port, wanted
      // but not connected, and no device chosen. The second must come before the third, or a
      // device that is plugged in would be reported as missing.
      Log("port " + std::to_string(p) + ": " + keeper_.BindingText(p) + universes);
    } else if (const int other = keeper_.PortWithDevice(config_.port(p).device); other > 0) {
      // Connected, but another port has it: not "not connected".
      Log("port " + std::to_string(p) + ": device " + config_.port(p).device + " is on port " +
              std::to_string(other) + "; this port stays unbound" + universes,
          LogPriority::kWarning);
    } else if (!config_.port(p).device.empty()) {
      Log("port " + std::to_string(p) + ": device " + config_.port(p).device +
              " is not connected; " +
              (options_.rebind_devices ? "it is bound when it appears" : "the port stays unbound") +
              universes,
          LogPriority::kWarning);
    } else {
      Log("port " + std::to_string(p) + ": no device" + universes);
    }
  }
  // A port on Art-Net, as every port was before sACN, is not told.
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    // Recorded for each port, also for those not told, so that LogProtocol() later compares with
    // the state at start-up.
    protocol_logged_[i] = config_.port(p).protocol;
    if (protocol_logged_[i] == config::Protocol::kSacn) {
      Log("port " + std::to_string(p) + ": sACN, output and input, sACN universe " +
          std::to_string(SacnUniverse(p)));
    }
  }
  // Every device the library sees, bound or not, so that a widget on no
  // port is known by its serial.
  bool any = false;
  for (const ports::InterfaceSerial& slot : ports_.ConnectedList()) {
    const std::string serial = ports::SerialToText(slot);
    // The first slot without a serial ends the list; slots after it aren't looked at.
    if (serial == ports::kNoSerialText) break;
    any = true;
    int on = 0;
    for (int p = 1; p <= dmx::kPortCount; ++p) {
      if (ports_.Bound(p) && ports_.PortSerial(p) == serial) on = p;
    }
    Log("device " + serial + " connected, " +
        (on > 0 ? "on port " + std::to_string(on) : std::string("on no port")));
  }
  if (!any) Log("no device connected");
  // The start-up lines are out, so from here Configure() and UpdateHealth() log changes as they
  // happen. LogHealth() below is called directly because UpdateHealth() stays quiet while the
  // health is unchanged.
  log_choices_ = true;
  keeper_.StartTelling();
  // The health of the settings applied (those of the start-up choices were
  // not told), after the adapter line it refers to.
  LogHealth();
}

void Runtime::LogHealth() {
  if (!health_.ok) {
    // The advice the health line points to, as the window's label gives it.
    const artnet::NodeState& s = node_.state();
    const auto adapter = s.NodeMAC.empty() ? std::nullopt : FindAdapter(s.NodeMAC);
    // The advice is given only when the adapter is present but lacks the node's address. When it
    // isn't found, there is nothing to compare and the health line stands alone.
    if (adapter &&
        std::find(adapter->ipv4.begin(), adapter->ipv4.end(), s.NodeIP) == adapter->ipv4.end()) {
      std::string advice = "advice: adapter " + adapter->name + " (" + s.NodeMAC +
                           ") must have the IP address " + s.NodeIP + " and the subnet mask " +
                           s.NodeSubnetMask;
      // With a settings file the node can take an address the adapter has.
      if (options_.settings != nullptr && !adapter->ipv4.empty()) {
        const std::string& own = adapter->ipv4.front();
        // The dot belongs to the prefix: without it a first octet such as 20 or 100 would match
        // too and be given the wide mask.
        const bool art_net = own.starts_with("2.") || own.starts_with("10.");
        advice += "; or the node answers as " + own + " with NetworkIndex=2 and CustomIP=" + own +
                  (art_net ? " CustomSubnet=255.0.0.0" : " and CustomSubnet= its subnet mask") +
                  " in [ArtNet Control] of " + options_.settings->Describe();
      }
      Log(advice, LogPriority::kWarning);
    }
  }
  Log(health_.detail, health_.ok ? LogPriority::kInfo : LogPriority::kWarning);
}

// The Net comes from the configuration and the Sub-Net from the node's state: Net 0, Sub-Net 1 and
// universe 5 give "0:1:5". to_string() widens the byte to an int, so it prints as a number and not
// as a character.
std::string Runtime::UniverseText(std::uint8_t universe) const {
  return std::to_string(config_.net) + ":" + std::to_string(node_.state().Subnet) + ":" +
         std::to_string(universe);
}

void Runtime::Stop() {
  // Does nothing when Start() never ran or a stop has already been made. The flag falls before the
  // links close, so a device change reported on the way no longer touches the health.
  if (!started_) return;
  started_ = false;
  FollowSacnInput();  // every stream ends with its terminations
  // On the way out a refusal changes nothing: the process ends the links.
  (void)library_.CloseAllLinks();
  (void)library_.UnregisterInputChangeNotification();
  (void)library_.UnregisterInterfaceChangeNotification();
  // The handler holds a pointer to this runtime, and the library outlives it. It is removed after
  // the links are closed, so messages that come during the closing still reach the keeper.
  library_.SetMessageHandler(nullptr);
  if (library_fd_ >= 0 && loop_.watching(library_fd_)) loop_.Unwatch(library_fd_);
  if (probe_ && !probe_->WriteTo(options_.handover_probe)) {
    std::perror(("veltrane: " + options_.handover_probe).c_str());
  }
}

void Runtime::Run() {
  // Set before Start() so that a Call() made while starting or loading runs at once. In threaded
  // mode it would otherwise queue the command and wait for a loop that isn't running yet.
  tls_loop_runtime = this;
  Start();
  LoadSettings();
  LogStartUp();
  Loop();
  Stop();
  tls_loop_runtime = nullptr;
}

void Runtime::Loop() {
  // Set again for a caller that enters here without Run().
  tls_loop_runtime = this;
  // Commands may have been posted before the loop began; they run first. RunDue() then does what
  // is already due and arms the timer, which Start() leaves unarmed.
  RunCommands();
  RunDue();
  loop_.Run([this] { RunDue(); });

  {
    // The flag and the clearing share one lock. Commands queued by Call() refer to an object on
    // the waiting caller's stack, so they must be gone from the queue before the notification lets
    // that caller return.
    const std::lock_guard lock(commands_mutex_);
    finished_ = true;
    commands_.clear();
  }
  commands_done_.notify_all();
}

void Runtime::RequestStop() {
  loop_.Stop();
}

// --- Commands ---

void Runtime::Post(Command command) {
  {
    const std::lock_guard lock(commands_mutex_);
    // Once the loop has ended a command is dropped without a word, as nothing would run it.
    if (finished_) return;
    commands_.push_back(std::move(command));
    // Counted under the same lock as the push, so the number is the command's place in posting
    // order, which Call() uses as its ticket.
    ++posted_;
  }
  loop_.Wake();
}

void Runtime::Call(const Command& command) {
  if (OnRuntimeThread()) {
    RunCommands();  // those posted before it run first
    command(*this);
    Publish();
    return;
  }
  std::uint64_t ticket = 0;
  {
    const std::lock_guard lock(commands_mutex_);
    if (finished_) return;
    // The command is captured by reference and not copied. This holds because the caller stays in
    // the wait below until the command has run or the queue has been cleared. Publishing belongs
    // to the same entry, so the snapshot is out before the wait ends.
    commands_.push_back([&command](Runtime& r) {
      command(r);
      r.Publish();
    });
    ticket = ++posted_;
  }
  loop_.Wake();
  std::unique_lock lock(commands_mutex_);
  // If 4 commands were posted and 2 have run, this one gets ticket 5 and the wait ends once done_
  // reaches 5. The condition is tested before sleeping, so a command that finished before the lock
  // was taken isn't missed.
  commands_done_.wait(lock, [&] { return done_ >= ticket || finished_; });
}

void Runtime::RunCommands() {
  for (;;) {
    Command command;
    {
      const std::lock_guard lock(commands_mutex_);
      if (commands_.empty()) return;
      command = std::move(commands_.front());
      commands_.pop_front();
    }
    // Run without the lock, so that a command may itself post others; those are taken in this same
    // pass, since the loop ends only on an empty queue.
    command(*this);
    {
      const std::lock_guard lock(commands_mutex_);
      ++done_;
    }
    commands_done_.notify_all();
  }
}

// --- Snapshots ---

void Runtime::SetViewerSource(int source) {
  publisher_.SetViewerSource(source);
  if (OnRuntimeThread()) AfterEvents();
}

NodeCounters Runtime::counters() const {
  NodeCounters c;
  for (std::size_t r = 0; r < artnet::kDropReasonCount; ++r) {
    c.dropped[r] = node_.DropCount(static_cast<artnet::DropReason>(r));
  }
  c.send_failures =
      options_.sender != nullptr ? options_.sender->send_failures() : socket_.send_failures();
  return c;
}

void Runtime::FillSnapshot(Snapshot& snapshot) {
  // Kept as the counts a view last saw. The tick compares the current ones with them and asks for
  // a new snapshot only when they differ.
  shown_counters_ = counters();
  snapshot.counters = shown_counters_;
  snapshot.config = config_;
  snapshot.node = node_.state();
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    PortBinding& b = snapshot.ports[static_cast<std::size_t>(p - 1)];
    b.device = ports_.Bound(p) ? ports_.PortSerial(p) : std::string();
    b.mode = ports_.PortMode(p);
    b.status = keeper_.Status(p);
  }
  snapshot.connected = ports_.ConnectedList();
  snapshot.adapters = adapter_list_;
  snapshot.health = health_;
  snapshot.lamp = lamp_;
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    snapshot.failsafe_engaged[static_cast<std::size_t>(p - 1)] = FailsafeEngaged(p);
  }
  snapshot.failsafe_scene = has_failsafe_scene_;
}

void Runtime::AfterEvents() {
  // The publisher goes first, because a snapshot it puts off has a due time that ArmTimer() must
  // take into account.
  publisher_.AfterEvents(Now());
  ArmTimer();
}

// --- Events ---

void Runtime::OnSocketReadable() {
  // The time of the frames' sources (first and last heard, the failsafe):
  // one reading for the whole drain.
  core_.SetTime(Now());
  draining_ = true;
  const auto drained = socket_.Drain(*this);
  draining_ = false;
  // A wake-up that brought no datagram needs no pass of the library.
  if (drained == 0) return;
  HandOverOutput();
  // Without a library descriptor HandOverOutput() did nothing, so there is no wait to measure. The
  // clock is read after the hand-over, so the measured time includes the library's pass.
  if (probe_ && library_fd_ >= 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    probe_->Record(socket_.arrival_times(), now);
  }
}

void Runtime::OnDatagram(std::uint32_t sender, std::span<const std::uint8_t> bytes) {
  // A datagram handed in alone (a test's) is of now; a drain read the clock
  // once for all of its own.
  if (!draining_) core_.SetTime(Now());
  // Programming datagrams reach the node through the log's Dispatch(), which is given the node for
  // that. The return keeps them from being dispatched a second time below.
  if (ProgrammingLog::IsProgramming(bytes)) {
    programming_.Dispatch(node_, sender, bytes, Now());
    AddressingChanged();  // an ArtAddress may move an sACN port's universe
    return;
  }
  node_.DispatchPacket(sender, bytes);
}

void Runtime::HandOverOutput() {
  if (library_fd_ >= 0) DispatchLibrary();
}

// --- The configuration ---

config::Result Runtime::Configure(std::span<const config::Command> commands) {
  // Commands are tried in order on a copy, each seeing the effect of those before it. The first
  // refusal returns with config_ untouched. Only then are the kinds of change gathered into flags,
  // so each follow-up step runs once however many commands asked for it: two device commands for
  // port 1 lead to one Bind().
  config::NodeConfig next = config_;
  for (const config::Command& command : commands) {
    if (config::Result result = config::Apply(next, command); !result) return result;
  }
  config_ = next;
  bool network = false;
  bool addressing = false;
  bool names = false;
  std::array<bool, dmx::kPortCount> device{};
  std::array<bool, dmx::kPortCount> mode{};
  std::array<bool, dmx::kPortCount> merge{};
  std::array<bool, dmx::kPortCount> protocol{};
  bool failsafe = false;
  const auto index = [](int port) { return static_cast<std::size_t>(port - 1); };
  for (const config::Command& command : commands) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, config::ChooseAdapter> ||
                        std::is_same_v<C, config::ChooseNetwork> ||
                        std::is_same_v<C, config::SetCustomNetwork>) {
            network = true;
          } else if constexpr (std::is_same_v<C, config::SetNet> ||
                               std::is_same_v<C, config::SetSubnet> ||
                               std::is_same_v<C, config::SetOutputUniverse> ||
                               std::is_same_v<C, config::SetInputUniverse>) {
            addressing = true;
          } else if constexpr (std::is_same_v<C, config::BindDevice> ||
                               std::is_same_v<C, config::UnbindDevice>) {
            device[index(c.port)] = true;
          } else if constexpr (std::is_same_v<C, config::SetMode>) {
            mode[index(c.port)] = true;
          } else if constexpr (std::is_same_v<C, config::SetMergeMode>) {
            merge[index(c.port)] = true;
          } else if constexpr (std::is_same_v<C, config::SetNames>) {
            names = true;
          } else if constexpr (std::is_same_v<C, config::SetProtocol>) {
            protocol[index(c.port)] = true;
          } else if constexpr (std::is_same_v<C, config::SetFailsafe> ||
                               std::is_same_v<C, config::SetFailsafeTime>) {
            failsafe = true;
          }
          // The node reads the protocols and the sACN priority from the
          // model as it needs them.
        },
        command);
  }
  if (addressing) {
    // The local Net comes into force: told before what follows from it.
    const std::uint8_t net = node_.state().Net;
    if (log_choices_ && config_.net != net) {
      Log("Net " + std::to_string(config_.net) + " (was " + std::to_string(net) + ")");
    }
    ApplyLocalAddressing();
  }
  if (network) ApplyNetwork();
  if (names) {
    artnet::NodeState& s = node_.state();
    // Cleared first, or a shorter name would keep the tail of the old one. std::copy checks no
    // length, so the configuration must hold names that fit these arrays.
    s.ShortName.fill(0);
    s.LongName.fill(0);
    std::copy(config_.short_name.begin(), config_.short_name.end(), s.ShortName.begin());
    std::copy(config_.long_name.begin(), config_.long_name.end(), s.LongName.begin());
    RefreshNameDisplay();
  }
  AddressingChanged();
  FollowSacnInput();
  if (failsafe) {
    ApplyFailsafe();
    if (log_choices_) {
      Log("failsafe: " + std::string(config::FailsafeName(config_.failsafe)) + " after " +
          std::to_string(config_.failsafe_seconds) + " s without data");
    }
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = index(p);
    if (merge[i]) {
      node_.state().MergeLtp[i] = config_.port(p).merge == config::MergeMode::kLtp;
      node_.merge().ApplyModes();  // a port on sACN merges as it is set too
      RefreshMergeIndicators();
    }
    if (protocol[i]) {
      // The sources of the protocol the port left are no longer its own.
      core_.ForgetSources(p, config_.port(p).protocol == config::Protocol::kSacn
                                 ? dmx::Protocol::kArtNet
                                 : dmx::Protocol::kSacn);
      LogProtocol(p);
    }
    // A refusal is told by the keeper, and the port's state shows it.
    if (device[i]) {
      (void)keeper_.Bind(p, Now());
    } else if (mode[i]) {
      (void)keeper_.ApplyMode(p);
    }
  }
  publisher_.MarkChanged();
  return config::Result::Done();
}

void Runtime::SetWebConfiguration(bool on) {
  // Starts from the options in force, so the Art-Net 4 status set by the constructor survives.
  artnet::ReplyOptions options = node_.reply_options();
  options.web_configuration = on;
  node_.SetReplyOptions(options);
}

void Runtime::NameAdapter() {
  // A name that came with the command is kept; the system is asked only when there is a MAC
  // without a name.
  if (config_.adapter.mac.empty() || !config_.adapter.name.empty() || !options_.find_adapter) {
    return;
  }
  if (const auto adapter = options_.find_adapter(config_.adapter.mac)) {
    config_.adapter.name = adapter->name;
  }
}

void Runtime::ApplyNetwork() {
  NameAdapter();
  artnet::UseNetwork(config_, node_.state(), *this, node_);
  // The sACN groups follow the adapter.
  const auto address = artnet::ParseDottedQuad(node_.state().NodeIP);
  // The groups are moved only for an open socket and an address that parses and differs from the
  // last one, so settling on the same network again leaves them alone.
  if (sacn_->socket.is_open() && address && *address != sacn_->adapter) {
    sacn_->adapter = *address;
    std::string error;
    if (!sacn_->socket.SetAdapter(sacn_->adapter, &error)) Log(error);
  }
}

void Runtime::ApplyLocalAddressing() {
  artnet::UseLocalAddressing(config_, node_.state(), *this, node_);
}

void Runtime::RefreshDevices() {
  keeper_.RefreshDevices();
  publisher_.MarkChanged();
}

void Runtime::DevicesChanged() {
  FollowSacnInput();  // a port whose device went ends its sACN stream
  publisher_.MarkChanged();
  if (started_) UpdateHealth();
}

std::optional<DeviceChoice> Runtime::WantedDevice(int port) const {
  // The range is checked first, since the port number indexes the configuration. The answer is
  // what was chosen, whether or not the device is bound now.
  if (port < 1 || port > dmx::kPortCount || config_.port(port).device.empty()) {
    return std::nullopt;
  }
  return DeviceChoice{config_.port(port).device, config_.port(port).mode};
}

void Runtime::OnInterfaceChange() {
  keeper_.OnInterfaceChange(Now());
}

void Runtime::DispatchLibrary() {
  ++dispatches_;
  // Must be a named local: it has to last until Dispatch() below has returned, and a temporary
  // would be gone before the library reads the frames.
  const TestLevels::OnOutput tested(test_levels_, frames_);  // the library reads them in its pass
  library_.Dispatch();
}

void Runtime::FollowSync(Clock::time_point now) {
  // New syncs are looked at before the deadline, so one that arrived just in time renews it. A
  // sync seen at second 10 sets the deadline to 14, and the first call at 14 or later without
  // another ends the mode.
  if (node_.SyncsTaken() != syncs_seen_) {
    syncs_seen_ = node_.SyncsTaken();
    sync_deadline_ = now + kSyncTimeout;
  }
  if (node_.SyncMode() && now >= sync_deadline_) {
    node_.EndSyncMode();
    HandOverOutput();  // what was held goes out now
  }
  if (node_.SyncMode() == sync_logged_) return;
  sync_logged_ = node_.SyncMode();
  if (sync_logged_) {
    Log("sync mode: ArtDmx output is held and sent on each ArtSync from " +
        artnet::FormatDottedQuad(node_.SyncSource()));
  } else {
    // The mode can also end inside the node. A deadline that hasn't passed yet tells that case
    // from the time-out above.
    Log(now >= sync_deadline_
            ? "sync mode ended: no ArtSync for 4 s; ArtDmx output is sent at once"
            : "sync mode ended: two senders merge; ArtDmx output is sent at once");
  }
  publisher_.MarkChanged();
}

void Runtime::RunDue() {
  const Clock::time_point now = Now();
  if (started_) FollowSync(now);
  if (started_) {
    if (sacn_->sender.SendDiscoveryIfDue(now)) sacn_->sender.Flush();
    if (const auto due = sacn_->receiver.NextDeadline(); due && now >= *due) {
      sacn_->receiver.Expire(now);
    }
    // Looked at after Expire(), so that output changed by datagrams and by a source timing out
    // leaves in a single hand-over.
    if (sacn_->output_changed) {
      sacn_->output_changed = false;
      HandOverOutput();
    }
  }
  if (started_) keeper_.RunDue(now);
  if (started_ && now >= next_tick_) {
    node_.OnTick();
    FollowSacnInput();
    // Every port sending sACN, on every tick: a receiver drops a source
    // silent for 2.5 s, so Art-Net's one port a tick (each port once in four
    // seconds) would lose the node whenever its input holds still.
    for (int p = 1; p <= dmx::kPortCount; ++p) SacnRefresh(p);
    UpdateHealth();  // an address comes and goes with DHCP or a cable
    if (test_levels_.Expire()) HandOverOutput();
    const NodeCounters counts = counters();
    // Drops and send failures don't mark the snapshot themselves; the tick does it here, so a
    // flood of them costs at most one mark a second.
    if (counts != shown_counters_) publisher_.MarkChanged();
    if (auto line = counter_log_.Check(now, counts)) Log(*line, LogPriority::kWarning);
    // Counted from the planned time and not from now, so small delays don't add up: a tick due at
    // 10.0 and run at 10.3 is followed by 11.0. Run at 12.5, 11.0 is already past and the next one
    // is at 13.5.
    next_tick_ += kTickInterval;
    // A loop held up past a whole period ticks once, not in a burst.
    if (next_tick_ <= now) next_tick_ = now + kTickInterval;
  }
  if (started_) rdm_->node().RunDue();
  if (started_) FollowFailsafe();
  publisher_.PublishIfDue(now);
  AfterEvents();
}

void Runtime::ArmTimer() {
  if (!started_) return;
  // The timer gets the earliest of the deadlines, and the tick is one of them, so the loop sleeps
  // no longer than to the next tick. The failsafe and the test levels have no deadline of their
  // own here; RunDue() looks at them by the tick at the latest.
  Clock::time_point due = next_tick_;
  if (const auto publish = publisher_.due(); publish && *publish < due) due = *publish;
  // Counted only while sync mode runs. Afterwards the old deadline lies in the past and would make
  // the timer fire again and again.
  if (node_.SyncMode() && sync_deadline_ < due) due = sync_deadline_;
  if (const auto sacn = sacn_->receiver.NextDeadline(); sacn && *sacn < due) due = *sacn;
  if (const auto sacn = sacn_->sender.NextDeadline(); sacn && *sacn < due) due = *sacn;
  if (const auto rdm = rdm_->node().NextDeadline(); rdm && *rdm < due) due = *rdm;
  if (const auto retry = keeper_.NextDeadline(); retry && *retry < due) due = *retry;
  loop_.ArmTimer(due);
}

// --- NodeDisplay ---

void Runtime::RefreshAddressDisplay() {
  publisher_.MarkChanged();
}

void Runtime::RefreshNameDisplay() {
  publisher_.MarkChanged();
}

void Runtime::RefreshMergeIndicators() {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    // The node calls for a refresh without saying which port changed, so each port is compared
    // with what the log last said and only the changes give a line.
    if (node_.state().Merging[i] != merging_logged_[i]) {
      merging_logged_[i] = node_.state().Merging[i];
      Log("port " + std::to_string(p) +
          (merging_logged_[i] ? ": merging the output of two sources"
                              : ": merge ended, one source left"));
    }
  }
  publisher_.MarkChanged();
}

void Runtime::RefreshInputIndicators() {
  publisher_.MarkChanged();
}

void Runtime::SetLampColour(artnet::LampColour colour) {
  // lamp_ is empty until the first colour arrives, and an empty optional differs from any colour,
  // so the first one marks the snapshot as well.
  if (lamp_ != colour) publisher_.MarkChanged();
  lamp_ = colour;
}

void Runtime::AddressChanged() {
  publisher_.MarkChanged();
  if (started_) UpdateHealth();
}

void Runtime::UpdateHealth() {
  Health h = AssessHealth(options_.port, options_.sender != nullptr || socket_.is_open(),
                          socket_error_, node_.state(), options_.find_adapter);
  // A port still without its wanted device is added to the network's health. Only the first such
  // port is told; the next one shows once that is settled.
  if (const int port = keeper_.FirstNotBound(); port > 0) {
    h = WithDevice(std::move(h), port, keeper_.Status(port));
  }
  // Called on every tick, so an unchanged result must end here, or the log and the health callback
  // would repeat each second. The line and the ok flag decide; a different detail alone isn't a
  // change.
  if (h.line == health_.line && h.ok == health_.ok) return;
  health_ = h;
  publisher_.MarkChanged();
  // Until the settings are applied the health is that of the start-up
  // choices: LogStartUp() tells the one the settings gave.
  if (log_choices_) LogHealth();
  // Not held back by log_choices_: the callback also hears the health of the start-up choices,
  // before the log does.
  if (options_.health_changed) options_.health_changed(health_);
}

}  // namespace veltrane::runtime
