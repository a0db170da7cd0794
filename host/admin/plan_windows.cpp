/*
 * Turns actions into PowerShell or ipconfig command lines, or into operations on a service. Values
 * for the fixed scripts travel in an environment variable, so they never become part of the script
 * text. The service operations reach the service manager only through the opener they are given,
 * and a restart polls the state between its stop and start.
 */
#include "host/admin/plan_windows.h"

#include "common/gofmt.h"

namespace quor::admin {
namespace {

// How often a restart looks at the service's state.
constexpr std::chrono::milliseconds kStatePoll{300};
// The Windows service states the restart waits for.
constexpr uint32_t kStopped = 1;
constexpr uint32_t kRunning = 4;

using OpOutput = std::pair<std::string, std::optional<Error>>;

// Types without a word here are shown as their number, so 1 gives "1".
std::string startTypeWord(uint32_t t) {
  switch (t) {
    case 2: return "automatic";
    case 3: return "manual";
    case 4: return "disabled";
    default: return gofmt("%d", t);
  }
}

// Reads the state before sleeping, so a service already there costs no wait. It ends on a failed
// read or with the context, and then names the last state seen.
std::optional<Error> waitForState(const RunContext& ctx, platform::ManagedService& svc, uint32_t want) {
  for (;;) {
    auto st = svc.state();
    if (!st) return st.error();
    if (*st == want) return std::nullopt;
    if (ctx.sleep(kStatePoll)) return errorf("it is still %s", serviceStateWord(*st));
  }
}

// Once the first state is known, every failure returns the text so far along with the error, so
// the answer shows whether the service had already been stopped.
OpOutput restartWith(const OpenManagedService& open, const RunContext& ctx, const std::string& name) {
  auto svc = open(name, true);
  if (!svc) return {"", svc.error()};
  auto st = (*svc)->state();
  if (!st) return {"", st.error()};
  std::string out = gofmt("%s was %s\n", name, serviceStateWord(*st));
  // Any state but stopped, paused included, goes through a stop and a wait before the start.
  if (*st != kStopped) {
    if (auto r = (*svc)->stop(); !r) return {out, errorf("could not stop it: %w", r.error())};
    if (auto e = waitForState(ctx, **svc, kStopped)) return {out, e};
    out += "stopped\n";
  }
  if (auto r = (*svc)->start(); !r) return {out, errorf("could not start it: %w", r.error())};
  if (auto e = waitForState(ctx, **svc, kRunning)) return {out, e};
  return {out + gofmt("%s is running\n", name), std::nullopt};
}

OpOutput stateWith(const OpenManagedService& open, const std::string& name) {
  auto svc = open(name, false);
  if (!svc) return {"", svc.error()};
  auto st = (*svc)->state();
  if (!st) return {"", st.error()};
  std::string out = gofmt("%s is %s", name, serviceStateWord(*st));
  // The state is the answer and the configuration an extra: if it cannot be read, the line simply
  // ends without the brackets.
  if (auto cfg = (*svc)->config()) out += gofmt(" (start: %s, as %s)", startTypeWord(cfg->startType), cfg->account);
  return {out + "\n", std::nullopt};
}

}  // namespace

// Prints one line per connection: address, state, process id and process name. A port nobody uses
// gives empty output, because the lookup error is silenced.
const char* const kPortScript =
    "$p=[int]$args[0]; Get-NetTCPConnection -LocalPort $p -ErrorAction SilentlyContinue | ForEach-Object { $pr = "
    "Get-Process -Id $_.OwningProcess -ErrorAction SilentlyContinue; '{0} {1} {2} {3}' -f $_.LocalAddress, $_.State, "
    "$_.OwningProcess, $pr.ProcessName }";
// $args[0] is the value that scriptOnValue passes to the block.
const char* const kQueueScript = "Get-PrintJob -PrinterName $args[0] | Remove-PrintJob; 'cleared'";
const char* const kAdminValueVar = "QUOR_ADMIN_VALUE";

// "-Command" joins every argument after it into the script's text, so a value given as an
// argument would be read as code. The block reads the variable's content as one string.
std::string scriptOnValue(const char* script) { return gofmt("& { %s } $env:%s", script, kAdminValueVar); }

// The words start at state 1, hence the shift: 4 reads words[3], "running", while 9 gives "in
// state 9".
std::string serviceStateWord(uint32_t state) {
  static const char* const words[] = {"stopped", "starting", "stopping", "running", "resuming", "pausing", "paused"};
  if (state >= 1 && state <= 7) return words[state - 1];
  return gofmt("in state %d", state);
}

// Each operation holds its own copy of the opener and opens the service afresh on every run.
WindowsServiceOps serviceManagerOps(OpenManagedService open) {
  WindowsServiceOps ops;
  ops.restart = [open](const RunContext& ctx, const std::string& name) { return restartWith(open, ctx, name); };
  ops.state = [open](const std::string& name) { return stateWith(open, name); };
  return ops;
}

PlanSteps windowsPlanSteps(const std::string& system32, const WindowsServiceOps& ops) {
  const std::string powershell = system32 + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  // For port 80 the command ends in "$env:QUOR_ADMIN_VALUE" and the variable holds "80"; the
  // command text is the same for every value.
  auto onValue = [powershell](const char* script) {
    return [powershell, script](adminPlan& p, const std::string& value) -> std::optional<Error> {
      p.Exe = powershell;
      p.Args = {"-NoProfile", "-NonInteractive", "-Command", scriptOnValue(script)};
      p.Env = {{kAdminValueVar, value}};
      return std::nullopt;
    };
  };
  PlanSteps s;
  s.command = [powershell](adminPlan& p, const std::string& run) -> std::optional<Error> {
    p.Exe = powershell;
    p.Args = {"-NoProfile", "-NonInteractive", "-Command", run};  // the one action whose value is the script
    return std::nullopt;
  };
  s.portWho = onValue(kPortScript);
  s.printQueueClear = onValue(kQueueScript);
  s.dnsFlush = [system32](adminPlan& p, const std::string&) -> std::optional<Error> {
    p.Exe = system32 + "\\ipconfig.exe";
    p.Args = {"/flushdns"};
    return std::nullopt;
  };
  // Copies the operation out of ops, a reference that need not outlive this call. Reading the
  // state is a single look without waiting, so the context goes unused.
  s.serviceState = [state = ops.state](adminPlan& p, const std::string& name) -> std::optional<Error> {
    p.Run = [state, name](const RunContext&) { return state(name); };
    return std::nullopt;
  };
  // Unlike the state step, this one passes the context on, since its waits have to end with it.
  s.serviceRestart = [restart = ops.restart](adminPlan& p, const std::string& name) -> std::optional<Error> {
    p.Run = [restart, name](const RunContext& ctx) { return restart(ctx, name); };
    return std::nullopt;
  };
  return s;
}

}  // namespace quor::admin
