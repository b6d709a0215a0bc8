// SPDX-License-Identifier: MIT
// The runtime's sACN side (runtime/sacn_side.h): the ports' universes and
// the groups that follow a change of addressing, the synchronization groups,
// the receive drain, the input sent as sACN, and the remote configuration
// an ArtAddress asks for.
#include <algorithm>
#include <string>

#include "dmx/universe.h"
#include "runtime/runtime.h"
#include "runtime/sacn_side.h"

namespace veltrane::runtime {

// Logs a port's protocol once per change, against protocol_logged_. The universe in the line is
// the receiver's, which FollowSacn sets, so a call made before FollowSacn would print the previous
// one.
void Runtime::LogProtocol(int port) {
  const auto i = static_cast<std::size_t>(port - 1);
  const config::Protocol now = config_.port(port).protocol;
  if (!log_choices_ || now == protocol_logged_[i]) return;
  protocol_logged_[i] = now;
  Log("port " + std::to_string(port) + ": " +
      (now == config::Protocol::kSacn
           ? "sACN, output and input, sACN universe " + std::to_string(SacnUniverse(port))
           : std::string("Art-Net, output and input")));
}

std::string Runtime::CidText() const {
  return sacn::CidText(sacn_->cid);
}

// Text that does not parse leaves the present CID in place. A new one reaches the sender at the
// next FollowSacnInput, through SetIdentity.
bool Runtime::SetCidText(std::string_view text) {
  const auto cid = sacn::ParseCidText(text);
  if (!cid) return false;
  sacn_->cid = *cid;
  return true;
}

// Works out for each port the universe its input should go out on, 0 for none, and acts only where
// that differs from sending. The identity is handed over on every call, so a new name, CID or
// priority is taken up even when no universe moves.
void Runtime::FollowSacnInput() {
  const artnet::NodeState& s = node_.state();
  sacn_->sender.SetIdentity(sacn_->cid, artnet::NameFieldText(s.LongName), config_.acn_priority);
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    std::uint16_t want = 0;
    if (started_ && config_.port(p).protocol == config::Protocol::kSacn &&
        frames_.PortInActive[i] && s.InputEnabled[i]) {
      want = dmx::SacnUniverse({s.Net, s.Subnet, static_cast<std::uint8_t>(s.UniIn[i] & 0x0F)});
    }
    const std::uint16_t was = sacn_->sending[i];
    if (want == was) continue;
    // Stored before the scan below, so that this port no longer counts as a user of its old
    // universe. With two ports on 5 and the first moving to 6, the scan still finds 5 and the
    // stream goes on; it is stopped when the second leaves too.
    sacn_->sending[i] = want;
    bool shared = false;
    for (const std::uint16_t other : sacn_->sending) shared = shared || other == was;
    if (was != 0 && !shared) sacn_->sender.Stop(was);  // three Stream_Terminated
    if (want != 0 && options_.sender == nullptr) {
      std::string error;
      if (!ReadySacnSocket(&error)) Log(error);
    }
  }
  sacn_->sender.Flush();
}

// Opens the socket at first need and keeps its adapter in step with the node's IP. False means
// only that the socket could not be opened; an adapter that cannot be set is logged and the result
// is still true.
bool Runtime::ReadySacnSocket(std::string* error) {
  if (!sacn_->socket.is_open()) {
    if (!sacn_->socket.Open(error)) return false;
    loop_.Watch(sacn_->socket.fd(), "the sACN socket", [this] { OnSacnReadable(); });
  }
  const auto address = artnet::ParseDottedQuad(node_.state().NodeIP);
  if (address && *address != sacn_->adapter) {
    sacn_->adapter = *address;
    std::string failed;
    if (!sacn_->socket.SetAdapter(sacn_->adapter, &failed)) Log(failed);
  }
  return true;
}

void Runtime::SacnInputChange() {
  // Brings sending up to date first, so that a changed frame goes out on the port's present
  // universe.
  FollowSacnInput();
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    if (config_.ports[i].protocol != config::Protocol::kSacn || !frames_.PortInActive[i]) continue;
    if (frames_.PortInFrame[i] == sacn_->sent[i]) continue;
    if (sacn_->sending[i] != 0) {
      sacn_->sender.SendLevels(sacn_->sending[i], frames_.PortInFrame[i].ch, Now());
    }
    sacn_->sent[i] = frames_.PortInFrame[i];  // as the Art-Net side: kept even when not sent
  }
  sacn_->sender.Flush();
}

// Sends the current frame again without comparing it with the last one; sent is left alone, as the
// levels are not a change.
void Runtime::SacnRefresh(int port) {
  const auto i = static_cast<std::size_t>(port - 1);
  if (sacn_->sending[i] == 0) return;
  sacn_->sender.SendLevels(sacn_->sending[i], frames_.PortInFrame[i].ch, Now());
  sacn_->sender.Flush();
}

// Takes one datagram handed in directly, with its own clock reading; drained ones share drain_time
// instead.
void Runtime::OnSacnDatagram(std::uint32_t sender, std::span<const std::uint8_t> bytes) {
  ++sacn_datagrams_;
  sacn_->receiver.Receive(sender, bytes, Now());
}

std::uint16_t Runtime::SacnUniverse(int port) const {
  return sacn_->receiver.universe(port);
}

void Runtime::OnSacnReadable() {
  // Must be set before Drain, which calls back into OnDatagram, where each packet is stamped with
  // this time.
  sacn_->drain_time = Now();
  if (sacn_->socket.Drain(*sacn_) == 0) return;
  // The output is handed over just below whatever the flag says, so a change noted during the
  // drain is settled here.
  sacn_->output_changed = false;
  HandOverOutput();
  FollowSyncGroups();
}

void Runtime::AddressingChanged() {
  // Comes before FollowSyncGroups, which reads the receiver's universes to tell which ports are on
  // sACN and which groups carry data.
  FollowSacn();
  // A group a data universe left may be a synchronization address's still:
  // every one wanted is joined again (joining twice does nothing).
  sacn_->sync_groups = {};
  FollowSyncGroups();
}

void Runtime::FollowSyncGroups() {
  // A synchronization address is a universe whose group carries the
  // synchronization packets: joined while a port waits for it.
  std::array<std::uint16_t, dmx::kPortCount> want{};
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    if (sacn_->receiver.universe(p) != 0)
      want[static_cast<std::size_t>(p - 1)] = core_.sync_address(p);
  }
  // Compared port by port, so an address that merely moves from one port to another gets past
  // this; the listed test below then keeps its group from being left.
  if (want == sacn_->sync_groups) return;
  const auto listed = [](const auto& list, std::uint16_t u) {
    return std::find(list.begin(), list.end(), u) != list.end();
  };
  // A group that is also some port's data universe is FollowSacn's to join and leave; leaving it
  // here would cut off that port's levels.
  const auto data_group = [this](std::uint16_t u) {
    for (int q = 1; q <= dmx::kPortCount; ++q) {
      if (sacn_->receiver.universe(q) == u) return true;
    }
    return false;
  };
  std::string error;
  for (const std::uint16_t was : sacn_->sync_groups) {
    if (was == 0 || listed(want, was) || data_group(was) || !sacn_->socket.is_open()) continue;
    if (!sacn_->socket.Leave(was, &error)) Log(error);
  }
  for (const std::uint16_t u : want) {
    if (u == 0 || data_group(u) || !sacn_->socket.is_open()) continue;
    if (!sacn_->socket.Join(u, &error)) Log(error);
  }
  sacn_->sync_groups = want;
}

// Compares the universe each port should listen to, 0 when it is not on sACN, with the one the
// receiver holds, and moves only the ports that differ.
void Runtime::FollowSacn() {
  const artnet::NodeState& s = node_.state();
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    std::uint16_t want = 0;
    if (config_.port(p).protocol == config::Protocol::kSacn) {
      want = dmx::SacnUniverse({s.Net, s.Subnet, static_cast<std::uint8_t>(s.UniOut[i] & 0x0F)});
    }
    const std::uint16_t was = sacn_->receiver.universe(p);
    if (want == was) continue;
    if (was != 0) {
      // Done before the scan, so that only other ports can keep the old group joined.
      sacn_->receiver.StopListening(p);
      bool shared = false;
      for (int q = 1; q <= dmx::kPortCount; ++q)
        shared = shared || sacn_->receiver.universe(q) == was;
      std::string error;
      if (!shared && sacn_->socket.is_open() && !sacn_->socket.Leave(was, &error)) Log(error);
    }
    if (want == 0) continue;
    // Comes before the socket is touched, so the receiver follows the universe even where no
    // socket is opened, and datagrams can still come in through OnSacnDatagram.
    sacn_->receiver.Listen(p, want);
    // A port already on sACN whose address moved; a switch is told by
    // LogProtocol.
    if (log_choices_ && protocol_logged_[i] == config::Protocol::kSacn) {
      Log("port " + std::to_string(p) + ": sACN universe " + std::to_string(want));
    }
    if (options_.sender != nullptr) continue;  // a test's node opens no socket
    std::string error;
    if (!ReadySacnSocket(&error)) {
      Log(error);
      AddMessage(error);
      continue;
    }
    if (!sacn_->socket.Join(want, &error)) Log(error);
  }
}

void Runtime::SelectProtocol(int port, config::Protocol protocol) {
  Configure(config::SetProtocol{port, protocol});
}

// Changes the configuration only; the sender gets the value when FollowSacnInput next sets its
// identity.
void Runtime::SetAcnPriority(int priority) {
  Configure(config::SetAcnPriority{priority});
}

}  // namespace veltrane::runtime
