// Set while a session is answered whose phone can answer the PC's prompts.
#pragma once

#include <atomic>

namespace quor {

extern std::atomic<bool> promptsLive;
// Cleared (tests).
void resetPromptsLive();

}  // namespace quor
