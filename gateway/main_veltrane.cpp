// SPDX-License-Identifier: MIT
// veltrane: the Art-Net gateway, with its settings file: veltrane.ini in the
// current directory, the file --settings names, or with --xdg-settings (the
// desktop menu's entry) the user's configuration folder.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "gateway/program.h"
#include "runtime/settings.h"

namespace {

// $XDG_CONFIG_HOME/veltrane/veltrane.ini (~/.config/... when it is unset or
// not absolute); the folders are made when missing.
std::string XdgSettingsPath() {
  std::string base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.config";
    ::mkdir(base.c_str(), 0700);
  } else {
    return veltrane::runtime::kSettingsFileName;  // no home: the current directory
  }
  const std::string dir = base + "/veltrane";
  ::mkdir(dir.c_str(), 0700);
  return dir + "/" + veltrane::runtime::kSettingsFileName;
}

}  // namespace

int main(int argc, char** argv) {
  using veltrane::gateway::SettingsChoice;
  const veltrane::gateway::ProgramInfo program{
      "veltrane", [](const SettingsChoice& choice) -> std::unique_ptr<veltrane::runtime::Settings> {
        if (choice.file) return std::make_unique<veltrane::runtime::SettingsFile>(*choice.file);
        if (choice.xdg) return std::make_unique<veltrane::runtime::SettingsFile>(XdgSettingsPath());
        return std::make_unique<veltrane::runtime::SettingsFile>();
      }};
  return veltrane::gateway::RunGatewayProgram(argc, argv, program);
}
