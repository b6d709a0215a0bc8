// SPDX-License-Identifier: MIT
#include "gateway/status_texts.h"

#include <array>
#include <cstdio>

namespace veltrane::gateway {
namespace {

// Upper-case hexadecimal with at least one digit: 0..15 show as one digit. A
// universe box without a selection stores 255, which shows as "FF".
std::string Hex(unsigned value) {
  // Seven digits and the terminator fit here; a longer value would be cut short by snprintf, not
  // written past the end.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%X", value);
  return buf;
}

}  // namespace

// `network` must be 0..2: at() throws std::out_of_range for anything else. Each name brings its
// opening parenthesis, and the closing one is added last.
std::string NetworkItemText(int network, const artnet::ArtNetwork& net) {
  static constexpr std::array<std::string_view, artnet::kNetworkCount> kNames = {
      "Primary Network (", "Secondary Network (", "Custom Network ("};
  std::string text(kNames.at(static_cast<std::size_t>(network)));
  text += net.address;
  text += ", ";
  text += net.mask;
  text += ')';
  return text;
}

std::string NicAdviceText(std::string_view ip, std::string_view mask, std::string_view mac) {
  std::string text = "Your NIC with MAC Address ";
  text += mac;
  text += "\n\rmust have the following settings:\n\rIP Address:  ";
  text += ip;
  text += "\n\rSubnet Mask: ";
  text += mask;
  return text;
}

std::string AddressSourceText(const artnet::NodeState& state) {
  return state.NetworkProgrammed ? "Art-Net addressing is overwritten by network"
                                 : "Art-Net addressing is user controlled";
}

// With Net 0, Subnet 10 and no failsafe text, the first line is "Subnet: A"; with Net 18 it is
// "Net: 12  Subnet: A".
std::string AddressSettingsText(const artnet::NodeState& state, std::string_view failsafe) {
  // The Net is told once a node is on another than 0.
  std::string text = state.Net != 0 ? "Net: " + Hex(state.Net) + "  " : std::string();
  text += "Subnet: " + Hex(state.Subnet);
  if (!failsafe.empty()) {
    text += "  ";
    text += failsafe;
  }
  // `p` is the port number as shown, so the arrays are read at p - 1. The break comes before each
  // port, which leaves none after the last.
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const std::string n = std::to_string(p);
    text += kStatusLineBreak;
    text += "Port" + n + " Out: " + Hex(state.UniOut[p - 1]);
    text += '\t';
    text += "Port" + n + " In : " + Hex(state.UniIn[p - 1]);
  }
  return text;
}

std::string FailsafeText(const config::NodeConfig& config,
                         const std::array<bool, dmx::kPortCount>& engaged) {
  // Indexed by the numeric value of config::Failsafe, so the words must stay in the enumerators'
  // order. "Hold" is never shown but keeps the others in place.
  static constexpr const char* kWords[] = {"Hold", "Zero", "Full", "Scene"};
  const auto mode = static_cast<std::size_t>(config.failsafe);
  // The range check must precede the lookup below: a value without a word gives an empty text, as
  // hold does.
  if (config.failsafe == config::Failsafe::kHold || mode >= std::size(kWords)) return {};
  std::string text = std::string("Failsafe: ") + kWords[mode] + " after " +
                     std::to_string(config.failsafe_seconds) + " s";
  std::string ports;
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    // Each number brings its own leading space: ports 1 and 3 engaged give " 1 3", hence ", on at
    // 1 3".
    if (engaged[static_cast<std::size_t>(p - 1)]) ports += " " + std::to_string(p);
  }
  if (!ports.empty()) text += ", on at" + ports;
  return text;
}

std::string NameSettingsText(const artnet::NodeState& state) {
  std::string text = "Short Name: " + NameFieldText(state.ShortName);
  text += kStatusLineBreak;
  text += "Long Name: " + NameFieldText(state.LongName);
  return text;
}

// MergeLtp counts only while the port is merging; otherwise the text is "OFF" whatever it holds.
std::string MergeIndicatorText(const artnet::NodeState& state, int port) {
  if (!state.Merging[port - 1]) return "OFF";
  // "LPT" is the display's own spelling of latest-takes-precedence.
  return state.MergeLtp[port - 1] ? "LPT" : "HTP";
}

std::string InputIndicatorText(const artnet::NodeState& state, int port) {
  // The space after "ON" makes both texts three characters long.
  return state.InputEnabled[port - 1] ? "ON " : "OFF";
}

}  // namespace veltrane::gateway
