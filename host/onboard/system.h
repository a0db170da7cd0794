// The parts of setup that differ between systems (system_linux.cpp, system_windows.cpp;
// CMake picks one). Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace quor::onboard {

// The protected access list of the staging folder for the user running setup (SDDL), or
// empty where the folder's mode makes it private.
std::string stageAccessList();
// Where the staging folder is made: a folder whose path holds no text a person chose
// (Windows: the system's temporary folder, not the person's own, whose path carries the
// account name).
std::filesystem::path stageParent();
// The setup log: "setup.log" in "Halvoran" under the folder named by ProgramData.
std::filesystem::path setupLogPath();
// The configuration of an agent installed before this setup.
std::filesystem::path existingAgentConfig();
// Where the desktop app is placed.
std::filesystem::path appInstallDir();
// Whether the desktop app's own installer package is installed: the Windows Installer
// knows a product of its upgrade code, or the Debian package of that name is installed.
// That package then owns the program and the menu entry.
bool appPackageInstalled();
// Shortcuts (Windows: desktop and Start menu) or the menu entry and icon (Linux).
Result<void> placeShortcuts(const std::filesystem::path& program, const std::filesystem::path& icon, bool startMenu);

}  // namespace quor::onboard
