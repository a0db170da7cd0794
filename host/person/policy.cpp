/*
 * Stores the owner's policy in process-wide values and works out each step of the idle watch.
 * applyPolicy writes those values and tells its caller whether to lock; idleStep reads nothing
 * shared and judges only what it is given.
 */
#include "host/person/policy.h"

#include "common/duration.h"
#include "common/log.h"
#include "host/config/policy.h"

namespace quor::person {

bool applyPolicy(bool mfa, int64_t idleSeconds) {
  // 10 and 900 are accepted; 9 or 901 leaves the earlier limit in force, while the passkey setting
  // is still applied.
  if (idleSeconds >= kIdleLimitMin && idleSeconds <= kIdleLimitMax) idleLimit = idleSeconds;
  bool was = mfaRequired.exchange(mfa);
  // Only a change of the passkey setting is logged; a new idle limit alone is stored without a
  // line.
  if (was != mfa) {
    logPrintf("policy: passkey %s; idle limit %s", mfa ? "REQUIRED" : "not required",
              formatDuration(std::chrono::seconds(idleLimit.load())));
  }
  return mfa && !was;
}

// Closed is tested first, so a closed session is never locked. An idle time equal to the limit
// gives Again; it has to be longer to lock.
IdleStep idleStep(bool closed, bool mfa, std::chrono::nanoseconds idle, int64_t limitSeconds) {
  if (closed) return IdleStep::Stop;
  if (mfa && idle > std::chrono::seconds(limitSeconds)) return IdleStep::Lock;
  return IdleStep::Again;
}

}  // namespace quor::person
