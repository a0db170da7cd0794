// The owner's policy ("policy" from the server) and the idle lock it drives.
//
// Threads: applyPolicy runs on the signaling loop; the idle check runs on a session's
// queue. The policy itself is the process-wide atomics of host/config/policy.h.
#pragma once

#include <chrono>
#include <cstdint>

namespace quor::person {

// Idle limits the server may set, in seconds; others leave the limit as it is.
inline constexpr int64_t kIdleLimitMin = 10;
inline constexpr int64_t kIdleLimitMax = 900;
// How often a session checks whether it has sat idle too long.
inline constexpr std::chrono::seconds kIdleCheckEvery{5};

// Stores the policy; true only when the passkey requirement has just switched on (the
// running session is then locked with the reason "policy").
bool applyPolicy(bool mfa, int64_t idleSeconds);

enum class IdleStep { Again, Lock, Stop };
// One check of the idle watch: stop once the session is closed; lock when a passkey is
// required and nobody gave input for longer than the limit; otherwise check again.
IdleStep idleStep(bool closed, bool mfa, std::chrono::nanoseconds idle, int64_t limitSeconds);

}  // namespace quor::person
