// SPDX-License-Identifier: MIT
#include "runtime/rdm_tarvex_lines.h"

#include <vector>

#include "ports/interface_serial.h"
#include "rdm/uid.h"
#include "tarvex.h"

namespace veltrane::runtime {

// When this returns false, `serial` is left untouched. The binding is looked up on each call, so a
// rebound port uses its new device at once.
bool TarvexRdmLines::Serial(int port, ports::InterfaceSerial* serial) const {
  if (ports_ == nullptr || port < 1 || port > dmx::kPortCount || !ports_->Bound(port)) {
    return false;
  }
  *serial = ports::TextToSerial(ports_->PortSerial(port));
  return true;
}

bool TarvexRdmLines::Available(int port) const {
  ports::InterfaceSerial serial{};
  return Serial(port, &serial) && tarvex_rdm_capable(serial.data()) == 1;
}

bool TarvexRdmLines::SendRequest(int port, std::span<const std::uint8_t> frame) {
  ports::InterfaceSerial serial{};
  if (!Serial(port, &serial)) return false;
  const std::int32_t ticket = tarvex_rdm_request(
      serial.data(), frame.data(), static_cast<std::int32_t>(frame.size()), &Outcome, this);
  if (ticket <= 0) return false;  // not capable, gone, or refused: the node answers nothing
  // One job per port: a new ticket replaces the old one, whose outcome then matches no slot and is
  // dropped. Storing it after the call is early enough, as outcomes run only inside
  // tarvex_dispatch().
  jobs_[static_cast<std::size_t>(port - 1)] = {static_cast<std::uint32_t>(ticket), false};
  return true;
}

bool TarvexRdmLines::StartDiscovery(int port, bool full) {
  ports::InterfaceSerial serial{};
  if (!Serial(port, &serial)) return false;
  const std::int32_t ticket = tarvex_rdm_discover(serial.data(), full ? 0 : 1, &Outcome, this);
  if (ticket <= 0) return false;
  jobs_[static_cast<std::size_t>(port - 1)] = {static_cast<std::uint32_t>(ticket), true};
  return true;
}

// The library calls back through a plain function, so the object comes back as the `context` given
// with the job. Null data or a length of 0 or less becomes an empty span.
void TarvexRdmLines::Outcome(void* context, std::uint32_t ticket, std::int32_t status,
                             const unsigned char* data, std::int32_t length) {
  const std::span<const std::uint8_t> bytes(
      data, data == nullptr || length <= 0 ? 0 : static_cast<std::size_t>(length));
  static_cast<TarvexRdmLines*>(context)->OnOutcome(ticket, status, bytes);
}

void TarvexRdmLines::OnOutcome(std::uint32_t ticket, std::int32_t status,
                               std::span<const std::uint8_t> bytes) {
  // Idle slots hold ticket 0, so an outcome with that ticket would match one of them.
  if (node_ == nullptr || ticket == 0) return;
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].ticket != ticket) continue;
    const Job job = jobs_[i];
    // Freed before the node is told, so a job started from within that call would not be wiped
    // afterwards.
    jobs_[i] = {};
    const int port = static_cast<int>(i) + 1;
    if (job.discovery) {
      // A discovery that had to stop gives what it found so far; a device
      // that went takes its fixtures with it.
      std::vector<rdm::Uid> uids;
      if (status == TARVEX_RDM_RESPONSE || status == TARVEX_RDM_BAD_RESPONSE) {
        // Only whole UIDs are read: with 6 bytes each, 14 bytes give two and the last 2 are left.
        // Any other status reports an empty list.
        for (std::size_t at = 0; at + rdm::kUidSize <= bytes.size(); at += rdm::kUidSize) {
          uids.push_back(rdm::UidFromBytes(bytes.subspan(at)));
        }
      }
      node_->OnDiscoveryDone(port, uids);
    } else if (status == TARVEX_RDM_RESPONSE) {
      node_->OnLineResponse(port, bytes);
    } else {
      node_->OnLineNoResponse(port);
    }
    return;
  }
}

}  // namespace veltrane::runtime
