// SPDX-License-Identifier: MIT
// The MAC addresses of the computer's network adapters, from which the node's
// Art-Net address is worked out (addressing.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::artnet {

// Six bytes as "00:0A:95:9D:68:16": two upper-case hex digits each, ":"
// between them.
std::string MacText(std::span<const std::uint8_t, 6> mac);

// The MAC text of every adapter of the current network namespace, each
// followed by a line feed: interfaces with a six-byte hardware address that
// is not all zero (so loopback is left out), ordered by interface index so
// that the order stays the same from one start to the next. Empty when
// there is none or the system can't be asked.
std::string ListAdapterMacs();

// The MACs of a ListAdapterMacs() text, one per line.
std::vector<std::string> AdapterMacs(std::string_view list);

// An adapter's name and the IPv4 addresses it holds.
struct AdapterAddresses {
  std::string name;               // "eth0"
  std::vector<std::string> ipv4;  // dotted quads
};

// The adapter of the current network namespace whose hardware address is
// `mac` ("00:0A:95:9D:68:16", any case); nothing when there is none.
std::optional<AdapterAddresses> FindAdapter(std::string_view mac);

// Where the runtime gets its adapter list; tests pass their own.
class AdapterLister {
 public:
  virtual ~AdapterLister() = default;
  virtual std::string ListAdapterMacs() = 0;
  // What the user is shown after the MAC (" (eth0, 10.1.2.3)"), so
  // that an adapter is known by the name and address the system shows;
  // empty when there is nothing to add.
  virtual std::string AdapterNote(std::string_view /*mac*/) { return {}; }
};

// The machine's adapters (ListAdapterMacs above), noted with their names and
// first IPv4 address.
class SystemAdapterLister final : public AdapterLister {
 public:
  std::string ListAdapterMacs() override;
  std::string AdapterNote(std::string_view mac) override;
};

// A fixed list, for tests and demos.
class FixedAdapterLister final : public AdapterLister {
 public:
  explicit FixedAdapterLister(std::string list) : list_(std::move(list)) {}
  std::string ListAdapterMacs() override { return list_; }

 private:
  std::string list_;
};

}  // namespace veltrane::artnet
