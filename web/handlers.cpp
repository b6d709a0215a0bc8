// SPDX-License-Identifier: MIT
// The handlers of the requests that change the node: PATCH of a port or of
// the node (a batch of commands, then a save off the runtime's thread), the
// test levels of a port, and RDM (a port's fixtures, discovery, one
// fixture). Each is authorised first (Refuse, authorisation.cpp).
#include "runtime/runtime.h"
#include "web/server_impl.h"

namespace veltrane::web {

// Turns HTTP requests into jobs for the node's runtime, and the outcome of each job into a status
// and a JSON body. A handler that changes something calls Refuse, parses the body, and only then
// passes a job to OnRuntime. The job leaves its results in shared objects it co-owns, which the
// handler reads once OnRuntime has returned true. PatchPort and PatchNode share Change, which also
// waits for the settings file. Change returns a finished error reply, or nullopt with the view
// captured and `saved` filled in; the caller logs, publishes and renders only after nullopt.
std::optional<MHD_Result> Server::Impl::Change(
    MHD_Connection* c,
    const std::function<std::vector<config::Command>(const runtime::Runtime&)>& make_commands,
    const std::shared_ptr<NodeView>& view, nlohmann::ordered_json& saved) {
  // An empty `refused` or `conflict` means no such error. The mutex guards only `save_done` and
  // `not_saved`, which the save's callback may set late; the two strings are written inside the
  // job and read after OnRuntime has returned true.
  struct Outcome {
    std::string refused;
    std::string conflict;
    std::mutex mutex;
    std::condition_variable cv;
    bool save_done = false;
    // nullopt once `save_done` is true means the file was written; a text is the reason it was
    // not.
    std::optional<std::string> not_saved;
  };
  auto outcome = std::make_shared<Outcome>();
  // [=] copies make_commands and the shared pointers, although two of them come in as references,
  // so the job holds nothing that lives on this call's stack. The save callback holds `outcome`
  // too, because it can fire after the wait below has given up and Change has returned.
  const bool ran = OnRuntime([=](runtime::Runtime& r) {
    const auto commands = make_commands(r);
    const auto save_done = [outcome](const std::optional<std::string>& not_saved) {
      const std::lock_guard lock(outcome->mutex);
      outcome->save_done = true;
      outcome->not_saved = not_saved;
      outcome->cv.notify_all();
    };
    // An empty batch still needs a captured view for the reply, and it must call save_done itself:
    // no save is started here that would end the wait.
    if (commands.empty()) {
      Capture(r, *view);
      save_done(std::nullopt);  // nothing changed: the file holds it
      return;
    }
    // Index p - 1 holds port p's serial, and an empty string stands for a port with no device
    // bound.
    std::array<std::string, dmx::kPortCount> bound;
    for (int p = 1; p <= dmx::kPortCount; ++p) {
      bound[static_cast<std::size_t>(p - 1)] =
          r.ports().Bound(p) ? r.ports().PortSerial(p) : std::string();
    }
    // A port number above 0 means a conflict was found. The check comes before Configure, so a
    // conflicting batch is turned down as a whole with nothing applied.
    if (const auto [port, serial] = DeviceOfAnotherPort(commands, r.config(), bound); port > 0) {
      outcome->conflict =
          "device " + serial + " is on port " + std::to_string(port) + ": unbind it there first";
      return;
    }
    if (const config::Result done = r.Configure(commands); !done) {
      outcome->refused = done.error();
      return;
    }
    // The view is filled before the save starts, and the save's callback touches only `outcome`.
    // The caller can therefore read the view without a lock, even while the save is still running.
    Capture(r, *view);
    r.SaveSettingsInBackground(save_done);
  });
  if (!ran) return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
  // Both errors must be handled before the wait: those paths leave the job without calling
  // save_done, so waiting would only run to the time limit.
  if (!outcome->conflict.empty()) return Error(c, MHD_HTTP_CONFLICT, outcome->conflict);
  if (!outcome->refused.empty()) return Error(c, MHD_HTTP_BAD_REQUEST, outcome->refused);
  std::unique_lock lock(outcome->mutex);
  // The change is in force; the save is waited for as long as the change
  // was, in short steps for a stop.
  const auto until = SteadyClock::now() + kRuntimeWait;
  // The predicate is tested before the first sleep, so a save that finished earlier is not missed.
  // Each kStopCheck without a result gives one look at the stop flag and the deadline, and either
  // of them ends the wait.
  while (!outcome->cv.wait_for(lock, kStopCheck, [&] { return outcome->save_done; })) {
    if (stopping_.load() || SteadyClock::now() >= until) break;
  }
  // The flag decides, not the way the loop ended. The lock is still held, so `save_done` and
  // `not_saved` are read as a pair. A late or failed save is still a success for the caller, with
  // a warning added to its reply.
  if (!outcome->save_done) {
    saved = {{"saved", false},
             {"warning",
              "The change is in force, but the settings file was not written in "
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
  // Keys that are new to the document go to its end in this order, and a key already there would
  // be overwritten. A port's reply thus ends with "saved" and, when there is one, "warning".
  for (const auto& [key, value] : saved.items()) document[key] = value;
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MHD_Result Server::Impl::PatchPort(MHD_Connection* c, int port, const Request& request) {
  if (auto refused = Refuse(c)) return *refused;
  const Parsed<PortPatch> patch = ParsePortPatch(request.body);
  if (!patch.ok()) return Error(c, MHD_HTTP_BAD_REQUEST, patch.error);
  auto view = std::make_shared<NodeView>();
  const std::string who = Peer(c);
  // The commands are built inside the job, from the port's configuration at that moment, so they
  // cannot rest on an older copy. The parsed patch is captured by value.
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
  // Peer(c) is evaluated here, while the closure is made, so the job carries the text and never
  // touches the connection. The levels are moved out of `put`, which must not be read for them
  // afterwards.
  const bool ran = OnRuntime([=, who = Peer(c), value = std::move(put.value)](runtime::Runtime& r) {
    // An error leaves the job before the hand-over and the capture. The view then stays unfilled,
    // and the handler returns 400 before it could publish it.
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
    // The output is handed over only if End reports true. In both cases the view is captured and
    // the reply is 200 with the port's present state.
    if (r.test_levels().End(port, "ended from " + who)) r.HandOverOutput();
    Capture(r, *view);
  });
  if (!ran) return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
  Publish(view, true);
  return Reply(c, MHD_HTTP_OK, PortJson(*view, port));
}

// Serves three kinds of route in turn: a port's fixture list, a discovery start, and a single
// fixture, which is addressed by UID and not by port. Port 0 stands for an invalid port and is
// turned away for the first two kinds only.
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
    // Discover's result is brought out through `started`. False becomes 409, while true becomes
    // 202, since the reply reports a discovery under way and not its findings.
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
  // The UID is checked before the method, so a malformed one gives 404 whatever the method is.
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
  // The fixture is copied out before Change runs, so a PATCH reply shows the values from before
  // the change. For GET and HEAD `value` is a default object that goes unused, because `patch` is
  // false.
  if (!OnRuntime([=, value = change.value](runtime::Runtime& r) {
        *fixture = r.rdm().Find(*uid);
        if (*fixture && patch) *error = r.rdm().Change(*uid, value);
      })) {
    return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
  }
  // An empty optional means the UID was not found, and Change was not called. This test must come
  // before the dereferences of **fixture below.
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

}  // namespace veltrane::web
