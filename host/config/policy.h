// The owner's policy from the server: whether a passkey is required, and how long a
// session may sit idle before it locks while one is.
#pragma once

#include <atomic>
#include <cstdint>

namespace quor {

// The idle limit before the server has said anything: 15 minutes.
inline constexpr int64_t kDefaultIdleLimitSeconds = 900;

extern std::atomic<bool> mfaRequired;
extern std::atomic<int64_t> idleLimit;  // seconds
// Back to no passkey and the default limit (tests).
void resetPolicy();

}  // namespace quor
