// The steps on Windows: PowerShell, ipconfig.exe and the service manager, each program
// named by its full path under the System32 folder, a user's value handed to a script in
// an environment variable so that it is never read as code.
//
// Threads: the steps are pure functions of their inputs; the service operations run on
// the caller's thread (the pipe server's task).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/admin/plan.h"
#include "platform/service.h"

namespace quor::admin {

// The service manager's operations as the plans run them.
struct WindowsServiceOps {
  std::function<std::pair<std::string, std::optional<Error>>(const RunContext&, const std::string&)> restart;
  std::function<std::pair<std::string, std::optional<Error>>(const std::string&)> state;
};

// system32: the System32 folder as the system names it.
PlanSteps windowsPlanSteps(const std::string& system32, const WindowsServiceOps& ops);

// restartService and serviceState over a service manager (platform::openManagedService,
// or a stand-in in tests).
using OpenManagedService =
    std::function<Result<std::unique_ptr<platform::ManagedService>>(const std::string& name, bool control)>;
WindowsServiceOps serviceManagerOps(OpenManagedService open);

// The state word the phone is shown for a Windows service state (1 to 7).
std::string serviceStateWord(uint32_t state);

// The scripts PowerShell runs on the value in kAdminValueVar (as their $args[0]).
extern const char* const kPortScript;
extern const char* const kQueueScript;
extern const char* const kAdminValueVar;

// The text given to "-Command" for a script that takes the value: the script as a block,
// called with the variable's content as its one argument.
std::string scriptOnValue(const char* script);

}  // namespace quor::admin
