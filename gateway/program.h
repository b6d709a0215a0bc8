// SPDX-License-Identifier: MIT
// The entry shared by veltrane and veltrane-basic: reads the command line,
// initialises the application, builds the node's parts (the library binding,
// the adapter lister, the clock, the log and the runtime with its socket),
// hands the window its runtime and runs the window's event loop until the
// window is closed (by the user, or by SIGTERM, SIGINT or SIGHUP, which act
// as its close request).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.h"

namespace veltrane::gateway {

// Where the settings live, as the command line says.
struct SettingsChoice {
  std::optional<std::string> file;  // --settings FILE
  bool xdg = false;                 // --xdg-settings
};

struct ProgramInfo {
  const char* name;  // for --help, --version and messages
  // Makes the settings file from the choice; null for veltrane-basic, which
  // has none (and accepts neither option).
  std::function<std::unique_ptr<runtime::Settings>(const SettingsChoice&)> make_settings;
};

int RunGatewayProgram(int argc, char** argv, const ProgramInfo& program);

}  // namespace veltrane::gateway
