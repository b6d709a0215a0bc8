// SPDX-License-Identifier: MIT
#include "tarvex/src/library.h"

#include <cstdlib>

namespace tarvex {
namespace {

Library* instance = nullptr;

void Create() {
  instance = new Library();
  instance->backends = MakeBackends(&instance->virtual_backend);
  for (auto& b : instance->backends) b->Start(instance->registry);
  // The devices present at load time were not plugged in during the run.
  instance->registry.DropPending();
  if (const char* path = std::getenv("TARVEX_CONTROL_SOCKET"); path != nullptr && *path) {
    instance->control.Listen(path, instance->registry, *instance->virtual_backend);
  }
}

// Runs when the library unloads (dlclose or process exit): the threads must
// end before their code goes away. The instance itself is left in place.
__attribute__((destructor)) void StopThreads() {
  if (instance == nullptr) return;
  instance->control.Stop();
  for (auto& b : instance->backends) b->Stop();
}

}  // namespace

Library& TheLibrary() {
  // A static's guard rather than std::call_once: every call of the library
  // comes here, and call_once sets two thread-locals on each, which in a
  // shared library is a call into the dynamic linker.
  static Library* const kMade = (Create(), instance);
  return *kMade;
}

}  // namespace tarvex
