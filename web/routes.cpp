// SPDX-License-Identifier: MIT
// The routes: a request's body gathered (and capped), then the resource its
// path and method name is found and handed to its handler; the page's own
// files (the embedded web/page/) and the plain answers every route shares.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "web/assets.h"
#include "web/log_ring.h"
#include "web/server_impl.h"

namespace veltrane::web {

// Null when the request has no such value, so a caller checks before using it.
const char* Server::Impl::Header(MHD_Connection* c, MHD_ValueKind kind, const char* name) {
  return MHD_lookup_connection_value(c, kind, name);
}

MHD_Result Server::Impl::Reply(MHD_Connection* c, unsigned status, const std::string& body,
                               const char* type,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  // The body is often a temporary of the caller and is gone once this returns, so the library
  // takes its own copy; the cast only satisfies the C signature.
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  // MHD_NO makes libmicrohttpd close the connection without an answer.
  if (r == nullptr) return MHD_NO;
  // Only an empty 204 goes without a Content-Type; an empty body under another status still
  // carries one.
  if (!body.empty() || status != MHD_HTTP_NO_CONTENT) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : headers) {
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  const MHD_Result queued = MHD_queue_response(c, status, r);
  // Queueing took its own reference, so this drops ours whether or not the queueing succeeded.
  MHD_destroy_response(r);
  return queued;
}

// libmicrohttpd calls this several times for one request: first with a null state, then once for
// each piece of body, and last with an upload size of 0, when the request is routed. The state
// pointer carries the Request between these calls.
MHD_Result Server::Impl::Handle(const Context& context, MHD_Connection* c, const char* url,
                                const char* method, const char* upload_data,
                                std::size_t* upload_size, void** state) {
  if (*state == nullptr) {
    // Stored in the state before anything can be refused, so the completion callback set in
    // Listen() frees it on the early 413 too.
    auto* request = new Request;
    *state = request;
    const char* length = Header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // An early way out before the body is read: 65536 passes, 65537 is refused. A chunked body has
    // no length and unreadable text counts as 0, so the pieces are counted again below.
    if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxBodyBytes) {
      return Error(c, MHD_HTTP_CONTENT_TOO_LARGE, "the body is larger than 64 KiB");
    }
    return MHD_YES;
  }
  auto* request = static_cast<Request*>(*state);
  if (*upload_size != 0) {
    // No answer can be queued while the body still arrives, so an excess is only marked here and
    // the rest is taken and dropped. Clearing the body makes a later small piece fit again; the
    // flag is what keeps it from being appended.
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
  // The slash matters: "/apix" is looked up as a page file, not as an API path.
  if (path == "/api" || path.starts_with("/api/")) return Api(context, c, path, method, *request);
  return Asset(c, path, method);
}

MHD_Result Server::Impl::Asset(MHD_Connection* c, std::string_view path, std::string_view method) {
  if (method != "GET" && method != "HEAD") {
    return Reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n",
                 "text/plain; charset=utf-8", {{"Allow", "GET, HEAD"}});
  }
  // Asset names carry no leading slash: "/app.js" is looked up as "app.js".
  const EmbeddedFile* file = FindAsset(path == "/" ? "index.html" : path.substr(1));
  if (file == nullptr) {
    return Reply(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
  }
  // Not copied, unlike in Reply(): the bytes must outlive the response, as the embedded files do.
  MHD_Response* r = MHD_create_response_from_buffer(
      file->bytes.size(), const_cast<unsigned char*>(file->bytes.data()), MHD_RESPMEM_PERSISTENT);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(file->type).c_str());
  // A browser may keep the file but must ask again before using it, where Reply() forbids keeping
  // at all.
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
  // HEAD takes the same way as GET; libmicrohttpd leaves the body out itself.
  const bool get = method == "GET" || method == "HEAD";
  const auto not_allowed = [&](const char* allow) {
    return Error(c, MHD_HTTP_METHOD_NOT_ALLOWED,
                 std::string(method) + " is not allowed here (" + allow + ")", {{"Allow", allow}});
  };
  // Matched first, so a path it claims never reaches the ports prefix below.
  if (const RdmRoute route = MatchRdmRoute(path); route.kind != RdmRoute::Kind::kNone) {
    return Rdm(c, route, method, request);
  }
  constexpr std::string_view kPorts = "/api/v1/ports/";
  if (path == "/api/v1/node") {
    if (method == "PATCH") return PatchNode(c, request);
    if (!get) return not_allowed("GET, HEAD, PATCH");
    const auto view = FreshView();
    // Without a copy of the node's state there is nothing to show, hence 503 and not an empty
    // document.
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
    // "3/dmx" and "3/test" both leave "3" for the port number.
    if (rest.ends_with("/dmx")) {
      dmx = true;
      rest.remove_suffix(4);
    } else if (rest.ends_with("/test")) {
      test = true;
      rest.remove_suffix(5);
    }
    // Checked before the method, so an unknown port is 404 whatever the method.
    const int port = ParsePortNumber(rest);
    if (port == 0) {
      // At most 16 characters of the client's text are echoed.
      return Error(c, MHD_HTTP_NOT_FOUND,
                   // Appended: see http_option.cpp on GCC 12's -Wrestrict.
                   std::string("no port ").append(rest.substr(0, 16)).append(" (ports are 1..4)"));
    }
    if (test) {
      if (method == "PUT") return PutTest(c, port, request);
      if (method == "DELETE") return DeleteTest(c, port);
      return not_allowed("PUT, DELETE");
    }
    // A PATCH of the levels falls through to the 405 below.
    if (!dmx && method == "PATCH") return PatchPort(c, port, request);
    if (!get) return not_allowed(dmx ? "GET, HEAD" : "GET, HEAD, PATCH");
    const auto view = FreshView();
    if (!view) return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the node does not answer");
    if (!dmx) return Reply(c, MHD_HTTP_OK, PortJson(*view, port));
    // Appends from "output" to the end, so LevelsJson() must keep the port ahead of that key:
    // {"port":3,"output":[0],"input":[0]} becomes {"output":[0],"input":[0]}.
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
      // Both must hold: a client on loopback that asked for the node by another host name still
      // needs a login.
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

}  // namespace veltrane::web
