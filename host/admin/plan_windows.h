// The plans on Windows: PowerShell, ipconfig.exe and the service manager, each program
// named by its full path under System32, the user's values as separate arguments.
//
// Threads: a pure function of its inputs; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "host/admin/plan.h"

namespace quor::admin {

// The service manager's operations (the platform's), handed in so the table stays portable.
struct WindowsServiceOps {
  std::function<std::pair<std::string, std::optional<Error>>(const RunContext&, const std::string&)> restart;
  std::function<std::pair<std::string, std::optional<Error>>(const std::string&)> state;
};

// systemRoot: the SystemRoot environment value ("C:\Windows" when empty).
Result<adminPlan> windowsPlanFor(const std::string& action, const std::map<std::string, std::string>& args,
                                 const std::filesystem::path& cfgPath, const std::string& systemRoot,
                                 const WindowsServiceOps& ops);

// The scripts PowerShell runs; the port or printer follows "--" as its own argument.
extern const char* const kPortScript;
extern const char* const kQueueScript;

}  // namespace quor::admin
