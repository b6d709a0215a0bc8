// The entry shared by veltrane and veltrane-basic: initialises the
// application, creates the window, runs its event loop until it is closed.
#pragma once

#include "gateway/gateway.h"

namespace veltrane::gateway {

// `settings` is null for veltrane-basic.
int RunGatewayProgram(int argc, char** argv, Settings* settings);

}  // namespace veltrane::gateway
