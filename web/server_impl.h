// SPDX-License-Identifier: MIT
// Server::Impl, shared by the files of the HTTP side and by nothing else.
// Each file holds one concern:
//   server.cpp         listening (and following the node's address), the
//                      runtime's command queue (OnRuntime), Start and Stop
//   routes.cpp         a request's way in: its body, then the resource its
//                      path and method name, and the page's files
//   authorisation.cpp  who may change the node: Origin, loopback, login,
//                      logout, sessions (Access keeps them and the back-off)
//   event_stream.cpp   the sampler, the copies of the node's state it
//                      publishes and the event streams that follow them
//   handlers.cpp       what the changing requests do: PATCH of a port or
//                      the node, the test levels, RDM
#pragma once

#include <microhttpd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "web/access.h"
#include "web/node_view.h"
#include "web/password.h"
#include "web/rdm_api.h"
#include "web/request_mapping.h"
#include "web/server.h"

namespace veltrane::web {

class Server::Impl {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // How long a request waits for the runtime (and for a save).
  static constexpr auto kRuntimeWait = std::chrono::seconds(3);
  // How often a wait on the runtime looks whether the server is stopping.
  static constexpr auto kStopCheck = std::chrono::milliseconds(20);

  // What a listener's connections know of it; made before its daemon
  // starts and kept until it stopped.
  struct Context {
    Impl* impl = nullptr;
    std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  };

  // What a request's body has gathered so far.
  struct Request {
    std::string body;
    bool too_large = false;
  };

  // One event stream's place: what it has sent of each kind.
  struct Stream {
    Impl* server = nullptr;
    std::array<bool, dmx::kPortCount> ports{};
    std::array<std::uint64_t, dmx::kPortCount> levels_seen{};
    std::uint64_t node_seen = 0;
    std::uint64_t log_seen = 0;
    std::shared_ptr<std::atomic<bool>> closing;
    std::string pending;
    std::size_t offset = 0;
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

  // --- Listening (server.cpp) ---
  // `device`: the adapter whose connections alone are taken (empty: any).
  bool Listen(Listener& listener, const std::string& address, bool freebind,
              const std::string& device);
  static void Close(Listener& listener);
  // Listening on the adapter's address follows the node's address.
  void FollowAddress();
  // Runs `command` on the runtime thread; false when it did not start in
  // time (the runtime stopped or is held up): then it never runs, so a
  // request answered 503 changes nothing later.
  bool OnRuntime(const std::function<void(runtime::Runtime&)>& command);

  // --- The node's state (event_stream.cpp) ---
  // A copy at most kFresh old.
  std::shared_ptr<const NodeView> FreshView();
  void Sample();
  void SamplerLoop();
  // `state_changed`: a PATCH made it; streams hear of it at once.
  void Publish(std::shared_ptr<NodeView> view, bool state_changed = false);

  // --- Routes (routes.cpp) ---
  static const char* Header(MHD_Connection* c, MHD_ValueKind kind, const char* name);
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

  // --- Handlers (handlers.cpp) ---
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

  // --- Authorisation (authorisation.cpp) ---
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

  // --- Event streams (event_stream.cpp) ---
  MHD_Result Events(const Context& context, MHD_Connection* c);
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

}  // namespace veltrane::web
