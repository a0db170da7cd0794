// What setup does on Windows: the PowerShell install script with the encoded command,
// the staging folder's protected access list, the setup log under ProgramData, the
// desktop app under Program Files with shortcuts made by PowerShell.
#include <windows.h>
#include <msi.h>

#include "common/gofmt.h"
#include "host/onboard/onboard.h"
#include "host/onboard/system.h"
#include "platform/service.h"
#include "platform/setupwindow.h"
#include "platform/system.h"

namespace quor::onboard {

namespace fs = std::filesystem;

namespace {

Result<InstallRun> runPowerShell(const std::string& command) {
  auto sys = platform::system32Dir();
  if (!sys) return fail(sys.error());
  fs::path ps = fs::path(*sys) / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  auto ran = platform::runHidden(ps.string(), {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                               "-EncodedCommand", psEncoded(command)});
  if (!ran) return fail(ran.error());
  appendSetupLog(ran->output);
  return InstallRun{ran->exitCode, ran->output};
}

}  // namespace

const Names& systemNames() { return windowsNames(); }

std::string stageAccessList() {
  std::string sid = platform::currentUserSid();
  if (sid.empty()) return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + ")";
}

fs::path setupLogPath() {
  auto pd = platform::programDataDir();
  return fs::path(pd ? *pd : "C:\\ProgramData") / "Halvoran" / "setup.log";
}

// The system's own temporary folder: people may add to it but not change what others made.
fs::path stageParent() {
  auto sys = platform::system32Dir();
  return (sys ? fs::path(*sys).parent_path() : fs::path("C:\\Windows")) / "Temp";
}

fs::path existingAgentConfig() { return "C:\\quor-remote\\quor-host.json"; }

fs::path appInstallDir() { return platform::programFilesDir() / "Halvoran"; }

bool appPackageInstalled() {
  constexpr char kUpgradeCode[] = QUOR_APP_PACKAGE;  // a GUID in braces, plain ASCII
  if (kUpgradeCode[0] == '\0') return false;
  char product[39] = {};  // the first related product's code, in braces
  return ::MsiEnumRelatedProductsA(kUpgradeCode, 0, 0, product) == ERROR_SUCCESS;
}

Result<InstallRun> runSystemInstaller(const InstallValues&, const std::string& command, const std::vector<std::string>&) {
  return runPowerShell(command);
}

Result<void> placeShortcuts(const fs::path& program, const fs::path& icon, bool startMenu) {
  auto cmd = onboardShortcutCommand(program.string(), icon.string(), startMenu);
  if (!cmd) return fail(cmd.error());
  auto ran = runPowerShell(*cmd);
  if (!ran) return fail(ran.error());
  if (ran->exitCode != 0) return fail(lastLines(ran->output, 2));
  return {};
}

}  // namespace quor::onboard
