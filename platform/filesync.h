// Flushing a written file to disk, for files that must survive a power cut whole.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace quor {

// Flushes the file's bytes to disk; errors read "sync <path>: ...".
Result<void> syncFile(const std::filesystem::path& path);

}  // namespace quor
