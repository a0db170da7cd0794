// Facts about this process and machine, and the process-wide settings made at start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace quor::platform {

// The full path of the running program.
Result<std::filesystem::path> ownExecutable();
// The computer's name.
Result<std::string> hostName();
// The user's home folder, when it can be determined.
std::optional<std::filesystem::path> homeDir();
// Whether the process runs with administrator (root) rights.
bool isElevated();
// The value of an environment variable, "" when unset.
std::string getEnv(const std::string& name);

// Asks for per-monitor DPI awareness (Windows); logs what it got. Nothing on Linux.
void setDpiAware();

// What the one-line machine summary reports.
struct MachineFacts {
  std::string cpuName;  // as the system reports it; may be empty
  bool sse42 = false, popcnt = false, avx = false, avx2 = false;
  std::string osName;   // "Windows" or "Linux"
  int osMajor = 0, osMinor = 0, osBuild = 0;
};
MachineFacts machineFacts();

}  // namespace quor::platform
