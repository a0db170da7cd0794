// The supervisor: starts the agent in the session that has the screen, watches it,
// starts it again when it ends (backing off while it keeps failing), replaces it when the
// session at the screen changes, asks for a restart of the whole service when the
// program on disk has been replaced, and gives the machine back to the per-user task
// when no agent it started has reached the server within the give-up window. It is
// built only from the operations and settings it is handed, and waits only through its
// clock, so tests drive it with fakes and a fake clock.
//
// Threads: run is called once, on the supervisor's own thread. The operations are called
// on that thread only. The stop signal and the restart queue are fed by the control loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"

namespace quor::service {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// Waiting, on a clock a test can replace. Every interval (the give-up window, runs,
// back-off) is measured on the steady clock, which a step of the wall clock at boot
// leaves alone; the wall clock only dates what is compared with file times.
class SupervisorClock {
 public:
  virtual ~SupervisorClock() = default;
  virtual SteadyTime now() = 0;
  virtual WallTime wallNow() = 0;
  // Waits until `until` or until one of the cases is ready (taking its value); the
  // index of that case, or -1 at the deadline. An earlier case wins a tie.
  virtual int wait(SteadyTime until, std::initializer_list<SelectCase> cases) = 0;
};
// The system clock, waiting with select.
SupervisorClock& realClock();

struct SupervisorOps {
  std::function<Result<uint32_t>()> session;  // the console session
  // Starts the agent in the session; the signal closes when that process has ended.
  std::function<Result<std::shared_ptr<Signal>>(uint32_t session)> launch;
  std::function<void()> kill;                          // ends the running agent
  // When an agent last reached the server (the connection mark's time); none when never.
  std::function<std::optional<WallTime>()> connectedAt;
  std::function<WallTime()> imageTime;                 // the program's modification time; {} when unknown
  std::function<void()> restoreTask;                   // re-enables the per-user task
  std::function<void()> stopSelf;                      // asks for this service to stop
  std::function<void()> restartSelf;                   // has the program on disk restart this service
  std::function<void(std::string_view line)> logf;     // the service log; default: the process log
};

struct SupervisorSettings {
  // How often a running agent's watch checks the give-up rule and the program's time.
  std::chrono::nanoseconds poll = std::chrono::seconds(15);
  // How long the service waits for any agent to reach the server.
  std::chrono::nanoseconds giveUp = std::chrono::minutes(3);
  // The wait when no session is attached to the console.
  std::chrono::nanoseconds noSession = std::chrono::seconds(2);
  // The back-off: base times 2 to the power of the failure count, the count capped.
  std::chrono::nanoseconds backoffBase = std::chrono::seconds(1);
  int backoffMaxShift = 5;
  // A run this long or shorter counts as a failure.
  std::chrono::nanoseconds shortRun = std::chrono::seconds(30);
  // How long a replaced agent gets to exit before the new one starts anyway.
  std::chrono::nanoseconds killWait = std::chrono::seconds(10);
};

class Supervisor {
 public:
  Supervisor(SupervisorOps ops, SupervisorSettings settings, SupervisorClock& clock = realClock());

  // Runs until stop closes or the give-up rule fires.
  void run(const Signal& stop, Chan<std::string>& restarts);

  int64_t started() const { return started_; }
  bool fellBack() const { return fellBack_; }
  bool replaced() const { return replaced_; }
  int64_t failures() const { return failures_; }

 private:
  enum class Next { GoOn, Stop };
  bool fallBackIfNothingWorks();
  bool connectedSinceStart();
  Next watch(const Signal& stop, Chan<std::string>& restarts, const std::shared_ptr<Signal>& exited, SteadyTime launched);
  Next replace(const Signal& stop, Chan<std::string>& restarts, const std::shared_ptr<Signal>& exited,
               const std::string& reason);
  void checkImage();
  void log(std::string_view line) { ops_.logf(line); }

  SupervisorOps ops_;
  SupervisorSettings set_;
  SupervisorClock& clock_;
  SteadyTime start_{};
  WallTime wallStart_{};
  std::optional<WallTime> markAtStart_;
  WallTime imageAtStart_{};
  int64_t failures_ = 0;
  int64_t started_ = 0;
  bool fellBack_ = false;
  bool replaced_ = false;
};

}  // namespace quor::service
