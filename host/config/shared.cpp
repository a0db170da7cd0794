/*
 * Defines process-wide state shared between sessions and the rest of the agent as separate
 * atomics, with no lock joining them, and resets that put the starting values back.
 */
#include "host/config/asking.h"
#include "host/config/policy.h"
#include "host/config/prompts.h"
#include "host/config/sessions.h"

namespace quor {

std::atomic<int64_t> activeSessions{0};
bool sessionBusy() { return activeSessions.load() > 0; }
void resetActiveSessions() { activeSessions = 0; }

std::atomic<bool> asking{false};
void resetAsking() { asking = false; }

std::atomic<bool> promptsLive{false};
void resetPromptsLive() { promptsLive = false; }

std::atomic<bool> mfaRequired{false};
std::atomic<int64_t> idleLimit{kDefaultIdleLimitSeconds};
void resetPolicy() {
  mfaRequired = false;
  idleLimit = kDefaultIdleLimitSeconds;
}

}  // namespace quor
