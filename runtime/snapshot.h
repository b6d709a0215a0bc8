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

#include "artnet/network_form.h"
#include "artnet/node_display.h"
#include "dmx/frames.h"
#include "ports/port_manager.h"
#include "runtime/counters.h"

namespace veltrane::runtime {

// The texts of the status labels (their design texts until the first
// refresh) and the lamp's colour.
struct StatusForm {
  std::string ArtProgIndicator = "ArtProgIndicator";
  std::string UniverseAddressSettings = "UniverseAddressSettings";
  std::string NameSettings = "NameSettings";
  std::array<std::string, dmx::kPortCount> MeI{"MeI1", "MeI2", "MeI3", "MeI4"};
  std::array<std::string, dmx::kPortCount> InD{"InD1", "InD2", "InD3", "InD4"};
  // Nothing until the first tick sets it: the panel's own colour.
  std::optional<artnet::LampColour> Lamp;
  // Whether the node listens, and where, or why not; `NodeHealthOk` false
  // when the user should act (port taken, no adapter, adapter without the
  // node's address). `NodeHealthDetail` says it in a whole sentence.
  std::string NodeHealth;
  std::string NodeHealthDetail;
  bool NodeHealthOk = true;
};

// What a view shows, copied out of the runtime as one consistent whole.
struct Snapshot {
  std::uint64_t sequence = 0;  // grows with every publication
  StatusForm status;
  artnet::NetworkForm network;
  std::array<ports::ComboBox, dmx::kPortCount> if_box;   // interface boxes
  std::array<ports::ComboBox, dmx::kPortCount> if_cbox;  // mode boxes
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
