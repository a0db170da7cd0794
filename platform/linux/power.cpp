/*
 * Staying awake needs nothing here: both calls return at once and keep no state.
 */
#include "platform/power.h"

namespace quor::platform {

void beginStayAwake() {}
void endStayAwake() {}

}  // namespace quor::platform
