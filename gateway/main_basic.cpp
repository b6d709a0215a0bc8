// SPDX-License-Identifier: MIT
// veltrane-basic: the same gateway without a settings file; every run starts
// from the start-up values.
#include "gateway/program.h"

int main(int argc, char** argv) {
  return veltrane::gateway::RunGatewayProgram(argc, argv, {"veltrane-basic", nullptr});
}
