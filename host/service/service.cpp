/*
 * Runs the service that keeps an agent process in the session with the screen. The dispatcher
 * hands Execute a channel of control requests; Execute starts a Supervisor on its own thread and
 * gives it callbacks that start, end and time the agent. Starting goes through SessionLauncher,
 * which tries its table of ways and remembers the one that worked. The current child and its exit
 * signal are shared between the supervisor, the exit watcher and the shutdown path, and are
 * touched only under their mutex. A stop request or a closed channel ends in one ordered teardown.
 */
#include "host/service/service.h"

#include "host/admin/helper.h"

#include <system_error>

#include "common/duration.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "host/admin/helper.h"
#include "host/service/probes.h"
#include "host/signaling/mark.h"
#include "platform/desktop.h"
#include "platform/system.h"

namespace quor::service {
namespace {

using platform::LaunchWay;
using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;

constexpr std::string_view kInteractive = "winsta0\\default";
// The session events that replace the agent: console connect, logon, logoff.
constexpr uint32_t kConsoleConnect = 1, kSessionLogon = 5, kSessionLogoff = 6;

// The flags are positional and all of one type, so a swapped pair compiles silently; check the
// table against this order. Every way built here sets the session.
LaunchWay way(std::string name, std::string_view desktop, bool allAccess, bool identify, bool privileges,
              bool unicodeEnv, bool attach, bool breakaway) {
  LaunchWay w;
  w.name = std::move(name);
  w.setSession = true;
  w.desktop = desktop;
  w.allAccess = allAccess;
  w.identify = identify;
  w.privileges = privileges;
  w.unicodeEnv = unicodeEnv;
  w.attach = attach;
  w.breakaway = breakaway;
  return w;
}

// " [error N]" when the error carries a system error number.
std::string errorNumber(const Error& e) { return e.sysErrno() ? gofmt(" [error %d]", e.sysErrno()) : ""; }

// A default WallTime stands for an unreadable time; connectedAt tests for exactly that value.
WallTime fileTime(const std::filesystem::path& p) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(p, ec);
  if (ec) return WallTime{};
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(t));
}

// Unset, unparsable, zero and negative values all give nothing, so the caller keeps its default:
// "0s" has no effect.
std::optional<std::chrono::nanoseconds> knob(const char* name) {
  std::string v = platform::getEnv(name);
  if (v.empty()) return std::nullopt;
  auto d = parseDuration(v);
  if (!d || d->count() <= 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*d);
}

}  // namespace

// Tried from the top until one works. SessionLauncher remembers the index, so the table must stay
// fixed while the process runs.
const std::vector<LaunchWay>& launchWays() {
  static const std::vector<LaunchWay> ways = {
      way("the system account's token, on the interactive desktop", kInteractive, false, false, false, true, false,
          false),
      way("... duplicated with TOKEN_ALL_ACCESS and SecurityIdentification", kInteractive, true, true, false, true,
          false, false),
      way("... with SeAssignPrimaryToken, SeIncreaseQuota and SeTcb switched on first", kInteractive, true, true, true,
          true, false, false),
      way("... and without the unicode-environment flag", kInteractive, true, true, true, false, false, false),
      way("no desktop named, and the agent attaches itself", "", true, true, true, true, true, false),
      way("breaking away from this job, on the interactive desktop", kInteractive, true, true, true, true, false, true),
      way("breaking away, no desktop named, the agent attaches itself", "", true, true, true, true, true, true),
  };
  return ways;
}

SessionLauncher::SessionLauncher(TryFn tryFn) : try_(std::move(tryFn)) {
  // An empty function falls back to the platform's launcher; a caller can pass its own to replace
  // the real process start.
  if (!try_) try_ = [](const LaunchWay& w, const std::string& p, const std::vector<std::string>& a, uint32_t s) {
    return platform::tryLaunch(w, p, a, s);
  };
}

// The first call searches the table; later calls reuse the way that worked. Every refusal in the
// search is logged, but only the last one is returned.
Result<std::unique_ptr<platform::Child>> SessionLauncher::launch(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 uint32_t session) {
  const auto& ways = launchWays();
  // With a way already chosen, its error goes straight back to the caller and the other ways are
  // not tried again.
  if (way_) return try_(ways[*way_], program, args, session);
  Error last("no way of starting a process is known");
  for (size_t i = 0; i < ways.size(); ++i) {
    auto child = try_(ways[i], program, args, session);
    if (child) {
      way_ = i;
      logPrintf("service: started the agent %s", ways[i].name);
      return child;
    }
    logPrintf("service: %s -- refused: %v%s", ways[i].name, child.error(), errorNumber(child.error()));
    last = child.error();
  }
  return fail(last);
}

// The modification time of the mark file next to the config serves as the time of connection. A
// missing file and an unreadable time both give nothing.
std::optional<WallTime> connectedAt(const std::filesystem::path& configPath) {
  auto mark = configPath.parent_path() / kConnectionMarkName;
  std::error_code ec;
  if (!std::filesystem::exists(mark, ec)) return std::nullopt;
  WallTime t = fileTime(mark);
  if (t == WallTime{}) return std::nullopt;
  return t;
}

SupervisorSettings serviceSettings() {
  SupervisorSettings s;
  if (auto d = knob("QUOR_TEST_SERVICE_POLL")) s.poll = *d;
  if (auto d = knob("QUOR_TEST_SERVICE_GIVEUP")) s.giveUp = *d;
  return s;
}

// --- the service ---

agentService::agentService(std::string name, std::string exe, std::filesystem::path cfgPath)
    : name_(std::move(name)), exe_(std::move(exe)), cfgPath_(std::move(cfgPath)) {}

// Starts the agent and returns a signal that closes once it has exited. On failure the recorded
// child and signal are left as they were.
Result<std::shared_ptr<Signal>> agentService::launch(uint32_t session) {
  std::vector<std::string> args = {"-system"};
  if (!cfgPath_.empty()) {
    args.push_back("-config");
    args.push_back(cfgPath_.string());
  }
  auto started = launcher_.launch(exe_, args, session);
  if (!started) return fail(started.error());
  std::shared_ptr<platform::Child> child = std::move(*started);
  auto exited = std::make_shared<Signal>();
  {
    // Child and signal are replaced together under the lock, so a reader there sees a matching
    // pair.
    std::lock_guard lk(cur_->mu);
    cur_->child = child;
    cur_->exit = exited;
  }
  logPrintf("service: the agent runs as pid %d", child->pid());
  // What the agent writes before its own log is open is read and dropped, so it never blocks.
  detachedThread("agent output", [child] {
    char buf[4096];
    for (;;) {
      auto n = child->readErr(buf);
      if (!n || *n == 0) return;
    }
  });
  // Captures its own copy of cur_ instead of this, so the detached thread does not reach into the
  // service object.
  detachedThread("agent exit", [cur = cur_, child, exited] {
    child->wait();
    {
      std::lock_guard lk(cur->mu);
      // A newer child may have been recorded by the time this one ends; the comparison keeps this
      // thread from clearing it.
      if (cur->child == child) cur->child.reset();
    }
    // Closed after the reset, so whoever wakes on the signal no longer finds the ended child
    // recorded.
    exited->close();
  });
  return exited;
}

void agentService::killChild() {
  // The lock is held across the kill, so the exit watcher cannot reset the pointer in between. The
  // exit signal stays in place for the teardown to wait on; with no child this does nothing.
  std::lock_guard lk(cur_->mu);
  if (cur_->child) cur_->child->kill();
}

void agentService::restoreScheduledTask() {
  auto out = platform::enableScheduledTask(std::string(kUserTaskName));
  if (!out) {
    logPrintf("service: could not re-enable the %s task: %v (%s)", kUserTaskName, out.error(), "");
    return;
  }
  logPrintf("service: the %s task is enabled again and started", kUserTaskName);
}

// Only asks for the stop. The teardown happens in Execute once the request arrives on its channel.
void agentService::stopSelf() {
  if (auto r = platform::stopService(name_); !r) logPrintf("service: stop refused: %v", r.error());
}

// A separate process does the restart, because a service that has stopped cannot start itself
// again. It is given the same service name and config path.
void agentService::restartSelf() {
  std::vector<std::string> args = {"-service-restart", "-service-name", name_};
  if (!cfgPath_.empty()) {
    args.push_back("-config");
    args.push_back(cfgPath_.string());
  }
  if (auto r = platform::restartFromDisk(exe_, args); !r) {
    logPrintf("service: could not start the helper that restarts me: %v", r.error());
  }
}

// The callbacks capture this, so the service object must outlive the supervisor that holds them;
// Execute waits for the supervisor before it returns.
SupervisorOps agentService::ops() {
  SupervisorOps o;
  o.session = [] { return platform::consoleSession(); };
  o.launch = [this](uint32_t s) { return launch(s); };
  o.kill = [this] { killChild(); };
  o.connectedAt = [this] { return connectedAt(cfgPath_); };
  o.imageTime = [this] { return fileTime(exe_); };
  o.restoreTask = [this] { restoreScheduledTask(); };
  o.stopSelf = [this] { stopSelf(); };
  o.restartSelf = [this] { restartSelf(); };
  return o;
}

// Reports StartPending at once and Running only after the supervisor and the admin helper have
// been started, then serves requests until told to stop.
void agentService::Execute(Chan<platform::ServiceRequest>& requests, const platform::ServiceReport& report) {
  report(ServiceStatus{ServiceState::StartPending});
  Signal stop;
  Chan<std::string> restarts(4);
  Signal supervisorDone;
  Supervisor sup(ops(), serviceSettings());
  // The thread uses locals of this function by reference, so leaving before supervisorDone is
  // closed would leave it with dangling references.
  OwnedThread supervisor("supervisor", [&] {
    sup.run(stop, restarts);
    supervisorDone.close();
  });
  // The privileged helper for signed admin requests serves the admin pipe while the
  // service runs.
  admin::HelperOptions helper;
  helper.cfgPath = cfgPath_;
  helper.serviceName = name_;
  std::function<void()> stopAdmin = admin::startAdminHelper(helper, std::make_shared<Signal>());
  ServiceStatus running{ServiceState::Running, true, true, true};
  report(running);
  logPrintf("service: %s running; starting the agent in the session that has the screen", name_);
  logPrintf("service: %s", jobState());
  logPrintf("service: %s", privilegesLine());

  auto finish = [&] {
    stopAdmin();
    // The stop is signalled before the child is killed, so it is already visible when the agent's
    // exit is noticed. The supervisor is then waited for before the exit signal is read, so that
    // no launch of its own can replace that signal afterwards.
    stop.close();
    killChild();
    supervisorDone.wait();
    // The signal is copied under the lock and waited on outside it. The exit watcher takes the
    // same lock before closing the signal, so waiting while holding it would always run into the
    // limit if the agent were still recorded.
    std::shared_ptr<Signal> exit;
    {
      std::lock_guard lk(cur_->mu);
      exit = cur_->exit;
    }
    // Never leave an agent behind: the last one gets the replacement's grace to go.
    if (exit && !exit->waitFor(std::chrono::seconds(10))) logLine("service: the agent did not exit within 10 s");
  };
  for (;;) {
    auto req = requests.recv();
    // A closed channel leads to the same teardown as a stop request, but without a StopPending
    // report.
    if (!req) break;
    if (req->control == ServiceControl::Stop || req->control == ServiceControl::Shutdown) {
      logLine("service: asked to stop");
      // Reported before the teardown, which can spend 10 seconds on the agent alone; the wait hint
      // tells the service manager to expect the delay.
      ServiceStatus pending{ServiceState::StopPending};
      pending.checkPoint = 1;
      pending.waitHint = kStopWaitHint;
      report(pending);
      break;
    }
    // Other session events fall through to the status report and leave the agent alone.
    if (req->control == ServiceControl::SessionChange &&
        (req->eventType == kConsoleConnect || req->eventType == kSessionLogon || req->eventType == kSessionLogoff)) {
      logPrintf("service: the session that has the screen changed (event %d)", req->eventType);
      restarts.offer(gofmt("session event %d", req->eventType));
    }
    // Requests that do not stop the service, session changes included, are answered with the
    // unchanged running status.
    report(running);
  }
  finish();
}

int runService(const std::string& name, const std::filesystem::path& cfgPath) {
  auto exe = platform::ownExecutable();
  if (!exe) {
    logPrintf("service: cannot find my own program: %v", exe.error());
    return 1;
  }
  // Lives on this stack frame and is captured by reference, so it has to last until the dispatcher
  // returns.
  agentService svc(name, exe->string(), cfgPath);
  auto r = platform::runServiceDispatcher(name, [&svc](Chan<platform::ServiceRequest>& requests,
                                                       const platform::ServiceReport& report) {
    svc.Execute(requests, report);
  });
  if (!r) {
    logPrintf("service: %v", r.error());
    return 1;
  }
  return 0;
}

// The platform's result is passed through as the exit status, and its progress lines go to the
// log.
int runServiceRestart(const std::string& name) {
  return platform::restartService(name, kRestartStopLimit, [](std::string_view line) { logLine(line); });
}

}  // namespace quor::service
