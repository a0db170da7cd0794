// The desktop app that quor-host carries: the Halvoran program, built before the agent
// and stored in it as data (stripped of its debugging information), and its icon. Setup
// writes them out; the opener repair puts them back. Read-only; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quor::embedded {

// The program's bytes, as the file to write.
std::span<const uint8_t> desktopAppProgram();
// The icon file's bytes.
std::vector<uint8_t> desktopAppIcon();

}  // namespace quor::embedded
