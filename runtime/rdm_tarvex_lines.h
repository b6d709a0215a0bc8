// SPDX-License-Identifier: MIT
// The ports' DMX lines as RDM sees them, over the driver library's RDM
// extension (tarvex.h: tarvex_rdm_capable, tarvex_rdm_request,
// tarvex_rdm_discover): a port's line is its bound device's output line,
// when the device carries RDM.
//
// Threads: the runtime's thread only. The library runs the outcome
// procedures inside tarvex_dispatch(), which the runtime calls on its
// thread; they go straight to the RdmNode. An outcome for a job the port no
// longer waits for (the port was rebound, or the node gave up on it) is
// dropped.
//
// Lifetime: attached to a runtime before it starts, and kept until after
// the runtime stopped (jobs still pending then are never dispatched).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "artnet/rdm_lines.h"
#include "artnet/rdm_node.h"
#include "dmx/frames.h"
#include "ports/port_manager.h"

namespace veltrane::runtime {

class TarvexRdmLines final : public artnet::RdmLines {
 public:
  TarvexRdmLines() = default;
  TarvexRdmLines(const TarvexRdmLines&) = delete;
  TarvexRdmLines& operator=(const TarvexRdmLines&) = delete;

  // Whose devices, and who hears the outcomes.
  void Attach(const ports::PortManager& ports, artnet::RdmNode& node) {
    ports_ = &ports;
    node_ = &node;
  }

  bool Available(int port) const override;
  bool SendRequest(int port, std::span<const std::uint8_t> frame) override;
  bool StartDiscovery(int port, bool full) override;

 private:
  static void Outcome(void* context, std::uint32_t ticket, std::int32_t status,
                      const unsigned char* data, std::int32_t length);
  void OnOutcome(std::uint32_t ticket, std::int32_t status, std::span<const std::uint8_t> bytes);
  // The port's device's serial as the library takes it; false: none bound.
  bool Serial(int port, ports::InterfaceSerial* serial) const;

  struct Job {
    std::uint32_t ticket = 0;  // 0: none waited for
    bool discovery = false;
  };
  const ports::PortManager* ports_ = nullptr;
  artnet::RdmNode* node_ = nullptr;
  std::array<Job, dmx::kPortCount> jobs_{};
};

}  // namespace veltrane::runtime
