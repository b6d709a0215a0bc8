// SPDX-License-Identifier: MIT
#include "web/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "artnet/adapters.h"
#include "runtime/runtime.h"
#include "veltrane_version.h"
#include "web/access.h"
#include "web/assets.h"
#include "web/node_view.h"
#include "web/password.h"
#include "web/rdm_api.h"
#include "web/request_mapping.h"

namespace veltrane::web {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kConnectionLimit = 128;
constexpr unsigned kPerAddressLimit = 64;
constexpr auto kHeartbeat = 5s;
constexpr auto kRuntimeWait = 3s;
// How often a wait on the runtime looks whether the server is stopping.
constexpr auto kStopCheck = std::chrono::milliseconds(20);
constexpr auto kFresh = 50ms;
constexpr auto kNodeCheck = 250ms;
constexpr int kLogLinesOnConnect = 50;
constexpr const char* kCookieName = "veltraned-session";
constexpr const char* kNoPassword =
    "changes from the network need the operator password, and none is set: on the node, run "
    "`veltraned --settings FILE --set-password` (the password on standard input)";

std::string AddressText(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return "?";
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return text;
}

// The adapter that holds `address` ("lo" for loopback); empty for 0.0.0.0
// (every adapter: the operator's explicit choice) or when none holds it.
std::string DeviceHolding(const std::string& address) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1 || wanted.s_addr == INADDR_ANY) {
    return {};
  }
  if ((ntohl(wanted.s_addr) >> 24) == 127) return "lo";
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string name;
  for (const ifaddrs* a = list; a != nullptr && name.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == wanted.s_addr) {
      name = a->ifa_name;
    }
  }
  ::freeifaddrs(list);
  return name;
}

bool IsLoopback(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
}

const char* Header(MHD_Connection* c, MHD_ValueKind kind, const char* name) {
  return MHD_lookup_connection_value(c, kind, name);
}

// What a request's body has gathered so far.
struct Request {
  std::string body;
  bool too_large = false;
};

// One event stream's place: what it has sent of each kind.
struct Stream {
  class Server::Impl* server = nullptr;
  std::array<bool, dmx::kPortCount> ports{};
  std::array<std::uint64_t, dmx::kPortCount> levels_seen{};
  std::uint64_t node_seen = 0;
  std::uint64_t log_seen = 0;
  std::shared_ptr<std::atomic<bool>> closing;
  std::string pending;
  std::size_t offset = 0;
};

}  // namespace

class Server::Impl {
 public:
  // What a listener's connections know of it; made before its daemon
  // starts and kept until it stopped.
  struct Context {
    Impl* impl = nullptr;
    std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  };
  Impl(runtime::Runtime& runtime, LogRing& log, Options options)
      : runtime_(runtime),
        log_(log),
        options_(std::move(options)),
        password_(options_.password_file),
        access_([] { return SteadyClock::now(); }, options_.longest_login_wait) {}

  void Start();
  void Stop();

  MHD_Result Handle(const Context& context, MHD_Connection* c, const char* url, const char* method,
                    const char* upload_data, std::size_t* upload_size, void** state);
  static ssize_t ReadStream(void* cls, std::uint64_t pos, char* buf, std::size_t max);
  static void EndStream(void* cls);

 private:
  struct Listener {
    MHD_Daemon* daemon = nullptr;
    std::string address;
    std::unique_ptr<Context> context;
  };

  // --- Listening ---
  // `device`: the adapter whose connections alone are taken (empty: any).
  bool Listen(Listener& listener, const std::string& address, bool freebind,
              const std::string& device);
  static void Close(Listener& listener);

  // --- The node's state ---
  // Runs `command` on the runtime thread; false when it did not start in
  // time (the runtime stopped or is held up): then it never runs, so a
  // request answered 503 changes nothing later.
  bool OnRuntime(const std::function<void(runtime::Runtime&)>& command);
  // A copy at most kFresh old.
  std::shared_ptr<const NodeView> FreshView();
  void Sample();
  void SamplerLoop();
  // Listening on the adapter's address follows the node's address.
  void FollowAddress();
  // `state_changed`: a PATCH made it; streams hear of it at once.
  void Publish(std::shared_ptr<NodeView> view, bool state_changed = false);

  // --- Requests ---
  MHD_Result Reply(MHD_Connection* c, unsigned status, const std::string& body,
                   const char* type = "application/json; charset=utf-8",
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
  MHD_Result Error(MHD_Connection* c, unsigned status, const std::string& text,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Reply(c, status, ErrorJson(text), "application/json; charset=utf-8", headers);
  }
  MHD_Result Api(const Context& context, MHD_Connection* c, std::string_view path,
                 std::string_view method, const Request& request);
  MHD_Result Asset(MHD_Connection* c, std::string_view path, std::string_view method);
  MHD_Result Events(const Context& context, MHD_Connection* c);
  MHD_Result PatchPort(MHD_Connection* c, int port, const Request& request);
  MHD_Result PatchNode(MHD_Connection* c, const Request& request);
  // PUT and DELETE /api/v1/ports/{n}/test.
  MHD_Result PutTest(MHD_Connection* c, int port, const Request& request);
  MHD_Result DeleteTest(MHD_Connection* c, int port);
  // The RDM routes (rdm_api.h).
  MHD_Result Rdm(MHD_Connection* c, const RdmRoute& route, std::string_view method,
                 const Request& request);
  // Runs the commands on the runtime's thread as one batch, then fills
  // `view` and has the settings saved (off that thread); an error response
  // when the node does not answer, refuses the batch or a device asked for
  // is another port's (nothing changed then). `saved` says how the save
  // went: the JSON fields the answer adds to its document.
  std::optional<MHD_Result> Change(
      MHD_Connection* c,
      const std::function<std::vector<config::Command>(const runtime::Runtime&)>& make_commands,
      const std::shared_ptr<NodeView>& view, nlohmann::ordered_json& saved);
  // The document `json` with the save's fields added.
  static std::string WithSaved(const std::string& json, const nlohmann::ordered_json& saved);
  MHD_Result Login(MHD_Connection* c, const Request& request);
  MHD_Result Logout(MHD_Connection* c);
  // nullopt: the request may change things; else the refusal already queued.
  std::optional<MHD_Result> Refuse(MHD_Connection* c);
  bool CrossOrigin(MHD_Connection* c);
  bool LoggedIn(MHD_Connection* c);
  // A loopback client's changes need no login only when it asked for the
  // node by a loopback name: a page of another site whose name was made to
  // point at 127.0.0.1 (DNS rebinding) gets no right from the loopback.
  bool LoopbackHost(MHD_Connection* c);
  std::string Peer(MHD_Connection* c);
  bool FromLoopback(MHD_Connection* c);

  // --- Event streams ---
  // Fills the stream's pending text with what is new for it; waits up to
  // kHeartbeat for something.
  void NextEvents(Stream& s);

  runtime::Runtime& runtime_;
  LogRing& log_;
  Options options_;
  PasswordCheck password_;

  Listener loopback_;
  Listener main_;              // the adapter's address, or the one address asked for
  std::string tried_address_;  // the node's address main_ was last made for
  std::mutex listen_mutex_;    // the listeners (the sampler rebinds main_)

  std::thread sampler_;
  std::atomic<bool> stopping_{false};

  // The latest copy and the streams' texts, guarded by state_mutex_;
  // state_changed_ wakes the streams and whoever waits for a fresh copy.
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  std::condition_variable sample_wanted_;
  bool want_sample_ = false;
  std::shared_ptr<const NodeView> view_;
  SteadyClock::time_point view_time_{};
  std::uint64_t sample_ = 0;
  std::array<std::string, dmx::kPortCount> levels_event_;
  std::array<std::uint64_t, dmx::kPortCount> levels_seq_{};
  std::array<dmx::DmxFrame, dmx::kPortCount> sent_output_{};
  std::array<dmx::DmxFrame, dmx::kPortCount> sent_input_{};
  bool levels_built_ = false;
  std::string node_event_;
  std::string node_state_;  // the node's document without its counters
  std::string node_full_;   // and with them
  std::uint64_t node_seq_ = 0;
  SteadyClock::time_point node_time_{};
  SteadyClock::time_point node_checked_{};
  std::uint64_t notified_log_ = 0;
  int fresh_waiters_ = 0;  // FreshView() callers waiting for a copy
  std::array<SteadyClock::time_point, dmx::kPortCount> input_changed_{};
  std::array<dmx::DmxFrame, dmx::kPortCount> last_input_{};
  std::atomic<int> streams_{0};

  Access access_;
};

// --- Listening ---

bool Server::Impl::Listen(Listener& listener, const std::string& address, bool freebind,
                          const std::string& device) {
  const std::string where = address + ":" + std::to_string(options_.listen.port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options_.listen.port);
  // Checked at the start already; an address that does not parse must never
  // become 0.0.0.0 (every address) by a zeroed sin_addr.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    log_.Error("HTTP: \"" + address + "\" is no IPv4 address: not listening there");
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_.Line("HTTP: no socket: " + std::string(std::strerror(errno)));
    return false;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The adapter's address may come later (a cable, DHCP): bound all the
  // same, it answers once the address is there.
  if (freebind) ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  // Tied to the adapter, not only to its address: Linux takes a connection
  // to a local address on any adapter (the weak host model), so a client on
  // another network routed to the node's address would reach the page.
  // Unprivileged since Linux 5.7 (no CAP_NET_RAW: the unit grants none).
  // Where it cannot be tied, it does not listen: never wider than asked.
  if (!device.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                      static_cast<socklen_t>(device.size())) != 0) {
    log_.Error("HTTP: cannot take connections on " + where + " from " + device + " alone (" +
               std::strerror(errno) + "): not listening there");
    ::close(fd);
    return false;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    log_.Line("HTTP: cannot listen on " + where + ": " + std::strerror(errno));
    ::close(fd);
    return false;
  }
  listener.context = std::make_unique<Context>();
  listener.context->impl = this;
  listener.daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD, 0, nullptr, nullptr,
      [](void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
         const char* upload_data, std::size_t* upload_size, void** state) {
        const auto& context = *static_cast<const Context*>(cls);
        return context.impl->Handle(context, c, url, method, upload_data, upload_size, state);
      },
      listener.context.get(), MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
      kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddressLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, options_.connection_timeout_seconds, MHD_OPTION_THREAD_STACK_SIZE,
      static_cast<std::size_t>(256 * 1024), MHD_OPTION_NOTIFY_COMPLETED,
      static_cast<MHD_RequestCompletedCallback>(
          [](void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
            delete static_cast<Request*>(*state);
            *state = nullptr;
          }),
      nullptr, MHD_OPTION_END);
  if (listener.daemon == nullptr) {
    log_.Line("HTTP: cannot serve on " + address + ":" + std::to_string(options_.listen.port));
    ::close(fd);
    return false;
  }
  listener.address = address;
  return true;
}

void Server::Impl::Close(Listener& listener) {
  if (listener.daemon == nullptr) return;
  listener.context->closing->store(true);
  MHD_stop_daemon(listener.daemon);
  listener.daemon = nullptr;
  listener.context.reset();
  listener.address.clear();
}

void Server::Impl::Start() {
  if (sodium_init() < 0) {
    log_.Line("HTTP: off, the random number source could not start");
    return;
  }
  if (!options_.listen.enabled) {
    log_.Line("HTTP: off");
    return;
  }
  {
    const std::lock_guard lock(listen_mutex_);
    const std::string& address = options_.listen.address;
    if (address.empty()) {
      Listen(loopback_, "127.0.0.1", false, "lo");
    } else if (Listen(main_, address, false, DeviceHolding(address))) {
      log_.Line("HTTP on " + options_.listen.address + ":" + std::to_string(options_.listen.port));
    }
  }
  sampler_ = std::thread([this] { SamplerLoop(); });
}

void Server::Impl::Stop() {
  if (stopping_.exchange(true)) return;
  {
    const std::lock_guard lock(state_mutex_);
    sample_wanted_.notify_all();
    state_changed_.notify_all();
  }
  if (sampler_.joinable()) sampler_.join();
  const std::lock_guard lock(listen_mutex_);
  Close(main_);
  Close(loopback_);
}

// --- The node's state ---

bool Server::Impl::OnRuntime(const std::function<void(runtime::Runtime&)>& command) {
  // kPending until one side claims it: the runtime thread to run it, or
  // this one to give up on it.
  enum class Claim { kPending, kRunning, kAbandoned };
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::atomic<Claim> claim{Claim::kPending};
  };
  auto done = std::make_shared<Done>();
  runtime_.Post([done, command](runtime::Runtime& r) {
    Claim pending = Claim::kPending;
    if (!done->claim.compare_exchange_strong(pending, Claim::kRunning)) return;  // answered 503
    command(r);
    const std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  // In short steps: once the server is stopping, the runtime's loop has
  // ended and runs nothing more, and the stop should not wait kRuntimeWait.
  const auto until = SteadyClock::now() + kRuntimeWait;
  while (!done->cv.wait_for(lock, kStopCheck, [&] { return done->done; })) {
    if (stopping_.load() || SteadyClock::now() >= until) {
      Claim pending = Claim::kPending;
      if (done->claim.compare_exchange_strong(pending, Claim::kAbandoned)) return false;
      // Running already: it ends soon, and its effect is the answer.
    }
  }
  return true;
}

void Server::Impl::Sample() {
  auto view = std::make_shared<NodeView>();
  // The copy is filled on the runtime thread; `view` outlives the wait even
  // when the runtime runs the command late.
  if (!OnRuntime([view](runtime::Runtime& r) { Capture(r, *view); })) return;
  Publish(std::move(view));
}

void Server::Impl::Publish(std::shared_ptr<NodeView> view, bool state_changed) {
  const auto now = SteadyClock::now();
  view->version = kVersion;
  view->uptime_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - options_.started).count();
  const std::lock_guard lock(state_mutex_);
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    if (!(view->input[i] == last_input_[i])) {
      input_changed_[i] = now;
      last_input_[i] = view->input[i];
    }
    // The library raises input when it changes: quiet for three seconds is
    // no data.
    view->ports[i].input_flowing = view->ports[i].input_active &&
                                   input_changed_[i] != SteadyClock::time_point{} &&
                                   now - input_changed_[i] < 3s;
  }
  ++sample_;
  if (streams_.load() > 0) {
    for (int p = 1; p <= dmx::kPortCount; ++p) {
      const auto i = static_cast<std::size_t>(p - 1);
      if (!levels_built_ || !(view->output[i] == sent_output_[i]) ||
          !(view->input[i] == sent_input_[i])) {
        levels_event_[i] = "event: levels\ndata: " + LevelsJson(*view, p) + "\n\n";
        levels_seq_[i] = sample_;
        sent_output_[i] = view->output[i];
        sent_input_[i] = view->input[i];
      }
    }
    levels_built_ = true;
  }
  // The node's document is looked at a few times a second (a change, a
  // new stream and a PATCH at once): made each sample, it cost more than
  // the levels of a quiet node.
  if (streams_.load() > 0 &&
      (node_event_.empty() || state_changed || now - node_checked_ >= kNodeCheck)) {
    node_checked_ = now;
    NodeView without_counters = *view;
    without_counters.counters = {};
    without_counters.received = {};
    without_counters.uptime_seconds = 0;  // told with the counters, once a second
    std::string state = NodeJson(without_counters);
    std::string full = NodeJson(*view);
    // Counters alone change with every datagram dropped: told once a second.
    if (state != node_state_ || (now - node_time_ >= 1s && full != node_full_)) {
      node_state_ = std::move(state);
      node_event_ = "event: node\ndata: " + full + "\n\n";
      node_full_ = std::move(full);
      node_seq_ = sample_;
      node_time_ = now;
    }
  }
  if (streams_.load() == 0) levels_built_ = false;
  view_ = std::move(view);
  view_time_ = now;
  // Streams wake for news only (a fresh copy's waiters always).
  const std::uint64_t log_last = log_.last();
  const bool news = log_last != notified_log_ ||
                    std::any_of(levels_seq_.begin(), levels_seq_.end(),
                                [&](std::uint64_t seq) { return seq == sample_; }) ||
                    node_seq_ == sample_;
  notified_log_ = log_last;
  if (news || fresh_waiters_ > 0) state_changed_.notify_all();
}

void Server::Impl::SamplerLoop() {
  const auto least = std::chrono::milliseconds(1000 / kSampleRate);
  SteadyClock::time_point last{};
  while (!stopping_.load()) {
    {
      std::unique_lock lock(state_mutex_);
      const auto period = streams_.load() > 0 ? least : std::chrono::milliseconds(1000);
      sample_wanted_.wait_until(lock, last + period,
                                [&] { return stopping_.load() || want_sample_; });
      // A wish for a fresh copy is granted, but never above kSampleRate.
      sample_wanted_.wait_until(lock, last + least, [&] { return stopping_.load(); });
      want_sample_ = false;
    }
    if (stopping_.load()) break;
    last = SteadyClock::now();
    Sample();
    if (options_.listen.enabled && options_.listen.address.empty()) FollowAddress();
  }
}

void Server::Impl::FollowAddress() {
  std::string address;
  std::string mac;
  {
    const std::lock_guard lock(state_mutex_);
    if (view_) {
      address = view_->state.NodeIP;
      mac = view_->state.NodeMAC;
    }
  }
  const std::lock_guard lock(listen_mutex_);
  // Each address is tried once: one that cannot be bound is logged once.
  if (address == tried_address_ || !config::IsDottedQuadText(address) || stopping_.load()) return;
  tried_address_ = address;
  Close(main_);
  if (address.starts_with("127.")) return;  // loopback is served already
  const auto adapter = artnet::FindAdapter(mac);
  if (!adapter) {
    log_.Warning("HTTP: no adapter has the node's MAC " + mac + ": not listening on " + address);
    return;
  }
  if (Listen(main_, address, true, adapter->name)) {
    log_.Line("HTTP on " + address + ":" + std::to_string(options_.listen.port) +
              " and 127.0.0.1:" + std::to_string(options_.listen.port));
  }
}

std::shared_ptr<const NodeView> Server::Impl::FreshView() {
  std::unique_lock lock(state_mutex_);
  if (view_ && SteadyClock::now() - view_time_ < kFresh) return view_;
  const std::uint64_t after = sample_;
  want_sample_ = true;
  sample_wanted_.notify_all();
  ++fresh_waiters_;
  state_changed_.wait_for(lock, kRuntimeWait, [&] { return sample_ > after || stopping_.load(); });
  --fresh_waiters_;
  if (sample_ > after) return view_;
  return nullptr;
}

// --- Requests ---

MHD_Result Server::Impl::Reply(MHD_Connection* c, unsigned status, const std::string& body,
                               const char* type,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  if (!body.empty() || status != MHD_HTTP_NO_CONTENT) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : headers) {
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  const MHD_Result queued = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return queued;
}

std::string Server::Impl::Peer(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return AddressText(info != nullptr ? info->client_addr : nullptr);
}

bool Server::Impl::FromLoopback(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return IsLoopback(info != nullptr ? info->client_addr : nullptr);
}

bool Server::Impl::CrossOrigin(MHD_Connection* c) {
  const char* origin = Header(c, MHD_HEADER_KIND, "Origin");
  if (origin == nullptr) return false;  // curl and the like: the rules alone judge
  const char* host = Header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  return host == nullptr || std::string(origin) != "http://" + std::string(host);
}

bool Server::Impl::LoopbackHost(MHD_Connection* c) {
  const char* host = Header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  if (host == nullptr) return true;
  std::string_view name = host;
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return name == "localhost" || (name.starts_with("127.") && config::IsDottedQuadText(name));
}

bool Server::Impl::LoggedIn(MHD_Connection* c) {
  const char* token = Header(c, MHD_COOKIE_KIND, kCookieName);
  if (token == nullptr) return false;
  return access_.Valid(token, password_.generation());
}

std::optional<MHD_Result> Server::Impl::Refuse(MHD_Connection* c) {
  if (CrossOrigin(c))
    return Error(c, MHD_HTTP_FORBIDDEN, "a page of another origin may not change the node");
  if ((FromLoopback(c) && LoopbackHost(c)) || LoggedIn(c)) return std::nullopt;
  if (!password_.IsSet()) return Error(c, MHD_HTTP_FORBIDDEN, kNoPassword);
  return Error(c, MHD_HTTP_UNAUTHORIZED,
               "changes need the operator: log in first (POST /api/v1/login)");
}

MHD_Result Server::Impl::Handle(const Context& context, MHD_Connection* c, const char* url,
                                const char* method, const char* upload_data,
                                std::size_t* upload_size, void** state) {
  if (*state == nullptr) {
    auto* request = new Request;
    *state = request;
    const char* length = Header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxBodyBytes) {
      return Error(c, MHD_HTTP_CONTENT_TOO_LARGE, "the body is larger than 64 KiB");
    }
    return MHD_YES;
  }
  auto* request = static_cast<Request*>(*state);
  if (*upload_size != 0) {
    if (request->body.size() + *upload_size > kMaxBodyBytes) {
      request->too_large = true;
      request->body.clear();
    } else if (!request->too_large) {
      request->body.append(upload_data, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  if (request->too_large) {
    return Error(c, MHD_HTTP_CONTENT_TOO_LARGE, "the body is larger than 64 KiB");
  }
  const std::string_view path = url;
  if (path == "/api" || path.starts_with("/api/")) return Api(context, c, path, method, *request);
  return Asset(c, path, method);
}

MHD_Result Server::Impl::Asset(MHD_Connection* c, std::string_view path, std::string_view method) {
  if (method != "GET" && method != "HEAD") {
    return Reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n",
                 "text/plain; charset=utf-8", {{"Allow", "GET, HEAD"}});
  }
  const EmbeddedFile* file = FindAsset(path == "/" ? "index.html" : path.substr(1));
  if (file == nullptr) {
    return Reply(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
  }
  MHD_Response* r = MHD_create_response_from_buffer(
      file->bytes.size(), const_cast<unsigned char*>(file->bytes.data()), MHD_RESPMEM_PERSISTENT);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(file->type).c_str());
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "X-Frame-Options", "DENY");
  // Nothing is fetched from elsewhere, and no inline script runs: names a
  // console sent stay text.
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'self'; img-src 'self' data:; style-src 'self' "
                          "'unsafe-inline'; frame-ancestors 'none'");
  const MHD_Result queued = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return queued;
}

MHD_Result Server::Impl::Api(const Context& context, MHD_Connection* c, std::string_view path,
                             std::string_view method, const Request& request) {
  const bool get = method == "GET" || method == "HEAD";
  const auto not_allowed = [&](const char* allow) {
    return Error(c, MHD_HTTP_METHOD_NOT_ALLOWED,
                 std::string(method) + " is not allowed here (" + allow + ")", {{"Allow", allow}});
  };
  if (const RdmRoute route = MatchRdmRoute(path); route.kind != RdmRoute::Kind::kNone) {
    return Rdm(c, route, method, request);
  }
  constexpr std::string_view kPorts = "/api/v1/ports/";
  if (path == "/api/v1/node") {
    if (method == "PATCH") return PatchNode(c, request);
    if (!get) return not_allowed("GET, HEAD, PATCH");
    const auto view = FreshView();
    if (!view) return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
    return Reply(c, MHD_HTTP_OK, NodeJson(*view));
  }
  if (path == "/api/v1/ports" || path == "/api/v1/devices") {
    if (!get) return not_allowed("GET, HEAD");
    const auto view = FreshView();
    if (!view) return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
    return Reply(c, MHD_HTTP_OK, path == "/api/v1/ports" ? PortsJson(*view) : DevicesJson(*view));
  }
  if (path.starts_with(kPorts)) {
    std::string_view rest = path.substr(kPorts.size());
    bool dmx = false;
    bool test = false;
    if (rest.ends_with("/dmx")) {
      dmx = true;
      rest.remove_suffix(4);
    } else if (rest.ends_with("/test")) {
      test = true;
      rest.remove_suffix(5);
    }
    const int port = ParsePortNumber(rest);
    if (port == 0) {
      return Error(c, MHD_HTTP_NOT_FOUND,
                   // Appended: see http_option.cpp on GCC 12's -Wrestrict.
                   std::string("no port ").append(rest.substr(0, 16)).append(" (ports are 1..4)"));
    }
    if (test) {
      if (method == "PUT") return PutTest(c, port, request);
      if (method == "DELETE") return DeleteTest(c, port);
      return not_allowed("PUT, DELETE");
    }
    if (!dmx && method == "PATCH") return PatchPort(c, port, request);
    if (!get) return not_allowed(dmx ? "GET, HEAD" : "GET, HEAD, PATCH");
    const auto view = FreshView();
    if (!view) return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
    if (!dmx) return Reply(c, MHD_HTTP_OK, PortJson(*view, port));
    const std::string levels = LevelsJson(*view, port);
    // {"port":n,"output":[...],"input":[...]} without the port.
    return Reply(c, MHD_HTTP_OK, std::string("{").append(levels, levels.find("\"output\"")));
  }
  if (path == "/api/v1/events") {
    if (!get) return not_allowed("GET, HEAD");
    return Events(context, c);
  }
  if (path == "/api/v1/log") {
    if (!get) return not_allowed("GET, HEAD");
    return Reply(c, MHD_HTTP_OK, LogJson(log_.Since(0)));
  }
  if (path == "/api/v1/login") {
    // GET: whether this client may change the node now, and whether it needs
    // a login for that (the page shows its log-in or log-out control).
    if (get) {
      const bool needed = !(FromLoopback(c) && LoopbackHost(c));
      return Reply(c, MHD_HTTP_OK,
                   nlohmann::ordered_json{{"loggedIn", LoggedIn(c)}, {"needed", needed}}.dump());
    }
    if (method != "POST") return not_allowed("GET, HEAD, POST");
    return Login(c, request);
  }
  if (path == "/api/v1/logout") {
    if (method != "POST") return not_allowed("POST");
    return Logout(c);
  }
  return Error(c, MHD_HTTP_NOT_FOUND, "no such resource (see GET /api/v1/node)");
}

std::optional<MHD_Result> Server::Impl::Change(
    MHD_Connection* c,
    const std::function<std::vector<config::Command>(const runtime::Runtime&)>& make_commands,
    const std::shared_ptr<NodeView>& view, nlohmann::ordered_json& saved) {
  struct Outcome {
    std::string refused;
    std::string conflict;
    std::mutex mutex;
    std::condition_variable cv;
    bool save_done = false;
    std::optional<std::string> not_saved;
  };
  auto outcome = std::make_shared<Outcome>();
  const bool ran = OnRuntime([=](runtime::Runtime& r) {
    const auto commands = make_commands(r);
    const auto save_done = [outcome](const std::optional<std::string>& not_saved) {
      const std::lock_guard lock(outcome->mutex);
      outcome->save_done = true;
      outcome->not_saved = not_saved;
      outcome->cv.notify_all();
    };
    if (commands.empty()) {
      Capture(r, *view);
      save_done(std::nullopt);  // nothing changed: the file holds it
      return;
    }
    std::array<std::string, dmx::kPortCount> bound;
    for (int p = 1; p <= dmx::kPortCount; ++p) {
      bound[static_cast<std::size_t>(p - 1)] =
          r.ports().Bound(p) ? r.ports().PortSerial(p) : std::string();
    }
    if (const auto [port, serial] = DeviceOfAnotherPort(commands, r.config(), bound); port > 0) {
      outcome->conflict = "device " + serial + " is on port " + std::to_string(port) +
                          ": unbind it there first";
      return;
    }
    if (const config::Result done = r.Configure(commands); !done) {
      outcome->refused = done.error();
      return;
    }
    Capture(r, *view);
    r.SaveSettingsInBackground(save_done);
  });
  if (!ran) return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
  if (!outcome->conflict.empty()) return Error(c, MHD_HTTP_CONFLICT, outcome->conflict);
  if (!outcome->refused.empty()) return Error(c, MHD_HTTP_BAD_REQUEST, outcome->refused);
  std::unique_lock lock(outcome->mutex);
  // The change is in force; the save is waited for as long as the change
  // was, in short steps for a stop.
  const auto until = SteadyClock::now() + kRuntimeWait;
  while (!outcome->cv.wait_for(lock, kStopCheck, [&] { return outcome->save_done; })) {
    if (stopping_.load() || SteadyClock::now() >= until) break;
  }
  if (!outcome->save_done) {
    saved = {{"saved", false},
             {"warning", "The change is in force, but the settings file was not written in "
                         "time: it may not be kept after a restart."}};
  } else if (outcome->not_saved) {
    saved = {{"saved", false},
             {"warning", "The change is in force, but it was not saved (" + *outcome->not_saved +
                             "): it is lost when the service restarts."}};
  } else {
    saved = {{"saved", true}};
  }
  return std::nullopt;
}

std::string Server::Impl::WithSaved(const std::string& json, const nlohmann::ordered_json& saved) {
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(json);
  for (const auto& [key, value] : saved.items()) document[key] = value;
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MHD_Result Server::Impl::PatchPort(MHD_Connection* c, int port, const Request& request) {
  if (auto refused = Refuse(c)) return *refused;
  const Parsed<PortPatch> patch = ParsePortPatch(request.body);
  if (!patch.ok()) return Error(c, MHD_HTTP_BAD_REQUEST, patch.error);
  auto view = std::make_shared<NodeView>();
  const std::string who = Peer(c);
  const auto commands = [port, value = patch.value](const runtime::Runtime& r) {
    return PortCommands(port, value, r.config().port(port));
  };
  nlohmann::ordered_json saved;
  if (auto failed = Change(c, commands, view, saved)) return *failed;
  log_.Line("HTTP: port " + std::to_string(port) + " changed by " + who);
  Publish(view, true);
  return Reply(c, MHD_HTTP_OK, WithSaved(PortJson(*view, port), saved));
}

MHD_Result Server::Impl::PatchNode(MHD_Connection* c, const Request& request) {
  if (auto refused = Refuse(c)) return *refused;
  const Parsed<NodePatch> patch = ParseNodePatch(request.body);
  if (!patch.ok()) return Error(c, MHD_HTTP_BAD_REQUEST, patch.error);
  auto view = std::make_shared<NodeView>();
  const std::string who = Peer(c);
  const auto commands = [value = patch.value](const runtime::Runtime&) {
    return NodeCommands(value);
  };
  nlohmann::ordered_json saved;
  if (auto failed = Change(c, commands, view, saved)) return *failed;
  log_.Line("HTTP: node changed by " + who);
  Publish(view, true);
  return Reply(c, MHD_HTTP_OK, WithSaved(NodeJson(*view), saved));
}

MHD_Result Server::Impl::PutTest(MHD_Connection* c, int port, const Request& request) {
  if (auto refused = Refuse(c)) return *refused;
  Parsed<TestLevelsPut> put = ParseTestLevels(request.body);
  if (!put.ok()) return Error(c, MHD_HTTP_BAD_REQUEST, put.error);
  auto view = std::make_shared<NodeView>();
  auto refusal = std::make_shared<std::string>();
  const bool ran = OnRuntime([=, who = Peer(c), value = std::move(put.value)](runtime::Runtime& r) {
    if (auto error = r.test_levels().Set(port, value.from, value.levels, who)) {
      *refusal = std::move(*error);
      return;
    }
    r.HandOverOutput();  // out with the next DMX frame, not the next datagram
    Capture(r, *view);
  });
  if (!ran) return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
  if (!refusal->empty()) return Error(c, MHD_HTTP_BAD_REQUEST, *refusal);
  Publish(view, true);
  return Reply(c, MHD_HTTP_OK, PortJson(*view, port));
}

MHD_Result Server::Impl::DeleteTest(MHD_Connection* c, int port) {
  if (auto refused = Refuse(c)) return *refused;
  auto view = std::make_shared<NodeView>();
  const bool ran = OnRuntime([=, who = Peer(c)](runtime::Runtime& r) {
    if (r.test_levels().End(port, "ended from " + who)) r.HandOverOutput();
    Capture(r, *view);
  });
  if (!ran) return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
  Publish(view, true);
  return Reply(c, MHD_HTTP_OK, PortJson(*view, port));
}

MHD_Result Server::Impl::Rdm(MHD_Connection* c, const RdmRoute& route, std::string_view method,
                             const Request& request) {
  using Kind = RdmRoute::Kind;
  const bool get = method == "GET" || method == "HEAD";
  if (route.kind != Kind::kFixture && route.port == 0) {
    return Error(c, MHD_HTTP_NOT_FOUND, "no such port (ports are 1..4)");
  }
  if (route.kind == Kind::kFixtures) {
    if (!get) return Error(c, MHD_HTTP_METHOD_NOT_ALLOWED, "use GET", {{"Allow", "GET, HEAD"}});
    auto view = std::make_shared<RdmPortView>();
    const int port = route.port;
    if (!OnRuntime([view, port](runtime::Runtime& r) {
          view->port = port;
          view->enabled = r.rdm().node().RdmEnabled(static_cast<std::size_t>(port - 1));
          view->discovering = r.rdm().node().Discovering(port);
          view->fixtures = r.rdm().Fixtures(port);
        })) {
      return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
    }
    return Reply(c, MHD_HTTP_OK, RdmPortJson(*view));
  }
  if (route.kind == Kind::kDiscover) {
    if (method != "POST")
      return Error(c, MHD_HTTP_METHOD_NOT_ALLOWED, "use POST", {{"Allow", "POST"}});
    if (auto refused = Refuse(c)) return *refused;
    auto started = std::make_shared<bool>(false);
    const int port = route.port;
    if (!OnRuntime(
            [started, port](runtime::Runtime& r) { *started = r.rdm().node().Discover(port); })) {
      return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
    }
    if (!*started) return Error(c, MHD_HTTP_CONFLICT, "RDM is off on port " + std::to_string(port));
    log_.Line("HTTP: RDM discovery on port " + std::to_string(port) + " started by " + Peer(c));
    return Reply(c, MHD_HTTP_ACCEPTED,
                 "{\"port\":" + std::to_string(port) + ",\"discovering\":true}");
  }
  // One fixture.
  const auto uid = rdm::ParseUid(route.uid_text);
  if (!uid) return Error(c, MHD_HTTP_NOT_FOUND, "no such fixture (a UID reads MMMM:DDDDDDDD)");
  if (method != "PATCH" && !get) {
    return Error(c, MHD_HTTP_METHOD_NOT_ALLOWED, "use GET or PATCH",
                 {{"Allow", "GET, HEAD, PATCH"}});
  }
  Parsed<runtime::RdmFixtureChange> change;
  if (method == "PATCH") {
    if (auto refused = Refuse(c)) return *refused;
    change = ParseRdmPatch(request.body);
    if (!change.ok()) return Error(c, MHD_HTTP_BAD_REQUEST, change.error);
  }
  auto error = std::make_shared<std::string>();
  auto fixture = std::make_shared<std::optional<runtime::RdmFixture>>();
  const bool patch = method == "PATCH";
  if (!OnRuntime([=, value = change.value](runtime::Runtime& r) {
        *fixture = r.rdm().Find(*uid);
        if (*fixture && patch) *error = r.rdm().Change(*uid, value);
      })) {
    return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
  }
  if (!*fixture)
    return Error(c, MHD_HTTP_NOT_FOUND, "no fixture " + route.uid_text + " in any port's table");
  if (!error->empty()) return Error(c, MHD_HTTP_CONFLICT, *error);
  if (patch) {
    log_.Line("HTTP: RDM fixture " + rdm::FormatUid(*uid) + " changed by " + Peer(c));
    // The SETs are on their way to the line; the fixture's answers show in
    // the next GET.
    return Reply(c, MHD_HTTP_ACCEPTED, RdmFixtureJson(**fixture));
  }
  return Reply(c, MHD_HTTP_OK, RdmFixtureJson(**fixture));
}

MHD_Result Server::Impl::Login(MHD_Connection* c, const Request& request) {
  if (CrossOrigin(c)) {
    return Error(c, MHD_HTTP_FORBIDDEN, "a page of another origin may not log in");
  }
  const Parsed<std::string> login = ParseLogin(request.body);
  if (!login.ok()) return Error(c, MHD_HTTP_BAD_REQUEST, login.error);
  if (!password_.IsSet()) return Error(c, MHD_HTTP_FORBIDDEN, kNoPassword);
  const std::string who = Peer(c);
  // Each failure from an address doubles the wait of its next try, up to
  // eight seconds (Access); the wait holds only this connection's thread.
  const std::chrono::milliseconds wait = access_.LoginWait(who);
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  const std::uint64_t generation = password_.generation();
  if (!password_.Verify(login.value)) {
    access_.LoginFailed(who);
    log_.Line("HTTP: a wrong operator password from " + who);
    return Error(c, MHD_HTTP_UNAUTHORIZED, "wrong password");
  }
  std::array<unsigned char, 32> random{};
  randombytes_buf(random.data(), random.size());
  std::array<char, 2 * 32 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
  const std::string token(hex.data());
  access_.LoggedIn(who, token, generation);
  log_.Line("HTTP: operator logged in from " + who);
  return Reply(c, MHD_HTTP_NO_CONTENT, "", "",
               {{MHD_HTTP_HEADER_SET_COOKIE,
                 std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict"}});
}

MHD_Result Server::Impl::Logout(MHD_Connection* c) {
  if (CrossOrigin(c)) {
    return Error(c, MHD_HTTP_FORBIDDEN, "a page of another origin may not log out");
  }
  if (const char* token = Header(c, MHD_COOKIE_KIND, kCookieName)) access_.LogOut(token);
  return Reply(c, MHD_HTTP_NO_CONTENT, "", "",
               {{MHD_HTTP_HEADER_SET_COOKIE,
                 std::string(kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"}});
}

// --- Event streams ---

MHD_Result Server::Impl::Events(const Context& context, MHD_Connection* c) {
  const char* ports = Header(c, MHD_GET_ARGUMENT_KIND, "ports");
  const Parsed<std::vector<int>> list = ParsePortList(ports != nullptr ? ports : "");
  if (!list.ok()) return Error(c, MHD_HTTP_BAD_REQUEST, list.error);
  auto* s = new Stream;
  s->server = this;
  for (const int p : list.value) s->ports[static_cast<std::size_t>(p - 1)] = true;
  const std::uint64_t last = log_.last();
  s->log_seen = last > kLogLinesOnConnect ? last - kLogLinesOnConnect : 0;
  // The listener the connection came through: its closing ends the stream.
  s->closing = context.closing;
  s->pending = "retry: 2000\n\n";
  streams_.fetch_add(1);
  {
    // The first levels and node documents are made for this stream.
    const std::lock_guard lock(state_mutex_);
    levels_built_ = false;
    want_sample_ = true;
    node_event_.clear();
    node_state_.clear();
    sample_wanted_.notify_all();
  }
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024,
                                                      &Impl::ReadStream, s, &Impl::EndStream);
  if (r == nullptr) {
    EndStream(s);
    return MHD_NO;
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  const MHD_Result queued = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return queued;
}

void Server::Impl::NextEvents(Stream& s) {
  s.pending.clear();
  s.offset = 0;
  std::unique_lock lock(state_mutex_);
  const auto has_news = [&] {
    if (node_seq_ > s.node_seen && !node_event_.empty()) return true;
    for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
      if (s.ports[i] && levels_seq_[i] > s.levels_seen[i] && !levels_event_[i].empty()) return true;
    }
    return log_.last() > s.log_seen;
  };
  const auto until = SteadyClock::now() + kHeartbeat;
  while (!has_news() && !stopping_.load() && !s.closing->load()) {
    if (state_changed_.wait_until(lock, std::min(until, SteadyClock::now() + 1s)) ==
            std::cv_status::timeout &&
        SteadyClock::now() >= until) {
      break;
    }
  }
  if (node_seq_ > s.node_seen && !node_event_.empty()) {
    s.pending += node_event_;
    s.node_seen = node_seq_;
  }
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    if (s.ports[i] && levels_seq_[i] > s.levels_seen[i] && !levels_event_[i].empty()) {
      s.pending += levels_event_[i];
      s.levels_seen[i] = levels_seq_[i];
    }
  }
  lock.unlock();
  for (const LogLine& line : log_.Since(s.log_seen)) {
    s.pending += "event: log\ndata: " + LogLineJson(line) + "\n\n";
    s.log_seen = line.seq;
  }
  if (s.pending.empty()) s.pending = ": still here\n\n";
}

ssize_t Server::Impl::ReadStream(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto& s = *static_cast<Stream*>(cls);
  Impl& server = *s.server;
  if (s.offset >= s.pending.size()) {
    if (server.stopping_.load() || s.closing->load()) return MHD_CONTENT_READER_END_OF_STREAM;
    // Each connection has a thread of its own: waiting here holds up
    // nobody else.
    server.NextEvents(s);
  }
  const std::size_t n = std::min(max, s.pending.size() - s.offset);
  std::copy_n(s.pending.data() + s.offset, n, buf);
  s.offset += n;
  return static_cast<ssize_t>(n);
}

void Server::Impl::EndStream(void* cls) {
  auto* s = static_cast<Stream*>(cls);
  s->server->streams_.fetch_sub(1);
  delete s;
}

// --- Server ---

Server::Server(runtime::Runtime& runtime, LogRing& log, Options options)
    : impl_(std::make_unique<Impl>(runtime, log, std::move(options))) {}

Server::~Server() {
  Stop();
}

void Server::Start() {
  impl_->Start();
}

void Server::Stop() {
  impl_->Stop();
}

}  // namespace veltrane::web
