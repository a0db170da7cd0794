// A named lock held for the life of the process: the single-instance guard. On Windows
// a named mutex "Local\<name>", on Linux an abstract Unix socket bound to the name.
#pragma once

#include <string>

#include "common/error.h"

namespace quor::platform {

// Takes the lock of that name. true: this process now holds it (it is never released
// before exit); false: another process holds it. An error when the system refused.
Result<bool> holdNamedLock(const std::string& name);

}  // namespace quor::platform
