// SPDX-License-Identifier: MIT
#include "web/http_option.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace veltrane::web {
namespace {

std::optional<std::uint16_t> PortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool IsPlainDottedQuad(std::string_view text) {
  if (text.size() > 15) return false;
  // Four numbers 0..255 without leading zeros, as inet_pton takes them: a
  // text it would refuse ("010.0.0.5") must be refused here, never left to
  // a bind that no longer looks at the address.
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t end = part == 3 ? text.size() : text.find('.', start);
    if (end == std::string_view::npos || end == start || end - start > 3) return false;
    const std::string_view digits = text.substr(start, end - start);
    if (digits.size() > 1 && digits.front() == '0') return false;
    unsigned value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    start = end + 1;
  }
  in_addr parsed{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &parsed) == 1;
}

std::optional<HttpListen> ParseHttpListen(std::string_view text, std::string& error) {
  HttpListen listen;
  if (text == "off") {
    listen.enabled = false;
    return listen;
  }
  const auto colon = text.rfind(':');
  const std::string_view port_text = colon == std::string_view::npos ? text : text.substr(colon + 1);
  const auto port = PortNumber(port_text);
  if (!port) {
    // Appended, not "\"" + std::string(text): GCC 12 at -O3 reads the
    // literal-first operator+ (an insert at the front) as a copy that may
    // overlap itself and warns (-Wrestrict), a false alarm a release build
    // must not print.
    error = std::string("\"").append(text).append("\" is not ADDR:PORT, PORT (1..65535) or off");
    return std::nullopt;
  }
  listen.port = *port;
  if (colon != std::string_view::npos) {
    listen.address = std::string(text.substr(0, colon));
    if (!IsPlainDottedQuad(listen.address)) {
      error = "\"" + listen.address + "\" is no plain IPv4 address (four numbers 0..255, no " +
              "leading zeros)";
      return std::nullopt;
    }
  }
  return listen;
}

std::string DescribeHttpListen(const HttpListen& listen) {
  if (!listen.enabled) return "off";
  if (listen.address.empty()) {
    return "TCP port " + std::to_string(listen.port) + " of the node's address and loopback";
  }
  return listen.address + ":" + std::to_string(listen.port);
}

}  // namespace veltrane::web
