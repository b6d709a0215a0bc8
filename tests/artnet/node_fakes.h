// SPDX-License-Identifier: MIT
// Fakes and a fixture for the Node's unit tests: a sender that records every
// datagram and flush, a display that logs each call, and a node brought up
// the way the window's start-up does it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artnet/addressing.h"
#include "artnet/adapters.h"
#include "artnet/node.h"
#include "artnet/start_up.h"
#include "artnet/wire.h"

namespace veltrane::artnet::testing {

struct SentDatagram {
  std::string destination;
  std::vector<std::uint8_t> bytes;
  int flushes_before = 0;  // Flush() calls made before this was queued
};

class RecordingSender final : public DatagramSender {
 public:
  void Queue(std::string_view destination, std::span<const std::uint8_t> bytes) override {
    sent.push_back({std::string(destination), {bytes.begin(), bytes.end()}, flushes});
  }
  void Flush() override { ++flushes; }

  std::vector<SentDatagram> sent;
  int flushes = 0;
};

class RecordingDisplay final : public NodeDisplay {
 public:
  void RefreshAddressDisplay() override { log.push_back("address"); }
  void RefreshNameDisplay() override { log.push_back("name"); }
  void RefreshMergeIndicators() override { log.push_back("merge"); }
  void RefreshInputIndicators() override { log.push_back("input"); }
  void SetLampColour(LampColour colour) override { lamp.push_back(colour); }
  void AddressChanged() override { log.push_back("form"); }

  std::vector<std::string> log;
  std::vector<LampColour> lamp;
};

// A sender's IPv4 address as the socket hands it to the node, first octet in
// the high byte.
constexpr std::uint32_t Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// The MAC of the start-up fixture; with OemCode 0x0410 its primary network
// address is 2.173.104.22/8.
inline constexpr char kFixtureMac[] = "00:0A:95:9D:68:16";
inline constexpr char kFixtureIp[] = "2.173.104.22";
inline constexpr char kFixtureBroadcast[] = "2.255.255.255";

// A node after the program's start-up with one adapter: the input copies
// cleared, then the node's start (adapter listed and chosen with the primary
// network, boxes at 0, one poll reply to the broadcast address).
class NodeTest : public ::testing::Test {
 protected:
  NodeTest() : node(core, sender, display, config) {}

  void SetUp() override {
    node.ClearInputCopies();
    FixedAdapterLister adapters(std::string(kFixtureMac) + "\n");
    StartNode(node, config, ListAdapters(adapters), display);
  }

  // The local sub-net and universes as the configuration now holds them come
  // into force, as a user's change of them does.
  void UseLocal() { UseLocalAddressing(config, node.state(), display, node); }

  // Forgets what start-up sent and showed.
  void ClearRecords() {
    sender.sent.clear();
    sender.flushes = 0;
    display.log.clear();
    display.lamp.clear();
  }

  // The last datagram sent, which must exist.
  const SentDatagram& Last() const {
    EXPECT_FALSE(sender.sent.empty());
    return sender.sent.back();
  }

  // The ArtPoll a controller sends, with the given TalkToMe.
  static std::vector<std::uint8_t> ArtPoll(std::uint8_t talk_to_me) {
    return {'A',        'r',  't', '-', 'N', 'e', 't', 0x00,  // ID
            0x00,       0x20,                                 // OpCode ArtPoll, low byte first
            0x00,       0x0E,                                 // ProtVer 14
            talk_to_me,                                       // TalkToMe
            0x00};                                            // Priority
  }

  // An ArtDmx for SubUni `sub_uni` carrying `data`.
  static std::vector<std::uint8_t> ArtDmx(std::uint8_t sub_uni,
                                          const std::vector<std::uint8_t>& data) {
    const std::uint8_t header[18] = {'A',
                                     'r',
                                     't',
                                     '-',
                                     'N',
                                     'e',
                                     't',
                                     0x00,  // ID
                                     0x00,
                                     0x50,  // ArtDmx
                                     0x00,
                                     0x0E,  // ProtVer
                                     0x00,
                                     0x00,  // Sequence, Physical
                                     sub_uni,
                                     0x00,
                                     static_cast<std::uint8_t>(data.size() >> 8),
                                     static_cast<std::uint8_t>(data.size() & 0xFF)};
    // Byte by byte: GCC 12 at -O3 warns wrongly about the library's copies here.
    std::vector<std::uint8_t> d(sizeof header + data.size());
    for (std::size_t i = 0; i < sizeof header; ++i) d[i] = header[i];
    for (std::size_t i = 0; i < data.size(); ++i) d[sizeof header + i] = data[i];
    return d;
  }

  dmx::PortFrames frames;

  dmx::Core core{frames};
  RecordingSender sender;
  RecordingDisplay display;
  // The local choice, which an ArtAddress "reset" returns to.
  config::NodeConfig config;
  Node node;
};

}  // namespace veltrane::artnet::testing
