// SPDX-License-Identifier: MIT
// Where the HTTP side listens: the `--http` option's and the settings key's
// value, "ADDR:PORT", "PORT" or "off".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::web {

inline constexpr std::uint16_t kDefaultHttpPort = 6454;

struct HttpListen {
  bool enabled = true;
  // Empty: the node's chosen adapter's address and loopback; else exactly
  // this IPv4 address (0.0.0.0: every address, the operator's choice).
  std::string address;
  std::uint16_t port = kDefaultHttpPort;
  bool operator==(const HttpListen&) const = default;
};

// Four numbers 0..255 joined by dots, none with a leading zero: what
// inet_pton reads as the same address.
bool IsPlainDottedQuad(std::string_view text);

// nullopt, with `error` set, when the text is none of the three forms.
std::optional<HttpListen> ParseHttpListen(std::string_view text, std::string& error);

// "off", "6454 on the adapter's address and loopback", "127.0.0.1:8080".
std::string DescribeHttpListen(const HttpListen& listen);

}  // namespace veltrane::web
