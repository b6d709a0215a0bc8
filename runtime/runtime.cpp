#include "runtime/runtime.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "artnet/addressing.h"
#include "artnet/start_up.h"

namespace veltrane::runtime {
namespace {

// The runtime whose loop runs on this thread, if any.
thread_local const Runtime* tls_loop_runtime = nullptr;

}  // namespace

Runtime::Runtime(ports::DriverLibrary& library, artnet::AdapterLister& adapters, Clock& clock,
                 RuntimeOptions options)
    : library_(library),
      adapters_(adapters),
      clock_(clock),
      options_(options),
      node_(frames_, options.sender != nullptr ? *options.sender : socket_, *this, network_),
      ports_(library, frames_),
      programming_(options.log),
      loop_([this](const std::string& message) { TellLoopFailure(message); }) {
  ports_.SetView(this);
  loop_.OnWake([this] { RunCommands(); });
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

Runtime::~Runtime() = default;

void Runtime::TellLoopFailure(const std::string& message) {
  if (loop_error_.empty()) loop_error_ = message;
  Log(message);
  AddMessage(message);
}

bool Runtime::OnRuntimeThread() const {
  return !threaded_ || tls_loop_runtime == this;
}

// --- Lifecycle ---

void Runtime::Start() {
  for (auto& f : frames_.PortOutFrame) f = {};
  for (auto& f : frames_.PortInFrame) f = {};
  node_.ClearInputCopies();
  // Both flags false, the interface boxes at "No Interface", the mode boxes
  // at "0: Standby", every port unbound.
  ports_.Reset();
  library_.RegisterInterfaceChangeNotification([this] { OnInterfaceChange(); });
  library_.RegisterInputChangeNotification([this] { node_.OnInputChange(); });
  if (library_fd_ >= 0 && loop_.watching(library_fd_)) loop_.Unwatch(library_fd_);  // no Stop()
  library_fd_ = library_.NotificationFd();
  if (library_fd_ >= 0) {
    loop_.Watch(library_fd_, "the driver library's notifications", [this] { DispatchLibrary(); });
  }
  library_.GetAllConnectedInterfaces(last_connected_);
  wanted_ = {};
  logged_binding_ = {};
  log_choices_ = false;
  merging_logged_ = {};
  artnet::StartNode(node_, network_, adapters_, *this);
  const Clock::time_point now = Now();
  next_tick_ = now + kTickInterval;
  publisher_.Restart(now);
  counter_log_.Start(now, counters());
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
    while (from <= message->size()) {
      const std::size_t end = std::min(message->find('\n', from), message->size());
      Log(message->substr(from, end - from));
      from = end + 1;
    }
  }
  publisher_.MarkChanged();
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
    const std::string& serial = ports_.PortSerial(p);
    const auto i = static_cast<std::size_t>(p - 1);
    if (serial != ports::kNoSerialText) {
      logged_binding_[i] = "device " + serial + " in mode " + ports_.IfCBox(p).Text();
      Log("port " + std::to_string(p) + ": " + logged_binding_[i]);
    } else if (wanted_[i]) {
      Log("port " + std::to_string(p) + ": device " + wanted_[i]->serial + " is not connected; " +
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
  if (library_fd_ >= 0 && loop_.watching(library_fd_)) loop_.Unwatch(library_fd_);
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
  RunCommands();
  RunDue();
  loop_.Run([this] { RunDue(); });

  {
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
    if (finished_) return;
    commands_.push_back(std::move(command));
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
    commands_.push_back([&command](Runtime& r) {
      command(r);
      r.Publish();
    });
    ticket = ++posted_;
  }
  loop_.Wake();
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
  shown_counters_ = counters();
  snapshot.counters = shown_counters_;
  snapshot.status = status_;
  snapshot.network = network_;
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    snapshot.if_box[static_cast<std::size_t>(p - 1)] = ports_.IfBox(p);
    snapshot.if_cbox[static_cast<std::size_t>(p - 1)] = ports_.IfCBox(p);
  }
}

void Runtime::AfterEvents() {
  publisher_.AfterEvents(Now());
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
  if (ProgrammingLog::IsProgramming(bytes)) {
    programming_.Dispatch(node_, sender, bytes, Now());
    return;
  }
  node_.DispatchPacket(sender, bytes);
}

void Runtime::HandOverOutput() {
  if (library_fd_ >= 0) DispatchLibrary();
}

void Runtime::IfBoxChange(int port) {
  ports_.IfBoxNChange(port);
  RecordChoice(port);
}

void Runtime::IfCBoxChange(int port) {
  ports_.IfCBoxNChange(port);
  ShowPort(port);  // the settings file sets the mode box from the program
  RecordChoice(port);
}

void Runtime::RecordChoice(int port) {
  if (port < 1 || port > dmx::kPortCount) return;
  const auto i = static_cast<std::size_t>(port - 1);
  const std::string& serial = ports_.PortSerial(port);
  const int mode = ports_.IfCBox(port).selected;
  if (log_choices_) {
    const std::string what = serial == ports::kNoSerialText
                                 ? std::string("no device")
                                 : "device " + serial + " in mode " + ports_.IfCBox(port).Text();
    if (what != logged_binding_[i]) Log("port " + std::to_string(port) + ": " + what);
    logged_binding_[i] = what;
  }
  if (serial == ports::kNoSerialText) {
    wanted_[i].reset();
    return;
  }
  wanted_[i] = DeviceChoice{serial, mode};
}

void Runtime::WaitForDevice(int port, const std::string& serial, int mode) {
  if (port < 1 || port > dmx::kPortCount) return;
  wanted_[static_cast<std::size_t>(port - 1)] = DeviceChoice{serial, mode};
}

std::optional<DeviceChoice> Runtime::WantedDevice(int port) const {
  if (port < 1 || port > dmx::kPortCount) return std::nullopt;
  return wanted_[static_cast<std::size_t>(port - 1)];
}

void Runtime::OnInterfaceChange() {
  std::array<std::string, dmx::kPortCount> bound;
  for (int p = 1; p <= dmx::kPortCount; ++p)
    bound[static_cast<std::size_t>(p - 1)] = ports_.PortSerial(p);
  ports_.OnInterfaceChange();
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
    const auto i = static_cast<std::size_t>(p - 1);
    if (!wanted_[i] || ports_.PortSerial(p) != ports::kNoSerialText) continue;
    if (!ports::SerialConnected(now, ports::TextToSerial(wanted_[i]->serial))) continue;
    Rebind(p);
  }
}

void Runtime::Rebind(int port) {
  const auto i = static_cast<std::size_t>(port - 1);
  const DeviceChoice want = *wanted_[i];
  // As the user does it: open the list, pick the device, pick the mode.
  ports_.IfBoxNDropDown(port);
  ports::ComboBox& box = ports_.IfBox(port);
  const auto found = std::find(box.items.begin(), box.items.end(), want.serial);
  if (found == box.items.end()) return;  // shown by another port: not ours to take
  box.selected = static_cast<int>(found - box.items.begin());
  ports_.IfBoxNChange(port);
  ports_.IfCBox(port).selected = want.mode;
  ports_.IfCBoxNChange(port);
  ShowPort(port);
  wanted_[i] = want;
  if (ports_.PortSerial(port) == want.serial) {
    logged_binding_[i] = "device " + want.serial + " in mode " + ports_.IfCBox(port).Text();
    Log("port " + std::to_string(port) + ": bound again to " + logged_binding_[i]);
  }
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
    const NodeCounters counts = counters();
    if (counts != shown_counters_) publisher_.MarkChanged();
    if (auto line = counter_log_.Check(now, counts)) Log(*line);
    next_tick_ += kTickInterval;
    // A loop held up past a whole period ticks once, not in a burst.
    if (next_tick_ <= now) next_tick_ = now + kTickInterval;
  }
  publisher_.PublishIfDue(now);
  AfterEvents();
}

void Runtime::ArmTimer() {
  if (!started_) return;
  Clock::time_point due = next_tick_;
  if (const auto publish = publisher_.due(); publish && *publish < due) due = *publish;
  loop_.ArmTimer(due);
}

// --- The window's handlers ---

void Runtime::ArtNICBoxChange() {
  artnet::ArtNICBoxChange(network_, node_.state(), *this, node_);
}

void Runtime::ArtCustomIPEnter() {
  artnet::ArtCustomIPEnter(network_);
}

void Runtime::ArtCustomSubnetmaskEnter() {
  artnet::ArtCustomSubnetmaskEnter(network_);
}

void Runtime::UniInOutBoxChange() {
  artnet::UniInOutBoxChange(network_, node_.state(), *this, node_);
}

// --- NodeDisplay ---

void Runtime::RefreshAddressDisplay() {
  status_.ArtProgIndicator = AddressSourceText(node_.state());
  status_.UniverseAddressSettings = AddressSettingsText(node_.state());
  publisher_.MarkChanged();
}

void Runtime::RefreshNameDisplay() {
  status_.NameSettings = NameSettingsText(node_.state());
  publisher_.MarkChanged();
}

void Runtime::RefreshMergeIndicators() {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    status_.MeI[i] = MergeIndicatorText(node_.state(), p);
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
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    status_.InD[static_cast<std::size_t>(p - 1)] = InputIndicatorText(node_.state(), p);
  }
  publisher_.MarkChanged();
}

void Runtime::SetLampColour(artnet::LampColour colour) {
  if (status_.Lamp != colour) publisher_.MarkChanged();
  status_.Lamp = colour;
}

void Runtime::NetworkFormChanged() {
  publisher_.MarkChanged();
  if (started_) UpdateHealth();
}

void Runtime::UpdateHealth() {
  const Health h = AssessHealth(options_.port, options_.sender != nullptr || socket_.is_open(),
                                socket_error_, node_.state(), options_.find_adapter);
  if (h.line == status_.NodeHealth && h.ok == status_.NodeHealthOk) return;
  status_.NodeHealth = h.line;
  status_.NodeHealthDetail = h.detail;
  status_.NodeHealthOk = h.ok;
  publisher_.MarkChanged();
  Log(h.detail);
}

}  // namespace veltrane::runtime
