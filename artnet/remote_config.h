// SPDX-License-Identifier: MIT
// What an ArtAddress asks of the node's configuration beyond its Art-Net
// state: a port's protocol (AcArtNetSel, AcAcnSel), the priority of the
// sACN the node sends (AcnPriority), the failsafe (AcFailHold..AcFailScene)
// and the recording of its scene (AcFailRecord). Both live in the configuration model
// (config/node_config.h), which the node reads but never writes: the runtime
// implements this by issuing the model's commands. Called on the runtime's
// thread, from inside Node::DispatchPacket; an implementation must not call
// back into the node (but for the log's Node::SendDiagnostic).
#pragma once

#include "config/node_config.h"

namespace veltrane::artnet {

class RemoteConfig {
 public:
  virtual ~RemoteConfig() = default;
  // Both directions of port `port` (1..4) on `protocol`.
  virtual void SelectProtocol(int port, config::Protocol protocol) = 0;
  // 0..200.
  virtual void SetAcnPriority(int priority) = 0;
  // What every port outputs once its sources fall silent.
  virtual void SetFailsafe(config::Failsafe failsafe) = 0;
  // Each port's output as it is now becomes its failsafe scene.
  virtual void RecordFailsafeScene() = 0;
};

}  // namespace veltrane::artnet
