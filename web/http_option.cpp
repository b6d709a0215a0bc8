// SPDX-License-Identifier: MIT
#include "web/http_option.h"

#include "config/node_config.h"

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
    error = "\"" + std::string(text) + "\" is not ADDR:PORT, PORT (1..65535) or off";
    return std::nullopt;
  }
  listen.port = *port;
  if (colon != std::string_view::npos) {
    listen.address = std::string(text.substr(0, colon));
    if (!config::IsDottedQuadText(listen.address)) {
      error = "\"" + listen.address + "\" is no IPv4 address";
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
