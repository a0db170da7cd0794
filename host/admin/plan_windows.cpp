#include "host/admin/plan_windows.h"

#include "common/gofmt.h"
#include "common/strings.h"
#include "host/admin/bundle.h"

namespace quor::admin {
namespace {

constexpr std::chrono::seconds kPlanDeadline{60};
constexpr std::chrono::seconds kBundleDeadline{120};
constexpr std::chrono::seconds kRestartDeadline{90};

}  // namespace

const char* const kPortScript =
    "$p=[int]$args[0]; Get-NetTCPConnection -LocalPort $p -ErrorAction SilentlyContinue | ForEach-Object { $pr = "
    "Get-Process -Id $_.OwningProcess -ErrorAction SilentlyContinue; '{0} {1} {2} {3}' -f $_.LocalAddress, $_.State, "
    "$_.OwningProcess, $pr.ProcessName }";
const char* const kQueueScript = "Get-PrintJob -PrinterName $args[0] | Remove-PrintJob; 'cleared'";

Result<adminPlan> windowsPlanFor(const std::string& action, const std::map<std::string, std::string>& args,
                                 const std::filesystem::path& cfgPath, const std::string& systemRoot,
                                 const WindowsServiceOps& ops) {
  auto arg = [&](const char* k) {
    auto it = args.find(k);
    return it == args.end() ? std::string() : it->second;
  };
  std::string system32 = (systemRoot.empty() ? std::string("C:\\Windows") : systemRoot) + "\\System32";
  std::string powershell = system32 + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  std::string name(trimSpace(action));
  adminPlan p;
  p.Deadline = kPlanDeadline;
  if (name == "command") {
    p.What = "run a command as the system account";
    p.Exe = powershell;
    p.Args = {"-NoProfile", "-NonInteractive", "-Command", arg("run")};  // the value is the script
  } else if (name == "port-who") {
    p.What = "say what is listening on port " + arg("port");
    p.Exe = powershell;
    p.Args = {"-NoProfile", "-NonInteractive", "-Command", kPortScript, "--", arg("port")};
  } else if (name == "dns-flush") {
    p.What = "flush the DNS cache";
    p.Exe = system32 + "\\ipconfig.exe";
    p.Args = {"/flushdns"};
  } else if (name == "print-queue-clear") {
    p.What = "clear the queue on " + arg("printer");
    p.Exe = powershell;
    p.Args = {"-NoProfile", "-NonInteractive", "-Command", kQueueScript, "--", arg("printer")};
  } else if (name == "service-state") {
    std::string svc = arg("name");
    p.What = "read the state of the " + svc + " service";
    p.Run = [svc, state = ops.state](const RunContext&) { return state(svc); };
  } else if (name == "support-bundle") {
    p.What = "collect a support bundle";
    p.Deadline = kBundleDeadline;
    p.Run = [cfgPath](const RunContext&) {
      auto r = supportBundle(cfgPath);
      if (!r) return std::pair<std::string, std::optional<Error>>{"", r.error()};
      return std::pair<std::string, std::optional<Error>>{*r, std::nullopt};
    };
  } else if (name == "service-restart") {
    std::string svc = arg("name");
    p.What = "restart the " + svc + " service";
    p.Deadline = kRestartDeadline;
    p.Run = [svc, restart = ops.restart](const RunContext& ctx) { return restart(ctx, svc); };
  } else {
    return fail(errorf("%w: %s has nothing to do", Error("no such action"), name));
  }
  return p;
}

}  // namespace quor::admin
