// Which adapter has a MAC, and the IPv4 addresses it holds: the node's
// health line says whether the chosen adapter holds the address the node
// announces (a node whose adapter lacks it answers polls no console hears).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::runtime {

struct AdapterAddresses {
  std::string name;                // "eth0"
  std::vector<std::string> ipv4;   // dotted quads
};

// The adapter of the current network namespace whose hardware address is
// `mac` ("00:0A:95:9D:68:16", any case); nothing when there is none.
std::optional<AdapterAddresses> FindAdapter(std::string_view mac);

}  // namespace veltrane::runtime
