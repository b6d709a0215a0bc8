// SPDX-License-Identifier: MIT
// The node's seam for RDM over Art-Net: what Node hands to its RDM part
// (rdm_node.h) and asks of it. The node knows nothing else of RDM; without a
// handler it drops the RDM OpCodes as unknown and reports no RDM, byte for
// byte as before. Called on the runtime's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace veltrane::artnet {

class RdmHandler {
 public:
  virtual ~RdmHandler() = default;
  // An ArtTodRequest, ArtTodControl, ArtTodData or ArtRdm that passed the
  // node's network and header tests; `op` is its OpCode.
  virtual void OnRdmDatagram(std::uint32_t sender, std::uint16_t op,
                             std::span<const std::uint8_t> datagram) = 0;
  // Whether port `i` (0..3) carries RDM now: the poll reply's RDM bits.
  virtual bool RdmEnabled(std::size_t i) const = 0;
  // ArtAddress AcRdmEnable / AcRdmDisable for port `port` (1..4).
  virtual void SetRdmEnabled(int port, bool on) = 0;
};

}  // namespace veltrane::artnet
