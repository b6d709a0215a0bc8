// SPDX-License-Identifier: MIT
// The runtime's failsafe: the configuration's choice and the recorded scene
// handed to the DMX core, which decides what a port outputs once its sources
// are gone; AcFailRecord's scene kept beside the settings; a log line for
// each port that engages or leaves.
#include <chrono>
#include <string>

#include "runtime/runtime.h"

namespace veltrane::runtime {

void Runtime::SetFailsafe(config::Failsafe failsafe) {
  Configure(config::SetFailsafe{failsafe});
}

void Runtime::SetFailsafeScene(const FailsafeScene& scene) {
  failsafe_scene_ = scene;
  has_failsafe_scene_ = true;
  ApplyFailsafe();
  publisher_.MarkChanged();
}

void Runtime::RecordScene() {
  // What each port outputs now, whatever feeds it: a console records the
  // look it has built on every port at once.
  failsafe_scene_ = frames_.PortOutFrame;
  has_failsafe_scene_ = true;
  ApplyFailsafe();
  publisher_.MarkChanged();
  Log("failsafe scene recorded from the output of every port");
  Settings* settings = options_.settings;
  if (settings == nullptr) return;
  // Written by the saver's thread, as the settings are: the loop never waits
  // for the disk, and scenes land in the order they were recorded.
  saver_.Add([this, settings, scene = failsafe_scene_] {
    std::optional<std::string> failed = settings->SaveScene(scene);
    if (!failed) return;
    Post([failed = std::move(*failed)](Runtime& r) {
      r.Log(failed, LogPriority::kError);
      r.AddMessage(failed);
    });
  });
}

void Runtime::ApplyFailsafe() {
  // The DMX core decides what a port outputs once its sources are gone; it
  // is given the mode, the time and the scene here. An engaged port takes
  // the new choice when it next engages.
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    core_.SetFailsafe(p, config_.failsafe, std::chrono::seconds(config_.failsafe_seconds));
    core_.SetFailsafeScene(p, failsafe_scene_[static_cast<std::size_t>(p - 1)]);
  }
}

bool Runtime::FailsafeEngaged(int port) const {
  return core_.failsafe_engaged(port);
}

void Runtime::FollowFailsafe() {
  for (int p = 1; p <= dmx::kPortCount; ++p) {
    const auto i = static_cast<std::size_t>(p - 1);
    const bool engaged = FailsafeEngaged(p);
    if (engaged == failsafe_logged_[i]) continue;
    failsafe_logged_[i] = engaged;
    publisher_.MarkChanged();
    if (engaged) {
      Log("port " + std::to_string(p) + ": no data for " +
              std::to_string(config_.failsafe_seconds) + " s: failsafe " +
              std::string(config::FailsafeName(config_.failsafe)) + " engaged",
          LogPriority::kWarning);
    } else {
      Log("port " + std::to_string(p) + ": data again: failsafe left");
    }
  }
}

}  // namespace veltrane::runtime
