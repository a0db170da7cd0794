// The service facility: the control loop's requests and status reports, starting a
// process in the session that has the screen in one of several ways, starting a detached
// process, stopping and restarting a service, and the per-user scheduled task.
// Windows: the service control manager's dispatcher, CreateProcessAsUser with a
// duplicated token, schtasks.exe. Linux: a foreground supervisor (systemd-friendly):
// SIGTERM and SIGINT become the Stop request, the agent is a child process, and there is
// no service manager or scheduled task to ask.
//
// Threads: runServiceDispatcher blocks the calling (main) thread until the body returns;
// the body runs on a thread of the platform's choosing and may report status from any
// thread. The launch functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "platform/child.h"

namespace quor::platform {

enum class ServiceControl { Stop, Shutdown, SessionChange, Interrogate, Other };
struct ServiceRequest {
  ServiceControl control = ServiceControl::Other;
  uint32_t eventType = 0;  // SessionChange: the session event
};

enum class ServiceState { StartPending, Running, StopPending, Stopped };
struct ServiceStatus {
  ServiceState state = ServiceState::StartPending;
  bool acceptStop = false, acceptShutdown = false, acceptSessionChange = false;
  uint32_t checkPoint = 0;
  std::chrono::milliseconds waitHint{0};
};

using ServiceReport = std::function<void(const ServiceStatus&)>;
using ServiceBody = std::function<void(Chan<ServiceRequest>& requests, const ServiceReport& report)>;

// Runs body as the service named `name` and returns when it has returned.
Result<void> runServiceDispatcher(const std::string& name, ServiceBody body);

// One way of starting a process in another session (the rows of the launch tables).
struct LaunchWay {
  std::string name;
  bool setSession = false;   // put the target session id into the duplicated token
  std::string desktop;       // named in the start-up information; empty: none
  bool allAccess = false;    // duplicate with full token access, not maximum-allowed
  bool identify = false;     // impersonation level identification
  bool privileges = false;   // switch on the three privileges in the own token first
  bool unicodeEnv = false;   // the Unicode-environment creation flag
  bool noReport = false;     // launch probe only: no report file asked for
  std::string args;          // launch probe only: the started program's argument
  bool attach = false;       // the started program attaches itself to the input desktop
  bool breakaway = false;    // break away from the service's job
  bool userToken = false;    // the signed-in user's token instead of the own
};

// Starts program with args in `session` the row's way; its standard output and error go
// to outputFile when one is given (standard input from the null device), else nowhere.
// The error carries the system's error number when it has one.
Result<std::unique_ptr<Child>> tryLaunch(const LaunchWay& way, const std::string& program,
                                         const std::vector<std::string>& args, uint32_t session,
                                         const std::string& outputFile = {});
// Starts program detached from this process, with no console window.
Result<std::unique_ptr<Child>> launchDetached(const std::string& program, const std::vector<std::string>& args);

// Has the program on disk restart this service. Windows: starts the helper (program with
// helperArgs) detached; it stops and starts the service, which then runs the new program.
// Linux: asks this process's control loop to stop and, once the body has returned,
// replaces the process with the program on disk under the same arguments.
Result<void> restartFromDisk(const std::string& program, const std::vector<std::string>& helperArgs);

// Asks the service manager to stop the service (Linux: this process's own control loop).
Result<void> stopService(const std::string& name);
// Stops the service, waits (up to `limit`) for it to be stopped, starts it again. The
// log lines of each step go to logf.
int restartService(const std::string& name, std::chrono::seconds limit,
                   const std::function<void(std::string_view)>& logf);
// One service opened through the service manager, for the admin actions that read or
// restart it. Linux has no such manager here: opening fails.
struct ServiceConfigFacts {
  uint32_t startType = 0;  // 2 automatic, 3 on demand, 4 disabled (the Windows numbers)
  std::string account;     // the account it runs as
};
class ManagedService {
 public:
  virtual ~ManagedService() = default;
  // The Windows state numbers: 1 stopped, 2 starting, 3 stopping, 4 running, 5 resuming,
  // 6 pausing, 7 paused.
  virtual Result<uint32_t> state() = 0;
  virtual Result<ServiceConfigFacts> config() = 0;
  virtual Result<void> stop() = 0;
  virtual Result<void> start() = 0;
};
// Opens the service with query access, and with stop and start access when `control`.
// Errors: "cannot reach the service manager: %w", "no service called %q, or it may not be
// touched: %w".
Result<std::unique_ptr<ManagedService>> openManagedService(const std::string& name, bool control);

// The schtasks.exe argument lists that give the person's session its agent back: enable
// the task, then start it (an enabled task would otherwise wait for the next sign-in).
std::vector<std::vector<std::string>> restoreTaskSteps(const std::string& task);
// Re-enables the scheduled task and starts it (restoreTaskSteps): the tool's output, or
// the error with the output.
Result<std::string> enableScheduledTask(const std::string& task);

// What the automatic switch to system mode asks of the system.
// The account this process runs as: "DOMAIN\\name" (Linux: the user name).
Result<std::string> processAccount();
// The folder named by ProgramData; an error when there is none (Linux).
Result<std::string> programDataDir();
// The System32 folder as the system names it (never from the environment); an error when
// there is none (Linux).
Result<std::string> system32Dir();
// Makes the folder with the protected access list given in SDDL form (Linux: mode 0700).
Result<void> makeProtectedDir(const std::string& path, const std::string& sddl);
// Runs a program hidden, without a console window, and collects its combined output.
struct HiddenRun {
  int exitCode = 0;
  std::string output;
};
Result<HiddenRun> runHidden(const std::string& program, const std::vector<std::string>& args);
// Whether the service exists (false without error when it does not).
Result<bool> serviceInstalled(const std::string& name);

// Job objects (Windows). Linux has none: a process is never in one.
Result<bool> processInJob();
// The basic limit flags of the job this process is in.
Result<uint32_t> jobLimitFlags();
// Asks for breakaway to be allowed in the job's limits.
Result<void> allowJobBreakaway();
// Whether the process with this id is in a job.
Result<bool> pidInJob(int64_t pid);
inline constexpr uint32_t kJobBreakawayOK = 0x00000800;
inline constexpr uint32_t kJobSilentBreakawayOK = 0x00001000;

// Whether starting a process in another session is a question on this system at all
// (Windows: yes; Linux: the agent is simply the service's child).
bool sessionLaunchApplies();

// One of the privileges the reports name: whether the token holds it and has it on.
struct PrivilegeFact {
  std::string name;
  bool held = false;
  bool enabled = false;
};
// The facts for the names asked about, and whether the token lists any privilege at all.
struct TokenPrivileges {
  std::vector<PrivilegeFact> facts;
  bool any = false;
};
Result<TokenPrivileges> tokenPrivileges(const std::vector<std::string>& names);
// "DOMAIN\\name" of the process token's user, its SID text when it has no name, "(unknown)".
std::string whoAmI();

}  // namespace quor::platform
