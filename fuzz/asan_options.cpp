// SPDX-License-Identifier: MIT
// Linked into every fuzz target. A fuzzer runs millions of short inputs: a
// small quarantine reuses freed memory sooner, which cuts page faults and
// memory several times over, and still catches a use after free within one
// input.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}
