// What setup does differently on Linux: the package carries shell scripts and programs
// without ".exe"; the install script runs as root with the same arguments the Windows
// script takes; the desktop app goes to /opt/halvoran with an XDG menu entry and icon.
// HALVORAN_SETUP_ROOT, when set, is a folder every installed path is placed under (a
// test installs into a temporary root that way).
#include <fstream>

#include "common/gofmt.h"
#include "host/onboard/onboard.h"
#include "host/onboard/system.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "platform/system.h"

namespace quor::onboard {

namespace fs = std::filesystem;

namespace {
fs::path rooted(const fs::path& p) {
  std::string root = platform::getEnv("HALVORAN_SETUP_ROOT");
  return root.empty() ? p : fs::path(root) / p.relative_path();
}
}  // namespace

const Names& systemNames() { return linuxNames(); }

std::string stageAccessList() { return ""; }  // a folder of mode 0700 is private already

fs::path setupLogPath() {
  std::string pd = platform::getEnv("ProgramData");
  return fs::path(pd.empty() ? "/var/lib" : pd) / "Halvoran" / "setup.log";
}

fs::path stageParent() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

fs::path existingAgentConfig() { return rooted("/opt/quor-remote/quor-host.json"); }

fs::path appInstallDir() { return rooted("/opt/halvoran"); }

bool appPackageInstalled() {
  auto status = readFile(rooted("/var/lib/dpkg/status"));
  return status && dpkgInstalled(*status, QUOR_APP_PACKAGE);
}

Result<InstallRun> runSystemInstaller(const InstallValues& values, const std::string&, const std::vector<std::string>& args) {
  if (!platform::isElevated()) return fail("installing needs administrator rights");
  fs::path script = fs::path(values.stage) / linuxNames().installScript;
  std::vector<std::string> argv = {script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = platform::runHidden("/bin/sh", argv);
  if (!ran) return fail(ran.error());
  appendSetupLog(ran->output);
  return InstallRun{ran->exitCode, ran->output};
}

// The menu entry that opens the desktop app, with its icon beside the program.
Result<void> placeShortcuts(const fs::path& program, const fs::path& icon, bool startMenu) {
  if (!startMenu) return {};
  fs::path apps = rooted("/usr/share/applications");
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return failf("mkdir %s: %s", apps.string(), ec.message());
  std::string entry = "[Desktop Entry]\nType=Application\nName=Halvoran\nComment=Open Halvoran\nExec=" +
                      program.string() + "\nIcon=" + icon.string() + "\nTerminal=false\nCategories=Network;\n";
  return writeFileReplace(apps / "halvoran.desktop", entry, 0644);
}

}  // namespace quor::onboard
