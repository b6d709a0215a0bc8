// veltrane: the Art-Net gateway, with its settings file veltrane.ini in the
// current directory.
#include "gateway/program.h"
#include "gateway/settings_file.h"

int main(int argc, char** argv) {
  veltrane::gateway::SettingsFile settings;
  return veltrane::gateway::RunGatewayProgram(argc, argv, &settings);
}
