// The count of connected sessions in this process. The updater, the token rotation,
// settings changes and the automatic system-mode switch wait while someone is working.
#pragma once

#include <atomic>
#include <cstdint>

namespace quor {

extern std::atomic<int64_t> activeSessions;
// A session is connected.
bool sessionBusy();
// Back to none (tests).
void resetActiveSessions();

}  // namespace quor
