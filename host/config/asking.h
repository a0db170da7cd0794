// Set while a consent question or an access code is on the PC's screen; all remote input
// is dropped meanwhile.
#pragma once

#include <atomic>

namespace quor {

extern std::atomic<bool> asking;
// Cleared (tests).
void resetAsking();

}  // namespace quor
