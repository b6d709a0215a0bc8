// SPDX-License-Identifier: MIT
// The runtime's RDM: the node's RDM part (artnet/rdm_node.h) with its time,
// its lines and its observer, the operator's log of fixtures that appear and
// leave, and what the HTTP side shows and changes of each fixture (device
// info, labels, start address, identify), asked of the fixtures with the
// node's own RDM requests.
//
// The lines: until the driver library carries RDM, a port has no line that
// does (NoRdmLines): RDM over Art-Net is on, every table empty. A test
// passes its own lines (RuntimeOptions::rdm_lines).
//
// Threads: the runtime's thread only, like the rest of the runtime.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "artnet/datagram_io.h"
#include "artnet/node_state.h"
#include "artnet/rdm_lines.h"
#include "artnet/rdm_node.h"
#include "rdm/uid.h"
#include "rdm/wire.h"
#include "runtime/clock.h"
#include "runtime/event_log.h"

namespace veltrane::runtime {

class IniFile;

// Lines that carry no RDM.
class NoRdmLines final : public artnet::RdmLines {
 public:
  bool Available(int) const override { return false; }
  bool SendRequest(int, std::span<const std::uint8_t>) override { return false; }
  bool StartDiscovery(int, bool) override { return false; }
};

// One fixture as the page and the API show it; the texts are empty and the
// numbers 0 until the fixture answered for them.
struct RdmFixture {
  int port = 0;
  rdm::Uid uid{};
  std::string manufacturer;
  std::string model;
  std::string label;
  int start_address = 0;  // 1..512; 0: not known (or the fixture takes none)
  int footprint = 0;
  int personality = 0;
  int personalities = 0;
  bool identify = false;
};

// What a change of a fixture asks for; what is left empty stays.
struct RdmFixtureChange {
  std::optional<int> start_address;  // 1..512
  std::optional<std::string> label;  // up to 32 bytes
  std::optional<bool> identify;
};

class RdmPorts final : private artnet::RdmClock, private artnet::RdmObserver {
 public:
  // `sender` and `state` are the node's; `lines` null: NoRdmLines. `log`
  // may be null.
  RdmPorts(const artnet::NodeState& state, artnet::DatagramSender& sender, const Clock& clock,
           artnet::RdmLines* lines, EventLog* log);
  RdmPorts(const RdmPorts&) = delete;
  RdmPorts& operator=(const RdmPorts&) = delete;

  artnet::RdmNode& node() { return node_; }
  const artnet::RdmNode& node() const { return node_; }

  // The fixtures of port `port` (1..4), in UID order.
  std::vector<RdmFixture> Fixtures(int port) const;
  // The fixture with this UID on any port; nothing when none has it.
  std::optional<RdmFixture> Find(const rdm::Uid& uid) const;
  // Sends the SETs for `change` to the fixture; empty, or why not.
  std::string Change(const rdm::Uid& uid, const RdmFixtureChange& change);

  // The settings' key per port, [Port Control] Uni<N>Rdm=0|1: what `ini`
  // says, or `by_default`, comes into force; written back only once it
  // differs from `by_default` or the file has it.
  void ReadSettings(const IniFile& ini, bool by_default);
  void WriteSettings(IniFile& ini, bool by_default) const;

 private:
  // RdmClock.
  artnet::RdmTimePoint Now() const override { return clock_.Now(); }
  // RdmObserver.
  void FixtureAppeared(int port, const rdm::Uid& uid) override;
  void FixtureLeft(int port, const rdm::Uid& uid) override;
  void OwnAnswer(int port, std::uint32_t tag,
                 std::optional<std::span<const std::uint8_t>> frame) override;

  // A GET or SET of `pid` to the fixture, queued on its port.
  bool Ask(int port, const rdm::Uid& uid, rdm::CommandClass command_class, std::uint16_t pid,
           std::span<const std::uint8_t> data = {});
  rdm::Uid OwnUid() const;
  void Log(const std::string& line) {
    if (log_ != nullptr) log_->Write(LogPriority::kInfo, line);
  }

  struct Asked {
    rdm::Uid uid;
    std::uint16_t pid;
  };

  const artnet::NodeState& state_;
  const Clock& clock_;
  NoRdmLines no_lines_;
  EventLog* log_;
  artnet::RdmNode node_;
  std::map<rdm::Uid, RdmFixture> fixtures_;
  std::map<std::uint32_t, Asked> asked_;
  std::uint32_t next_tag_ = 1;
  std::uint8_t transaction_ = 0;
};

}  // namespace veltrane::runtime
