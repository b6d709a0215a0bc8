// SPDX-License-Identifier: MIT
// veltraned's HTTP side: the page, the JSON API and its event stream
// (docs/openapi.yaml), served by libmicrohttpd beside the runtime.
//
// Why libmicrohttpd: a C library Debian keeps well (libmicrohttpd12), with
// its own threads, connection caps overall and per address, time-outs for
// slow clients and responses produced by a callback (the event stream), so
// there is no HTTP parsing of ours; JSON is nlohmann-json's, the password
// hash libsodium's.
//
// Threads. libmicrohttpd runs a listening thread per address and a thread
// per connection (capped); a sampler thread of ours copies the node's state
// (node_view.h) through the runtime's command queue, at most kSampleRate
// times a second while anyone watches the event stream or asks, once a
// second otherwise, and wakes the streams. The HTTP threads talk to the
// runtime only through Runtime::Post(); they never touch its members. So a
// slow or hostile client holds up its own connection's thread at most, and
// the runtime copies state at most kSampleRate times a second whatever the
// clients do.
//
// Who may change things: anyone may look (GET). Changes come from loopback,
// or from a client logged in with the operator password (password.h); a
// request whose Origin names another origin is refused.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "web/http_option.h"
#include "web/log_ring.h"

namespace veltrane::runtime {
class Runtime;
}

namespace veltrane::web {

class Server {
 public:
  static constexpr int kSampleRate = 30;

  struct Options {
    HttpListen listen;
    std::string password_file;
    // When the service started: the uptime the node's document shows.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // A connection that sends nothing this long is closed.
    unsigned connection_timeout_seconds = 15;
    // The login back-off's ceiling (Access).
    std::chrono::milliseconds longest_login_wait = std::chrono::seconds(8);
  };

  // `runtime` and `log` outlive the server. The runtime must be marked
  // threaded (Runtime::MarkThreaded) before Start().
  Server(runtime::Runtime& runtime, LogRing& log, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening (what fails is logged; the node serves on without it)
  // and the sampler.
  void Start();
  // Ends every connection and thread; the runtime must still run its loop
  // or have finished it.
  void Stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::web
