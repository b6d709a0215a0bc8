// SPDX-License-Identifier: MIT
// The service's settings file is the operator's: an edit is seen (inotify on
// the file's folder, so that an editor that writes a new file and renames it
// over the old one is seen too) and applied at once, and SIGHUP (systemctl
// reload) reloads it on demand. Both are descriptors on the runtime's loop:
// the reload runs on the runtime thread, between two events.
#pragma once

#include <string>

#include "runtime/event_log.h"
#include "runtime/runtime.h"
#include "runtime/settings.h"
#include "runtime/unique_fd.h"

namespace veltrane::service {

class SettingsWatch {
 public:
  SettingsWatch(runtime::Runtime& runtime, runtime::SettingsFile& settings,
                runtime::EventLog& log)
      : runtime_(runtime), settings_(settings), log_(log) {}
  ~SettingsWatch();
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;

  // SIGHUP must be blocked in every thread before this (BlockReloadSignal),
  // so that it reaches the signalfd instead of ending the process.
  static void BlockReloadSignal();
  // Watches the folder and the signal; what it cannot watch is told.
  void Start();
  // Applies what changed in the file and logs it; `asked` says the operator
  // asked for it (an unchanged file is then said to be unchanged).
  void Reload(bool asked);

 private:
  void OnFolderEvents();
  void OnSignal();
  void Tell(const runtime::SettingsFile::Told& line) { log_.Write(line.priority, line.text); }

  runtime::Runtime& runtime_;
  runtime::SettingsFile& settings_;
  runtime::EventLog& log_;
  std::string name_;  // the file's name in its folder
  runtime::UniqueFd inotify_;
  runtime::UniqueFd signal_;
};

}  // namespace veltrane::service
