// Processes the agent starts.
#pragma once

namespace quor::platform {

// Makes every child the agent starts from now on end when the agent ends. Windows: a
// job object with kill-on-close that the process joins (failures logged, not fatal).
// Linux: each child is started with PR_SET_PDEATHSIG(SIGKILL) — which fires when the
// thread that started the child ends, so children are started from long-lived threads.
void killChildrenWithUs();
bool childrenDieWithUs();

}  // namespace quor::platform
