// SPDX-License-Identifier: MIT
// What a view (the window, later the HTTP side) is shown of the runtime: one
// consistent copy, published by the runtime thread (snapshot_publisher.h)
// and taken by the view's thread, and the sink through which a view learns
// that a new one waits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "artnet/addressing.h"
#include "artnet/node_display.h"
#include "artnet/node_state.h"
#include "config/node_config.h"
#include "dmx/frames.h"
#include "ports/interface_serial.h"
#include "runtime/counters.h"
#include "runtime/device_keeper.h"
#include "runtime/health.h"

namespace veltrane::runtime {

// A port's binding as the port manager holds it.
struct PortBinding {
  std::string device;   // the bound device's serial; empty when unbound
  int mode = 0;         // 0..7
  DeviceStatus status;  // the wanted device and what became of it
  bool operator==(const PortBinding&) const = default;
};

// What a view shows, copied out of the runtime as one consistent whole. A
// view forms its own texts and positions of it (the window's:
// gateway/window_form.h).
struct Snapshot {
  std::uint64_t sequence = 0;  // grows with every publication
  // What the node is set to (the local choice; `node` may hold addressing a
  // console programmed since).
  config::NodeConfig config;
  artnet::NodeState node;
  std::array<PortBinding, dmx::kPortCount> ports{};
  // The devices connected when the library was last asked, and the adapters
  // listed at the start.
  ports::InterfaceList connected{};
  std::vector<artnet::ListedAdapter> adapters;
  Health health;
  // Nothing until the first tick sets it: the panel's own colour.
  std::optional<artnet::LampColour> lamp;
  // Per port: its failsafe is engaged (config.failsafe says which). Whether
  // a scene was recorded (or loaded) for the "scene" failsafe.
  std::array<bool, dmx::kPortCount> failsafe_engaged{};
  bool failsafe_scene = false;
  // As of this publication; a change of them alone is published with the
  // next tick, so that drops wake a view at most once a second.
  NodeCounters counters;
  // Messages for the user not yet handed to a view, oldest first (a settings
  // file that could not be read, port 6454 that could not be bound).
  std::vector<std::string> messages;
};

// How a view learns that a new snapshot waits. Called on the runtime thread,
// at most once per snapshot interval and not again until the view took the
// snapshot; an implementation only wakes its own thread (it must not call
// the runtime).
class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  virtual void SnapshotReady() = 0;
  // The frame a view watches (WatchViewerFrame()) changed; once per watch.
  virtual void ViewerFrameChanged() {}
};

}  // namespace veltrane::runtime
