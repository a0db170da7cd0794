// The request that keeps the system and the display awake while a phone watches.
#pragma once

namespace quor::platform {

// Called on the keep-awake thread: begin asks the system to stay awake, end withdraws
// the request. Windows: SetThreadExecutionState; Linux: nothing (no idle inhibitor is
// reachable without a session bus).
void beginStayAwake();
void endStayAwake();

}  // namespace quor::platform
