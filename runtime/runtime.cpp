#include "runtime/runtime.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <type_traits>
#include <utility>
#include <variant>

#include "artnet/addressing.h"
#include "artnet/dotted_quad.h"
#include "artnet/start_up.h"
#include "ports/interface_modes.h"

namespace veltrane::runtime {
namespace {

// The runtime whose loop runs on this thread, if any.
thread_local const Runtime* tls_loop_runtime = nullptr;

enum : std::uint64_t { kSocketEvent = 1, kLibraryEvent, kTimerEvent, kCommandEvent };

void AddToEpoll(int epoll_fd, int fd, std::uint64_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

void ReadCounter(int fd) {
  std::uint64_t value = 0;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace

Runtime::Runtime(ports::DriverLibrary& library, artnet::AdapterLister& adapters, Clock& clock,
                 RuntimeOptions options)
    : library_(library),
      adapters_(adapters),
      clock_(clock),
      options_(options),
      node_(frames_, options.sender != nullptr ? *options.sender : socket_, *this, config_),
      ports_(library, frames_) {
  if (options_.sender == nullptr && !socket_.Open(options_.port, &socket_error_)) {
    AddMessage(socket_error_);
  }
  if (!options_.handover_probe.empty()) {
    socket_.RecordArrivalTimes();
    probe_ = std::make_unique<HandOverProbe>();
  }
  command_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

Runtime::~Runtime() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (timer_fd_ >= 0) ::close(timer_fd_);
  if (command_fd_ >= 0) ::close(command_fd_);
}

bool Runtime::OnRuntimeThread() const {
  return !threaded_ || tls_loop_runtime == this;
}

// --- Lifecycle ---

void Runtime::Start() {
  for (auto& f : frames_.PortOutFrame) f = {};
  for (auto& f : frames_.PortInFrame) f = {};
  node_.ClearInputCopies();
  // Every port unbound in mode 0, both flags false.
  ports_.Reset();
  library_.RegisterInterfaceChangeNotification([this] { OnInterfaceChange(); });
  library_.RegisterInputChangeNotification([this] { node_.OnInputChange(); });
  library_fd_ = library_.NotificationFd();
  last_connected_ = ports_.RefreshDevices();
  logged_binding_ = {};
  log_choices_ = false;
  merging_logged_ = {};
  adapter_list_ = artnet::ListAdapters(adapters_);
  artnet::StartNode(node_, config_, adapter_list_, *this);
  NameAdapter();
  const Clock::time_point now = Now();
  next_tick_ = now + kTickInterval;
  last_publish_ = now - kSnapshotInterval;
  started_ = true;
  changed_ = true;
  UpdateHealth();
}

std::optional<std::string> Runtime::LoadSettings() {
  if (options_.settings == nullptr) return std::nullopt;
  auto message = options_.settings->LoadState(*this);
  if (message) {
    AddMessage(*message);
    // One log line per problem.
    std::size_t from = 0;
    while (from <= message->size()) {
      const std::size_t end = std::min(message->find('\n', from), message->size());
      Log(message->substr(from, end - from));
      from = end + 1;
    }
  }
  changed_ = true;
  return message;
}

std::optional<std::string> Runtime::SaveSettings() {
  if (options_.settings == nullptr) return std::nullopt;
  auto message = options_.settings->SaveState(*this);
  Log(message ? *message : "settings saved to " + options_.settings->Describe());
  return message;
}

void Runtime::LogStartUp() {
  const artnet::NodeState& s = node_.state();
  if (options_.settings != nullptr) Log("settings " + options_.settings->Describe());
  if (s.NodeMAC.empty()) {
    Log("no adapter chosen: the node answers no poll");
  } else {
    Log("adapter " + s.NodeMAC + ", node address " + s.NodeIP + " mask " + s.NodeSubnetMask +
        ", replies to " + s.BroadcastIP);
  }
  Log(socket_.is_open() ? "listening on UDP port " + std::to_string(options_.port)
                        : (socket_error_.empty() ? "no socket (test)" : socket_error_));
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    if (ports_.Bound(p)) {
      logged_binding_[i] = BindingText(p);
      Log("port " + std::to_string(p) + ": " + logged_binding_[i]);
    } else if (!config_.port(p).device.empty()) {
      Log("port " + std::to_string(p) + ": device " + config_.port(p).device + " is not connected; " +
          (options_.rebind_devices ? "it is bound when it appears" : "the port stays unbound"));
    } else {
      logged_binding_[i] = "no device";
      Log("port " + std::to_string(p) + ": no device");
    }
  }
  log_choices_ = true;
}

void Runtime::Stop() {
  if (!started_) return;
  started_ = false;
  library_.CloseAllLinks();
  library_.UnregisterInputChangeNotification();
  library_.UnregisterInterfaceChangeNotification();
  if (probe_ && !probe_->WriteTo(options_.handover_probe)) {
    std::perror(("veltrane: " + options_.handover_probe).c_str());
  }
}

void Runtime::Run() {
  tls_loop_runtime = this;
  Start();
  LoadSettings();
  LogStartUp();
  Loop();
  Stop();
  tls_loop_runtime = nullptr;
}

void Runtime::Loop() {
  tls_loop_runtime = this;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (socket_.is_open()) AddToEpoll(epoll_fd_, socket_.fd(), kSocketEvent);
  if (library_fd_ >= 0) AddToEpoll(epoll_fd_, library_fd_, kLibraryEvent);
  AddToEpoll(epoll_fd_, timer_fd_, kTimerEvent);
  AddToEpoll(epoll_fd_, command_fd_, kCommandEvent);
  RunCommands();
  RunDue();

  std::array<epoll_event, 4> events{};
  while (!stop_requested_.load(std::memory_order_acquire)) {
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("veltrane: epoll_wait");
      break;
    }
    // Commands first: a user's change made before a datagram arrived is in
    // force when it is handled.
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kCommandEvent) {
        ReadCounter(command_fd_);
        RunCommands();
      }
    }
    for (int i = 0; i < n; ++i) {
      switch (events[i].data.u64) {
        case kSocketEvent:
          OnSocketReadable();
          break;
        case kLibraryEvent:
          DispatchLibrary();
          break;
        case kTimerEvent:
          ReadCounter(timer_fd_);
          break;
        default:
          break;
      }
    }
    RunDue();
  }

  {
    const std::lock_guard lock(commands_mutex_);
    finished_ = true;
    commands_.clear();
  }
  commands_done_.notify_all();
}

void Runtime::RequestStop() {
  stop_requested_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(command_fd_, &one, sizeof one);
}

// --- Commands ---

void Runtime::Post(Command command) {
  {
    const std::lock_guard lock(commands_mutex_);
    if (finished_) return;
    commands_.push_back(std::move(command));
    ++posted_;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(command_fd_, &one, sizeof one);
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
    commands_.push_back([&command](Runtime& r) {
      command(r);
      r.Publish();
    });
    ticket = ++posted_;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(command_fd_, &one, sizeof one);
  std::unique_lock lock(commands_mutex_);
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
    command(*this);
    {
      const std::lock_guard lock(commands_mutex_);
      ++done_;
    }
    commands_done_.notify_all();
  }
}

// --- Snapshots ---

void Runtime::SetSnapshotSink(SnapshotSink* sink) {
  const std::lock_guard lock(snapshot_mutex_);
  sink_ = sink;
  wake_pending_ = false;
}

Snapshot Runtime::TakeSnapshot() {
  const std::lock_guard lock(snapshot_mutex_);
  Snapshot copy = snapshot_;
  snapshot_.messages.clear();
  wake_pending_ = false;
  return copy;
}

void Runtime::SetViewerSource(int source) {
  viewer_source_.store(source, std::memory_order_relaxed);
  {
    const std::lock_guard lock(snapshot_mutex_);
    viewer_watch_ = 0;  // a view that switches refreshes by itself
  }
  if (OnRuntimeThread()) AfterEvents();
}

bool Runtime::WatchViewerFrame(int source, const dmx::DmxFrame& shown) {
  if (source < 1 || source > 2 * dmx::kPortCount) return false;
  const std::lock_guard lock(snapshot_mutex_);
  if (source != viewer_source_.load(std::memory_order_relaxed) ||
      viewer_frames_[static_cast<std::size_t>(source - 1)] != shown) {
    return false;
  }
  viewer_watch_ = source;
  return true;
}

bool Runtime::CopyViewerFrame(int source, dmx::DmxFrame& frame) const {
  if (source < 1 || source > 2 * dmx::kPortCount) return false;
  const std::lock_guard lock(snapshot_mutex_);
  frame = viewer_frames_[static_cast<std::size_t>(source - 1)];
  return true;
}

void Runtime::AddMessage(std::string message) {
  pending_messages_.push_back(std::move(message));
}

void Runtime::Publish() {
  const std::lock_guard lock(snapshot_mutex_);
  snapshot_.sequence = ++published_;
  snapshot_.config = config_;
  snapshot_.node = node_.state();
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    PortBinding& b = snapshot_.ports[static_cast<std::size_t>(p - 1)];
    b.device = ports_.Bound(p) ? ports_.PortSerial(p) : std::string();
    b.mode = ports_.PortMode(p);
  }
  snapshot_.connected = ports_.ConnectedList();
  snapshot_.adapters = adapter_list_;
  snapshot_.health = health_;
  snapshot_.lamp = lamp_;
  for (auto& m : pending_messages_) snapshot_.messages.push_back(std::move(m));
  pending_messages_.clear();
  changed_ = false;
  last_publish_ = Now();
  publish_due_.reset();
  if (sink_ != nullptr && !wake_pending_) {
    wake_pending_ = true;
    sink_->SnapshotReady();
  }
}

void Runtime::AfterEvents() {
  // The viewer draws on its own thread from this copy, never from the
  // frames the merge and the library write.
  if (const int source = viewer_source_.load(std::memory_order_relaxed); source > 0) {
    const int port = (source + 1) / 2;
    const bool output = source % 2 == 1;
    const dmx::DmxFrame& frame = output ? frames_.PortOutFrame[static_cast<std::size_t>(port - 1)]
                                          : frames_.PortInFrame[static_cast<std::size_t>(port - 1)];
    const std::lock_guard lock(snapshot_mutex_);
    dmx::DmxFrame& copy = viewer_frames_[static_cast<std::size_t>(source - 1)];
    if (viewer_watch_ == source && copy != frame) {
      viewer_watch_ = 0;
      if (sink_ != nullptr) sink_->ViewerFrameChanged();
    }
    copy = frame;
  }
  if (changed_ || !pending_messages_.empty()) {
    const Clock::time_point due = last_publish_ + kSnapshotInterval;
    if (Now() >= due) {
      Publish();
    } else {
      publish_due_ = due;
    }
  }
  ArmTimer();
}

// --- Events ---

void Runtime::OnSocketReadable() {
  if (socket_.Drain(*this) == 0) return;
  HandOverOutput();
  if (probe_ && library_fd_ >= 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    probe_->Record(socket_.arrival_times(), now);
  }
}

void Runtime::OnDatagram(std::uint32_t sender, std::span<const std::uint8_t> bytes) {
  // The OpCode's high byte, after the ID and its low byte (0x00 for both).
  constexpr std::size_t kOpCodeHigh = 9;
  if (bytes.size() > kOpCodeHigh && bytes[kOpCodeHigh - 1] == 0x00 &&
      (bytes[kOpCodeHigh] == 0x60 || bytes[kOpCodeHigh] == 0x70)) {
    DispatchProgramming(sender, bytes);
    return;
  }
  node_.DispatchPacket(sender, bytes);
}

void Runtime::DispatchProgramming(std::uint32_t sender, std::span<const std::uint8_t> bytes) {
  const artnet::NodeState before = node_.state();
  const artnet::DropReason dropped = node_.DispatchPacket(sender, bytes);
  if (options_.log == nullptr || dropped != artnet::DropReason::kNone) return;
  const artnet::NodeState& after = node_.state();
  std::string changes;
  const auto add = [&changes](const std::string& what) {
    changes += changes.empty() ? ": " : ", ";
    changes += what;
  };
  if (after.ShortName != before.ShortName) {
    add("short name \"" + artnet::NameFieldText(after.ShortName) + "\"");
  }
  if (after.LongName != before.LongName) add("long name \"" + artnet::NameFieldText(after.LongName) + "\"");
  if (after.Subnet != before.Subnet) add("sub-net " + std::to_string(after.Subnet));
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    const std::string port = "port " + std::to_string(i + 1);
    if (after.UniOut[i] != before.UniOut[i]) {
      add(port + " output universe " + std::to_string(after.UniOut[i]));
    }
    if (after.UniIn[i] != before.UniIn[i]) {
      add(port + " input universe " + std::to_string(after.UniIn[i]));
    }
    if (after.InputEnabled[i] != before.InputEnabled[i]) {
      add(port + " input " + (after.InputEnabled[i] ? "on" : "off"));
    }
    if (after.MergeLtp[i] != before.MergeLtp[i]) {
      add(port + " merge " + (after.MergeLtp[i] ? "LTP" : "HTP"));
    }
  }
  if (after.Indicator != before.Indicator) {
    add(after.Indicator == artnet::IndicatorMode::kLocate ? "locate"
        : after.Indicator == artnet::IndicatorMode::kMute ? "indicator muted"
                                                          : "indicator normal");
  }
  if (after.NetworkProgrammed != before.NetworkProgrammed) {
    add(after.NetworkProgrammed ? "addressing now from the network"
                                : "addressing back to the local choice");
  }
  // A flood is the node's to take, not the log's: past the lines of a
  // second, the rest is counted and told once the next second starts.
  const Clock::time_point now = Now();
  if (now - programming_second_ >= std::chrono::seconds(1)) {
    if (programming_unlogged_ > 0) {
      Log(std::to_string(programming_unlogged_) +
          " more ArtAddress/ArtInput not logged in the second before");
    }
    programming_second_ = now;
    programming_lines_ = 0;
    programming_unlogged_ = 0;
  }
  if (programming_lines_ >= kProgrammingLinesPerSecond) {
    ++programming_unlogged_;
    return;
  }
  ++programming_lines_;
  const std::string what = bytes[9] == 0x60 ? "ArtAddress" : "ArtInput";
  Log(what + " from " + artnet::FormatDottedQuad(sender) +
      (changes.empty() ? std::string(": nothing changed") : changes));
}

void Runtime::HandOverOutput() {
  if (library_fd_ >= 0) DispatchLibrary();
}

// --- The configuration ---

config::Result Runtime::Configure(std::span<const config::Command> commands) {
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
  const auto index = [](int port) { return static_cast<std::size_t>(port - 1); };
  for (const config::Command& command : commands) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, config::ChooseAdapter> ||
                        std::is_same_v<C, config::ChooseNetwork> ||
                        std::is_same_v<C, config::SetCustomNetwork>) {
            network = true;
          } else if constexpr (std::is_same_v<C, config::SetSubnet> ||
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
          }
          // The Net is kept; the node answers on Net 0 until it takes it.
        },
        command);
  }
  if (addressing) ApplyLocalAddressing();
  if (network) ApplyNetwork();
  if (names) {
    artnet::NodeState& s = node_.state();
    s.ShortName.fill(0);
    s.LongName.fill(0);
    std::copy(config_.short_name.begin(), config_.short_name.end(), s.ShortName.begin());
    std::copy(config_.long_name.begin(), config_.long_name.end(), s.LongName.begin());
    RefreshNameDisplay();
  }
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = index(p);
    if (merge[i]) {
      node_.state().MergeLtp[i] = config_.port(p).merge == config::MergeMode::kLtp;
      RefreshMergeIndicators();
    }
    if (device[i]) {
      BindConfigured(p);
    } else if (mode[i]) {
      ports_.SetMode(p, config_.port(p).mode);
      LogBinding(p);
    }
  }
  changed_ = true;
  return config::Result::Done();
}

void Runtime::BindConfigured(int port) {
  const config::PortConfig& want = config_.port(port);
  bool elsewhere = false;  // another port has the device: this one waits for it
  for (int q = 1; q <= dmx::kPortCount; ++q) {
    elsewhere = elsewhere || (q != port && ports_.PortSerial(q) == want.device);
  }
  if (want.device.empty()) {
    ports_.Unbind(port);
  } else if (elsewhere ||
             !ports::SerialConnected(ports_.ConnectedList(), ports::TextToSerial(want.device))) {
    // Not there: the port waits for it (a service binds it when it comes).
    ports_.Unbind(port);
  } else {
    const ports::LibraryResult bound = ports_.Bind(port, want.device);
    if (!ports::Succeeded(bound)) {
      ports_.Unbind(port);
      TellNotOpened(port, want.device, bound);
    } else if (want.mode != 0) {
      ports_.SetMode(port, want.mode);
    }
  }
  LogBinding(port);
}

void Runtime::LogBinding(int port) {
  if (!log_choices_) return;
  const auto i = static_cast<std::size_t>(port - 1);
  const std::string what = BindingText(port);
  if (what != logged_binding_[i]) Log("port " + std::to_string(port) + ": " + what);
  logged_binding_[i] = what;
}

void Runtime::NameAdapter() {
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
}

void Runtime::ApplyLocalAddressing() {
  artnet::UseLocalAddressing(config_, node_.state(), *this, node_);
}

void Runtime::RefreshDevices() {
  ports_.RefreshDevices();
  changed_ = true;
}

std::string Runtime::BindingText(int port) const {
  if (!ports_.Bound(port)) return "no device";
  const int mode = ports_.PortMode(port);
  return "device " + ports_.PortSerial(port) + " in mode " +
         std::string(ports::kInterfaceModeTexts.at(static_cast<std::size_t>(mode)));
}

void Runtime::TellNotOpened(int port, const std::string& serial, ports::LibraryResult result) {
  const auto i = static_cast<std::size_t>(port - 1);
  const std::string line = "port " + std::to_string(port) + ": device " + serial +
                           " could not be opened (" + ports::FailureText(result) +
                           "); the port is not bound and waits for it";
  Log(line);
  logged_binding_[i] = "no device";
  AddMessage("Port " + std::to_string(port) + ": device " + serial + " could not be opened (" +
             ports::FailureText(result) + "). The port is not bound.");
}

void Runtime::WaitForDevice(int port, const std::string& serial, int mode) {
  if (port < 1 || port > dmx::kPortCount) return;
  Configure(config::BindDevice{port, serial, mode});
}

std::optional<DeviceChoice> Runtime::WantedDevice(int port) const {
  if (port < 1 || port > dmx::kPortCount || config_.port(port).device.empty()) {
    return std::nullopt;
  }
  return DeviceChoice{config_.port(port).device, config_.port(port).mode};
}

void Runtime::OnInterfaceChange() {
  std::array<std::string, dmx::kPortCount> bound;
  for (int p = 1; p <= dmx::kPortCount; ++p)
    bound[static_cast<std::size_t>(p - 1)] = ports_.PortSerial(p);
  ports_.FollowDevices();
  changed_ = true;
  const ports::InterfaceList& now = ports_.ConnectedList();
  for (const auto& serial : now) {
    if (ports::SerialToText(serial) == ports::kNoSerialText) break;
    if (!ports::SerialConnected(last_connected_, serial)) {
      Log("device " + ports::SerialToText(serial) + " plugged in");
    }
  }
  for (const auto& serial : last_connected_) {
    if (ports::SerialToText(serial) == ports::kNoSerialText) break;
    if (!ports::SerialConnected(now, serial)) {
      Log("device " + ports::SerialToText(serial) + " unplugged");
    }
  }
  last_connected_ = now;
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    if (bound[i] != ports::kNoSerialText && ports_.PortSerial(p) == ports::kNoSerialText) {
      Log("port " + std::to_string(p) + ": released, its device " + bound[i] + " went away; " +
          (options_.rebind_devices ? "it is bound again when it comes back"
                                   : "bind it again in the window"));
      logged_binding_[i] = "no device";
    }
  }
  if (!options_.rebind_devices) return;
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const std::string& want = config_.port(p).device;
    if (want.empty() || ports_.Bound(p)) continue;
    if (!ports::SerialConnected(now, ports::TextToSerial(want))) continue;
    Rebind(p);
  }
}

void Runtime::Rebind(int port) {
  const auto i = static_cast<std::size_t>(port - 1);
  const config::PortConfig want = config_.port(port);
  // Another port that has the device keeps it.
  for (int q = 1; q <= dmx::kPortCount; ++q) {
    if (q != port && ports_.PortSerial(q) == want.device) return;
  }
  const ports::LibraryResult bound = ports_.Bind(port, want.device);
  if (!ports::Succeeded(bound)) {
    TellNotOpened(port, want.device, bound);
    return;
  }
  ports_.SetMode(port, want.mode);
  changed_ = true;
  logged_binding_[i] = BindingText(port);
  Log("port " + std::to_string(port) + ": bound again to " + logged_binding_[i]);
}

void Runtime::DispatchLibrary() {
  ++dispatches_;
  library_.Dispatch();
}

void Runtime::RunDue() {
  const Clock::time_point now = Now();
  if (started_ && now >= next_tick_) {
    node_.Timer1Timer();
    UpdateHealth();  // an address comes and goes with DHCP or a cable
    next_tick_ += kTickInterval;
    // A loop held up past a whole period ticks once, not in a burst.
    if (next_tick_ <= now) next_tick_ = now + kTickInterval;
  }
  if (publish_due_ && now >= *publish_due_) Publish();
  AfterEvents();
}

void Runtime::ArmTimer() {
  if (timer_fd_ < 0 || !started_) return;
  Clock::time_point due = next_tick_;
  if (publish_due_ && *publish_due_ < due) due = *publish_due_;
  // Unchanged deadline: no system call (this runs after every event).
  if (armed_ && due == armed_for_) return;
  armed_ = true;
  armed_for_ = due;
  const auto since_epoch = due.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  itimerspec deadline{};
  deadline.it_value.tv_sec = static_cast<time_t>(secs.count());
  deadline.it_value.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
  if (deadline.it_value.tv_sec == 0 && deadline.it_value.tv_nsec == 0)
    deadline.it_value.tv_nsec = 1;
  ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &deadline, nullptr);
}

// --- NodeDisplay ---

void Runtime::RefreshAddressDisplay() {
  changed_ = true;
}

void Runtime::RefreshNameDisplay() {
  changed_ = true;
}

void Runtime::RefreshMergeIndicators() {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    if (node_.state().Merging[i] != merging_logged_[i]) {
      merging_logged_[i] = node_.state().Merging[i];
      Log("port " + std::to_string(p) +
          (merging_logged_[i] ? ": merging the output of two sources"
                              : ": merge ended, one source left"));
    }
  }
  changed_ = true;
}

void Runtime::RefreshInputIndicators() {
  changed_ = true;
}

void Runtime::SetLampColour(artnet::LampColour colour) {
  if (lamp_ != colour) changed_ = true;
  lamp_ = colour;
}

void Runtime::NetworkFormChanged() {
  changed_ = true;
  if (started_) UpdateHealth();
}

void Runtime::UpdateHealth() {
  const artnet::NodeState& s = node_.state();
  std::string line;
  std::string detail;
  bool ok = false;
  const std::string port = std::to_string(options_.port);
  if (options_.sender == nullptr && !socket_.is_open()) {
    const bool taken = socket_error_.find("in use") != std::string::npos;
    line = "Not listening: UDP port " + port + (taken ? " is taken" : " could not be opened");
    detail = socket_error_;
  } else if (s.NodeMAC.empty()) {
    line = "No adapter chosen: no poll is answered";
    detail = "No network adapter is chosen, so the node has no address and answers no poll.";
  } else {
    const auto adapter = options_.find_adapter ? options_.find_adapter(s.NodeMAC) : std::nullopt;
    const bool holds = adapter && std::find(adapter->ipv4.begin(), adapter->ipv4.end(), s.NodeIP) !=
                                      adapter->ipv4.end();
    if (!adapter) {
      line = "Listening, but adapter " + s.NodeMAC + " is gone";
      detail = "Listening on UDP port " + port + ", but no adapter has the MAC address " +
               s.NodeMAC + ": nothing the node sends reaches the network.";
    } else if (!holds) {
      line = "Listening; " + adapter->name + " lacks " + s.NodeIP;
      detail = "Listening on UDP port " + port + ", but adapter " + adapter->name + " (" +
               s.NodeMAC + ") does not hold the node's address " + s.NodeIP +
               ": give it that address, as the advice above says.";
    } else {
      ok = true;
      line = "Listening on UDP " + port + " at " + s.NodeIP + " (" + adapter->name + ")";
      detail = "Listening on UDP port " + port + " of every address; the node answers as " +
               s.NodeIP + " on adapter " + adapter->name + ".";
    }
  }
  if (line == health_.line && ok == health_.ok) return;
  health_ = Health{line, detail, ok};
  changed_ = true;
  Log(detail);
}

}  // namespace veltrane::runtime
