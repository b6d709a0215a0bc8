// SPDX-License-Identifier: MIT
// The server's frame: listening (on loopback, on the one address asked
// for, or on the adapter holding the node's address, followed as it
// changes), the runtime's command queue as the HTTP threads use it, Start
// and Stop. The rooms it serves from are listed in server_impl.h.
#include "web/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "artnet/adapters.h"
#include "runtime/runtime.h"
#include "web/server_impl.h"

namespace veltrane::web {
namespace {

constexpr unsigned kConnectionLimit = 128;
constexpr unsigned kPerAddressLimit = 64;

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

}  // namespace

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
      MHD_OPTION_CONNECTION_TIMEOUT, options_.connection_timeout_seconds,
      MHD_OPTION_THREAD_STACK_SIZE, static_cast<std::size_t>(256 * 1024),
      MHD_OPTION_NOTIFY_COMPLETED,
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

// --- Server: the public face, all in Impl ---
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
