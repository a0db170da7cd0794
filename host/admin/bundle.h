// The support bundle: a zip of the agent's own logs and settings, with secrets removed.
//
// Threads: any; called by the decision server's task.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quor::admin {

// Every run of 32 or more hexadecimal characters becomes as many "x" characters.
std::string redactToken(std::string_view text);

// A few lines about this machine: version, time, name, system, screen.
std::string aboutThisMachine(std::chrono::system_clock::time_point now);

// Writes "support-<yyyymmdd-hhmm>.zip" beside the configuration; the output names the
// file and what it holds.
Result<std::string> supportBundle(const std::filesystem::path& cfgPath);

}  // namespace quor::admin
