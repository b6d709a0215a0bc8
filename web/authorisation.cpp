// SPDX-License-Identifier: MIT
// Who may change the node: a request from another origin never; one from
// loopback that named the node by a loopback name, or from a client logged
// in with the operator password, may (Refuse). Login and logout hand out
// and end the session cookie; Access keeps the sessions and the back-off of
// failed logins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <array>
#include <thread>

#include "web/server_impl.h"

namespace veltrane::web {
namespace {

// Login sets this cookie, LoggedIn reads it and Logout clears it, so all three must use the same
// name.
constexpr const char* kCookieName = "veltraned-session";
constexpr const char* kNoPassword =
    "changes from the network need the operator password, and none is set: on the node, run "
    "`veltraned --settings FILE --set-password` (the password on standard input)";

// Without the port, so separate connections from one host share one back-off count in Access.
// Clients that are not IPv4 all become "?" and share one too.
std::string AddressText(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return "?";
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return text;
}

bool IsLoopback(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  // The first octet decides, so the whole 127 block counts, not just one address.
  return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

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

// A browser on the node connects from loopback even when a page's foreign name resolves there; the
// Host header shows which name was used.
bool Server::Impl::LoopbackHost(MHD_Connection* c) {
  const char* host = Header(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  if (host == nullptr) return true;
  std::string_view name = host;
  // Drops the port: "localhost:8080" is compared as "localhost".
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  // The second test keeps out DNS names that merely begin with "127.".
  return name == "localhost" || (name.starts_with("127.") && config::IsDottedQuadText(name));
}

bool Server::Impl::LoggedIn(MHD_Connection* c) {
  const char* token = Header(c, MHD_COOKIE_KIND, kCookieName);
  if (token == nullptr) return false;
  // Valid also renews the session's idle time, so a successful check has a side effect.
  return access_.Valid(token, password_.generation());
}

// Empty means the request may go on; otherwise the error is already answered and the caller passes
// the result back. The origin is judged first, so neither loopback nor a session cookie excuses a
// foreign page.
std::optional<MHD_Result> Server::Impl::Refuse(MHD_Connection* c) {
  if (CrossOrigin(c))
    return Error(c, MHD_HTTP_FORBIDDEN, "a page of another origin may not change the node");
  if ((FromLoopback(c) && LoopbackHost(c)) || LoggedIn(c)) return std::nullopt;
  // Forbidden here because no login could succeed yet; the reply below is "unauthorized" because
  // one could.
  if (!password_.IsSet()) return Error(c, MHD_HTTP_FORBIDDEN, kNoPassword);
  return Error(c, MHD_HTTP_UNAUTHORIZED,
               "changes need the operator: log in first (POST /api/v1/login)");
}

MHD_Result Server::Impl::Login(MHD_Connection* c, const Request& request) {
  if (CrossOrigin(c)) {
    return Error(c, MHD_HTTP_FORBIDDEN, "a page of another origin may not log in");
  }
  // A malformed body or an unset password is answered before the wait and does not count as a
  // failed login.
  const Parsed<std::string> login = ParseLogin(request.body);
  if (!login.ok()) return Error(c, MHD_HTTP_BAD_REQUEST, login.error);
  if (!password_.IsSet()) return Error(c, MHD_HTTP_FORBIDDEN, kNoPassword);
  const std::string who = Peer(c);
  // Each failure from an address doubles the wait of its next try, up to
  // eight seconds (Access); the wait holds only this connection's thread.
  const std::chrono::milliseconds wait = access_.LoginWait(who);
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  // Read before Verify: if the password changes in between, the session carries the old generation
  // and Valid ends it at first use. Read afterwards, the old password could earn a session of the
  // new generation.
  const std::uint64_t generation = password_.generation();
  if (!password_.Verify(login.value)) {
    access_.LoginFailed(who);
    log_.Line("HTTP: a wrong operator password from " + who);
    return Error(c, MHD_HTTP_UNAUTHORIZED, "wrong password");
  }
  std::array<unsigned char, 32> random{};
  randombytes_buf(random.data(), random.size());
  // Two hex digits for each of the 32 bytes, plus the terminating zero that sodium_bin2hex writes;
  // hex needs no escaping in a cookie.
  std::array<char, 2 * 32 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
  const std::string token(hex.data());
  access_.LoggedIn(who, token, generation);
  log_.Line("HTTP: operator logged in from " + who);
  // HttpOnly keeps the token from page scripts, and SameSite=Strict stops browsers sending it with
  // requests from other sites. With no Max-Age, the idle limit in Access governs the server's
  // side.
  return Reply(c, MHD_HTTP_NO_CONTENT, "", "",
               {{MHD_HTTP_HEADER_SET_COOKIE,
                 std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict"}});
}

MHD_Result Server::Impl::Logout(MHD_Connection* c) {
  if (CrossOrigin(c)) {
    return Error(c, MHD_HTTP_FORBIDDEN, "a page of another origin may not log out");
  }
  // Without a cookie there is nothing to end, and the reply is the same, so logging out twice is
  // no error.
  if (const char* token = Header(c, MHD_COOKIE_KIND, kCookieName)) access_.LogOut(token);
  // Max-Age=0 makes the browser drop the cookie; name and Path must match those Login set, or the
  // old one stays.
  return Reply(c, MHD_HTTP_NO_CONTENT, "", "",
               {{MHD_HTTP_HEADER_SET_COOKIE,
                 std::string(kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"}});
}

}  // namespace veltrane::web
