// SPDX-License-Identifier: MIT
// The library's one instance: the registry, the backends and the control
// server, created at the first call into the library and stopped when it
// unloads.
#pragma once

#include <memory>
#include <vector>

#include "tarvex/src/backend.h"
#include "tarvex/src/control_server.h"
#include "tarvex/src/registry.h"
#include "tarvex/src/virtual_device.h"

namespace tarvex {

struct Library {
  Registry registry;
  std::vector<std::unique_ptr<Backend>> backends;
  VirtualBackend* virtual_backend = nullptr;
  ControlServer control;
};

// Created on first use; never destroyed (threads are stopped at unload).
Library& TheLibrary();

}  // namespace tarvex
