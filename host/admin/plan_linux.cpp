// The plans on Linux: the nearest tools of the system, each named by its full path, with
// the user's values as separate arguments after the checks of the catalogue.
#include <unistd.h>

#include "common/gofmt.h"
#include "common/strings.h"
#include "host/admin/plan.h"

namespace quor::admin {
namespace {

// How often a restart looks at the service's state.
constexpr std::chrono::milliseconds kStatePoll{300};

const char* const kShell = "/bin/sh";
const char* const kSystemctl = "/usr/bin/systemctl";
const char* const kSs = "/usr/bin/ss";
const char* const kResolvectl = "/usr/bin/resolvectl";
const char* const kCancel = "/usr/bin/cancel";

// Asked while the plan is being made, so a missing tool is reported before anything runs.
bool installed(const char* path) { return ::access(path, X_OK) == 0; }

Error missingTool(const std::string& action, const char* tool) {
  return errorf("this machine cannot carry out %q: %s is not installed", action, tool);
}

// A tool's output, or its failure, for the operations below.
struct ToolRun {
  std::string out;
  // -1 when the time had run out before the tool could start.
  int64_t exit = 0;
  std::string error;
};
// Runs one tool as a plan of its own inside a larger operation. Its deadline is whatever the
// operation has left: with 10 s remaining, the tool gets 10 s.
ToolRun runTool(const RunContext& ctx, const char* exe, std::vector<std::string> args) {
  adminPlan p;
  p.Exe = exe;
  p.Args = std::move(args);
  p.Deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.deadline - SteadyClock::now());
  // This must be caught here, because a plan whose deadline is 0 or less gets the default of 60 s
  // and would outlive the operation.
  if (p.Deadline <= std::chrono::nanoseconds::zero()) return {"", -1, "the time for this action ran out"};
  adminResult r = runAdminPlan(ctx, p);
  return {r.Output, r.ExitCode, r.Error};
}

// The service manager's word for a unit's state, in the words the phone is shown.
std::string stateWord(std::string_view active) {
  // Several unit states share one word, and waitForState compares these words. A "failed" unit
  // counts as stopped, so a restart goes straight to starting it. Unknown states pass through
  // unchanged.
  if (active == "active" || active == "reloading") return "running";
  if (active == "inactive" || active == "failed") return "stopped";
  if (active == "activating") return "starting";
  if (active == "deactivating") return "stopping";
  return std::string(active);
}

// Reads properties of a unit: "Key=value" lines.
Result<std::map<std::string, std::string>> unitProps(const RunContext& ctx, const std::string& name) {
  // The "--" ends the options, so the unit name after it cannot be read as one. The suffix is
  // added here: "cups" asks for "cups.service".
  ToolRun t = runTool(ctx, kSystemctl,
                      {"show", "--property=LoadState,ActiveState,UnitFileState,User", "--", name + ".service"});
  if (t.exit != 0 || !t.error.empty()) {
    // The runner's own error is preferred; without one, the tool's trimmed output explains the
    // failure.
    return fail(errorf("cannot reach the service manager: %w", Error(t.error.empty() ? std::string(trimSpace(t.out)) : t.error)));
  }
  std::map<std::string, std::string> props;
  for (auto line : splitFields(t.out, '\n')) {
    // Split at the first equals sign, so a value may contain more of them; lines without one are
    // skipped.
    auto eq = line.find('=');
    if (eq != std::string_view::npos) props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  // systemctl show can succeed for a unit that does not exist, so the exit code is not enough.
  // Anything but "loaded", such as "not-found" or "masked", is refused, and a missing property
  // reads as empty and is reported as "unknown".
  if (props["LoadState"] != "loaded") {
    return fail(errorf("no service called %q, or it may not be touched: %w", name,
                       Error(props["LoadState"].empty() ? "unknown" : props["LoadState"])));
  }
  return props;
}

// An enabled, active unit with no User set gives "cups is running (start: automatic, as root)".
// When UnitFileState is empty, the part in brackets is left out.
std::pair<std::string, std::optional<Error>> serviceState(const RunContext& ctx, const std::string& name) {
  auto props = unitProps(ctx, name);
  if (!props) return {"", props.error()};
  std::string out = gofmt("%s is %s", name, stateWord((*props)["ActiveState"]));
  std::string start = (*props)["UnitFileState"];
  if (start == "enabled") start = "automatic";
  if (start == "static" || start == "indirect") start = "manual";
  // A system unit without a User setting runs as root.
  std::string user = (*props)["User"].empty() ? "root" : (*props)["User"];
  if (!start.empty()) out += gofmt(" (start: %s, as %s)", start, user);
  return {out + "\n", std::nullopt};
}

// Looks before it sleeps, so a state already reached returns at once. A different state is not a
// failure, since the queued job may not have begun; polling goes on until the context ends or a
// lookup fails.
std::optional<Error> waitForState(const RunContext& ctx, const std::string& name, std::string_view want) {
  std::string last;
  for (;;) {
    auto props = unitProps(ctx, name);
    if (!props) return props.error();
    last = stateWord((*props)["ActiveState"]);
    if (last == want) return std::nullopt;
    if (ctx.sleep(kStatePoll)) return errorf("it is still %s", last);
  }
}

// Stops the unit, waits, starts it and waits again. Every failure after the first lookup returns
// the lines gathered so far, so the answer shows how far the restart got.
std::pair<std::string, std::optional<Error>> restartService(const RunContext& ctx, const std::string& name) {
  auto props = unitProps(ctx, name);
  if (!props) return {"", props.error()};
  std::string state = stateWord((*props)["ActiveState"]);
  std::string out = gofmt("%s was %s\n", name, state);
  // Only a stopped unit skips this part; one that is still starting is stopped first.
  if (state != "stopped") {
    // With --no-block systemctl returns once the job is queued, which leaves the waiting to
    // waitForState and its check of the context.
    ToolRun t = runTool(ctx, kSystemctl, {"stop", "--no-block", "--", name + ".service"});
    if (t.exit != 0 || !t.error.empty()) {
      return {out, errorf("could not stop it: %w", Error(t.error.empty() ? std::string(trimSpace(t.out)) : t.error))};
    }
    if (auto e = waitForState(ctx, name, "stopped")) return {out, e};
    out += "stopped\n";
  }
  // Starting is queued only after the stop was seen to finish; success is reported when the unit
  // reads as running, not when systemctl returns.
  ToolRun t = runTool(ctx, kSystemctl, {"start", "--no-block", "--", name + ".service"});
  if (t.exit != 0 || !t.error.empty()) {
    return {out, errorf("could not start it: %w", Error(t.error.empty() ? std::string(trimSpace(t.out)) : t.error))};
  }
  if (auto e = waitForState(ctx, name, "running")) return {out, e};
  return {out + gofmt("%s is running\n", name), std::nullopt};
}

// Tools read a value that begins with "-" as an option of theirs.
std::optional<Error> notAnOption(const std::string& v, const char* what) {
  if (!v.starts_with("-")) return std::nullopt;
  return errorf("%w: %q is not a %s", Error("an argument is not allowed"), v, what);
}

}  // namespace

PlanSteps linuxPlanSteps() {
  PlanSteps s;
  s.command = [](adminPlan& p, const std::string& run) -> std::optional<Error> {
    p.Exe = kShell;
    p.Args = {"-c", run};  // the one action whose value is the script
    return std::nullopt;
  };
  // The port is already plain decimal from portNumber, so 80 makes the filter "sport = :80".
  s.portWho = [](adminPlan& p, const std::string& port) -> std::optional<Error> {
    if (!installed(kSs)) return missingTool("port-who", kSs);
    p.Exe = kSs;
    // Every TCP socket on that local port, with the process that holds it.
    p.Args = {"-H", "-t", "-a", "-n", "-p", "sport", "=", ":" + port};
    return std::nullopt;
  };
  s.dnsFlush = [](adminPlan& p, const std::string&) -> std::optional<Error> {
    if (!installed(kResolvectl)) return missingTool("dns-flush", kResolvectl);
    p.Exe = kResolvectl;
    p.Args = {"flush-caches"};
    return std::nullopt;
  };
  s.printQueueClear = [](adminPlan& p, const std::string& printer) -> std::optional<Error> {
    // The name follows -a as a bare argument, so a leading dash has to be refused first.
    if (auto e = notAnOption(printer, "printer name")) return e;
    if (!installed(kCancel)) return missingTool("print-queue-clear", kCancel);
    p.Exe = kCancel;
    p.Args = {"-a", printer};
    return std::nullopt;
  };
  // Builds both service steps, which differ only in the operation they install.
  auto serviceStep = [](const char* action, bool restart) {
    return [action, restart](adminPlan& p, const std::string& svc) -> std::optional<Error> {
      if (auto e = notAnOption(svc, "Windows service name")) return e;
      if (!installed(kSystemctl)) return missingTool(action, kSystemctl);
      if (restart) {
        // The operation runs after this step has returned, so it keeps its own copy of the name.
        p.Run = [svc](const RunContext& ctx) { return restartService(ctx, svc); };
      } else {
        p.Run = [svc](const RunContext& ctx) { return serviceState(ctx, svc); };
      }
      return std::nullopt;
    };
  };
  s.serviceState = serviceStep("service-state", false);
  s.serviceRestart = serviceStep("service-restart", true);
  return s;
}

}  // namespace quor::admin
