// The service that keeps the system-mode agent running: its entry points, the control
// loop (Execute), the agent's launch in the session that has the screen with the table
// of launch ways, and the connection mark's reader.
//
// Threads: runService and runServiceRestart run on the main thread. Execute runs on the
// platform's service thread; the supervisor on a thread of its own; one exit waiter per
// agent. agentService's child is guarded by its lock.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sync.h"
#include "host/service/supervisor.h"
#include "platform/child.h"
#include "platform/service.h"

namespace quor::service {

inline constexpr std::string_view kUserTaskName = "quor-remote-host";
// How long the restart helper waits for the service to stop.
inline constexpr std::chrono::seconds kRestartStopLimit{45};
// The stop request's wait hint.
inline constexpr std::chrono::seconds kStopWaitHint{20};

// The rows tried, in order, to start the agent in the console session.
const std::vector<platform::LaunchWay>& launchWays();

// Starts a program in a session: the remembered way only, or every row in order until
// one works (logging refusals until one has worked, and the winner once).
class SessionLauncher {
 public:
  using TryFn = std::function<Result<std::unique_ptr<platform::Child>>(
      const platform::LaunchWay&, const std::string&, const std::vector<std::string>&, uint32_t)>;
  explicit SessionLauncher(TryFn tryFn = {});
  Result<std::unique_ptr<platform::Child>> launch(const std::string& program, const std::vector<std::string>& args,
                                                  uint32_t session);
  std::optional<size_t> remembered() const { return way_; }

 private:
  TryFn try_;
  std::optional<size_t> way_;
};

// The modification time of the connection mark beside the configuration, when it exists.
std::optional<WallTime> connectedAt(const std::filesystem::path& configPath);

// The supervisor's settings, with the test knobs QUOR_TEST_SERVICE_POLL and
// QUOR_TEST_SERVICE_GIVEUP (durations) read from the environment.
SupervisorSettings serviceSettings();

class agentService {
 public:
  agentService(std::string name, std::string exe, std::filesystem::path cfgPath);
  // The control loop: returns once asked to stop, or once the requests end.
  void Execute(Chan<platform::ServiceRequest>& requests, const platform::ServiceReport& report);

 private:
  Result<std::shared_ptr<Signal>> launch(uint32_t session);
  void killChild();
  void restoreScheduledTask();
  void stopSelf();
  void restartSelf();
  SupervisorOps ops();

  const std::string name_;
  const std::string exe_;
  const std::filesystem::path cfgPath_;
  SessionLauncher launcher_;
  // Shared with each agent's exit waiter, which may outlive a replaced agent's watch.
  struct Current {
    std::mutex mu;
    std::shared_ptr<platform::Child> child;
    std::shared_ptr<Signal> exit;
  };
  std::shared_ptr<Current> cur_ = std::make_shared<Current>();
};

// -service: exit code 0, or 1 when the program cannot find itself or the dispatcher fails.
int runService(const std::string& name, const std::filesystem::path& cfgPath);
// -service-restart.
int runServiceRestart(const std::string& name);

}  // namespace quor::service
