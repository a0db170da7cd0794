// Processes the agent starts.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace quor::platform {

// Sends standard output and standard error to the file (created or truncated, mode 0666).
Result<void> redirectStdio(const std::filesystem::path& path);

// Makes every child the agent starts from now on end when the agent ends. Windows: a
// job object with kill-on-close that the process joins (failures logged, not fatal).
// Linux: each child is started with PR_SET_PDEATHSIG(SIGKILL) — which fires when the
// thread that started the child ends, so children are started from long-lived threads.
void killChildrenWithUs();
bool childrenDieWithUs();

}  // namespace quor::platform
