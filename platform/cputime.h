// How much processor time a process has used, and how many logical processors share
// the machine; the capacity measurement turns the two into a share of the machine.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/error.h"

namespace quor::platform {

// The kernel and user time the process (all its threads) has used so far.
Result<std::chrono::nanoseconds> processCPU(int64_t pid);

// This process's own id (the one processCPU takes).
int64_t ownPid();

// The number of logical processors of the machine, at least 1.
int64_t logicalCPUs();

}  // namespace quor::platform
