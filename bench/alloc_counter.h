// SPDX-License-Identifier: MIT
// Counts heap allocations in the whole process, so that benchmarks can report
// allocations per packet. Linking alloc_counter.cpp replaces the global
// operator new; nothing else changes.
#pragma once

#include <cstdint>

namespace veltrane::bench {

// Number of operator new calls since the program started.
std::uint64_t AllocationCount();

}  // namespace veltrane::bench
