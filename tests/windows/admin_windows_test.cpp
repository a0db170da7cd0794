// The admin actions as the Windows build carries them out, under Wine: this build's own
// plan table (programs under System32 as the system names it, never /bin/sh), the service
// manager's answer for a service Wine has, a signed "command" reaching PowerShell, and a
// printer's name reaching the script's program as literal text through its environment.
#include <windows.h>

#include <cstdio>

#include "host/admin/adminserve.h"
#include "host/admin/plan.h"
#include "host/admin/plan_windows.h"
#include "platform/windows/wide.h"
#include "tests/fakes/admin_sign.h"
#include "tests/windows/checks.h"

using namespace quor;
using namespace quor::admin;

namespace {

std::string system32() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return platform::win::toUtf8(std::wstring(buf, n));
}

// This build plans with the Windows table: every program a full path under System32.
void ownTable() {
  const std::string ps = system32() + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  auto cmd = adminPlanFor("command", {{"run", "Get-Date"}}, "c.json");
  CHECK(cmd.has_value());
  if (!cmd) return;
  CHECK_EQ(cmd->Exe, ps);
  CHECK(cmd->Args == (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "Get-Date"}));
  auto flush = adminPlanFor("dns-flush", {}, "c.json");
  CHECK_EQ(flush ? flush->Exe : std::string("?"), system32() + "\\ipconfig.exe");
  // The environment names another folder; the plan still takes the system's own.
  SetEnvironmentVariableW(L"SystemRoot", L"C:\\planted");
  auto who = adminPlanFor("port-who", {{"port", "445"}}, "c.json");
  SetEnvironmentVariableW(L"SystemRoot", nullptr);
  CHECK_EQ(who ? who->Exe : std::string("?"), ps);
}

// "service-state" through this build's table, on Wine's own service manager.
void serviceState() {
  bool any = false;
  for (const char* name : {"RpcSs", "PlugPlay", "MountMgr", "Spooler"}) {
    auto plan = adminPlanFor("service-state", {{"name", name}}, "c.json");
    CHECK(plan.has_value());
    if (!plan) return;
    adminResult r = runAdminPlan({}, *plan);
    std::printf("service-state %s: exit %lld, %s%s\n", name, static_cast<long long>(r.ExitCode), r.Output.c_str(),
                r.Error.c_str());
    if (r.ExitCode != 0) continue;
    any = true;
    CHECK(r.Output.rfind(std::string(name) + " is ", 0) == 0);
    CHECK(r.Output.find(" (start: ") != std::string::npos);
    break;
  }
  CHECK(any);
  auto none = runAdminPlan({}, *adminPlanFor("service-state", {{"name", "NoSuchServiceHere"}}, "c.json"));
  CHECK_EQ(none.ExitCode, int64_t{-1});
  CHECK(none.Error.rfind("no service called \"NoSuchServiceHere\", or it may not be touched: ", 0) == 0);
}

// A signed "command" is decided and run with System32's PowerShell.
void signedCommand() {
  adminNonces nonces;
  adminServer srv;
  srv.Device = "front-desk";
  srv.Keys = parseAdminKeys({testing::kAdminTestPublic});
  srv.FreeFormOn = true;
  srv.Nonces = &nonces;
  srv.PlanFor = adminPlanFor;
  adminPlan ran;
  srv.Run = [&](const RunContext& ctx, const adminPlan& p) {
    ran = p;
    return runAdminPlan(ctx, p);
  };
  testing::AdminAsk a;
  a.action = "command";
  a.args = {{"run", "Write-Output ran"}};
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  a.iat = now - 5;
  a.exp = now + 55;
  std::string answer = srv.handle({}, testing::signAdminRequest(a).dump(), 1);
  std::printf("command: %s\n", answer.c_str());
  CHECK_EQ(ran.Exe, system32() + "\\WindowsPowerShell\\v1.0\\powershell.exe");
  CHECK(ran.Args == (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "Write-Output ran"}));
  auto res = resultFromJson(answer);
  CHECK(res.has_value());
  // PowerShell started (Wine's is a stand-in that may not run the script): no refusal.
  if (res) CHECK(res->Error.find("refusing") == std::string::npos && res->Error.find("exec") == std::string::npos);
}

// The printer's name reaches the script's program untouched: the plan's environment holds
// it, and a program started with that plan reads it back as it was typed.
void valueAsLiteralText() {
  for (const char* printer : {"A B (1)", "x; Remove-Item y"}) {
    auto plan = adminPlanFor("print-queue-clear", {{"printer", printer}}, "c.json");
    CHECK(plan.has_value());
    if (!plan) return;
    CHECK(plan->Args.size() == 4 && plan->Args[3] == scriptOnValue(kQueueScript));
    plan->Exe = system32() + "\\cmd.exe";
    plan->Args = {"/c", "set", kAdminValueVar};
    adminResult r = runAdminPlan({}, *plan);
    CHECK_EQ(r.ExitCode, int64_t{0});
    CHECK_EQ(r.Output, std::string(kAdminValueVar) + "=" + printer + "\r\n");
  }
}

}  // namespace

int wmain() {
  ownTable();
  serviceState();
  signedCommand();
  valueAsLiteralText();
  std::printf("%d passed, %d failed\n", wintest::passed, wintest::failed);
  return wintest::failed == 0 ? 0 : 1;
}
