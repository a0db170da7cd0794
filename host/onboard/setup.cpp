// The start of setup mode (window or unattended, elevated or relaunching itself), the
// opener that quor-host is under the desktop app's name, opening the company address
// after setup, and the agent's loop that puts a removed desktop app back.
#include <cstdio>
#include <random>

#include "common/log.h"
#include "common/strings.h"
#include "host/onboard/onboard.h"
#include "host/onboard/repair.h"
#include "host/onboard/system.h"
#include "host/onboard/window.h"
#include "platform/fs.h"
#include "platform/libraries.h"
#include "platform/setupwindow.h"
#include "platform/system.h"

#ifndef QUOR_SETUP_UNELEVATED
#define QUOR_SETUP_UNELEVATED ""
#endif
#ifndef QUOR_INSTALLER_SIGNER
#define QUOR_INSTALLER_SIGNER ""
#endif

namespace quor::onboard {
namespace {

namespace fs = std::filesystem;

// The build-time switch: "1" runs setup without administrator rights and opens the
// address at once after a run.
constexpr std::string_view kUnelevated = QUOR_SETUP_UNELEVATED;
constexpr std::string_view kSigner = QUOR_INSTALLER_SIGNER;
// runOpener looks for this file in the folder of its own program.
constexpr std::string_view kOpenerJson = "halvoran-open.json";

// Flushed after each line, so that progress shows at once even when the output goes to a pipe or a
// file.
void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A failed lookup gives "" so that setup can go on without a name.
std::string hostNameOrEmpty() {
  auto h = platform::hostName();
  return h ? *h : "";
}

// Gathers what the form needs, runs it, and clears the staging folder afterwards. Only a missing
// staging folder stops it early; the program path, local package and old configuration are each
// left out when they cannot be had.
int runWindow(const std::optional<fs::path>& resultFile) {
  auto stage = onboardStage();
  if (!stage) {
    platform::setupMessage("Halvoran Setup could not prepare a private folder to work in: " + stage.error().text(), true);
    return 1;
  }
  WindowSetup w;
  w.stage = *stage;
  if (auto program = platform::ownExecutable()) {
    w.program = *program;
    if (auto local = onboardLocalPackage(*program)) w.local = *local;
  }
  if (resultFile) w.resultFile = *resultFile;
  w.hostName = hostNameOrEmpty();
  // A configuration that can be read is the sign that an agent was there before this setup.
  if (auto cfg = readFile(existingAgentConfig())) {
    w.agentBefore = true;
    w.existing = onboardInstalled(*cfg, w.hostName);
  }
  w.signer = std::string(kSigner);
  w.openAtOnce = kUnelevated == "1";
  // w is moved from here on, so the clean-up below uses *stage and not w.stage.
  int code = SetupForm(std::move(w)).run();
  std::error_code ec;
  // Runs only after the form has returned, since the install works from this folder. An error goes
  // into ec and leaves the exit code as it was.
  fs::remove_all(*stage, ec);
  return code;
}

// Not elevated: start again elevated, wait, and open what the elevated run names.
int onboardElevate(const std::vector<std::string>&) {
  auto program = platform::ownExecutable();
  if (!program) {
    platform::setupMessage("Halvoran Setup could not find itself: " + program.error().text(), true);
    return 1;
  }
  std::optional<fs::path> result;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // Tries up to 100 random names and creates the file empty, with mode 0600, before the elevated
  // run starts. If no file can be made, setup still runs, only without an address to open
  // afterwards.
  for (int i = 0; !ec && i < 100 && !result; ++i) {
    fs::path p = tmp / ("halvoran-setup-result-" + std::to_string(std::random_device{}() % 1000000000u) + ".json");
    if (!fs::exists(p, ec) && writeFile(p, "", 0600)) result = p;
  }
  std::vector<std::string> args;
  if (result) args = {"-onboard-result", result->string()};
  auto ran = platform::runElevated(*program, args);
  if (!ran) {
    platform::setupMessage(
        "Halvoran Setup needs administrator rights to install. Run it again and choose Yes when Windows asks, or ask "
        "your IT administrator.",
        false);
    if (result) removeFile(*result);
    return 1;
  }
  if (result) {
    // The address is opened from this process, so the browser is not started by the elevated one.
    std::string address = onboardReadResult(*result);
    if (!address.empty()) obOpenHalvoran(address);
    removeFile(*result);
  }
  // A run that ended without reporting an exit code counts as 0.
  return ran->value_or(0);
}

}  // namespace

// Library loading is restricted before any other work. The elevated copy started by onboardElevate
// comes through here again and takes the window branch, so it does not relaunch itself.
int runOnboard(const std::vector<std::string>& args) {
  platform::restrictLibraryLoading();
  for (const auto& a : args) {
    if (a == "-onboard-test") return onboardHeadless(platform::getEnv, printLine);
  }
  auto resultFile = onboardResultArg(args);
  if (platform::isElevated() || kUnelevated == "1") {
    platform::setDpiAware();
    return runWindow(resultFile);
  }
  return onboardElevate(args);
}

// Tries the default browser first and then Edge, taking the first that appModeBrowser accepts and
// that exists on disk. With neither, the system shell opens the address in its own way.
Result<void> obAppWindow(const std::string& address) {
  for (const std::string& browser : {browserFromCommand(platform::defaultBrowserCommand()), platform::appPath("msedge.exe")}) {
    if (!browser.empty() && appModeBrowser(browser) && fileExists(browser)) {
      return platform::startDetached(browser, {"--app=" + address});
    }
  }
  return platform::openWithShell(address);
}

// Prefers the installed desktop app; if it is missing or does not start, the address is opened
// directly. The outcome of that second try is not reported.
void obOpenHalvoran(const std::string& address) {
  fs::path app = appInstallDir() / systemNames().opener;
  if (fileExists(app) && platform::startDetached(app, {})) return;
  obAppWindow(address);
}

int runOpener() {
  platform::restrictLibraryLoading();
  auto program = platform::ownExecutable();
  // A missing program path, an unreadable file and an address refused by openerURL all end up as
  // the error in address, so the code below handles them in one place.
  Result<std::string> address = program ? readFile(program->parent_path() / kOpenerJson) : fail(program.error());
  if (address) address = openerURL(*address);
  // A dry run prints the address or the refusal and exits with 0 or 1, before any message box or
  // browser could appear.
  if (platform::getEnv("HALVORAN_OPENER_DRYRUN") == "1") {
    printLine(address ? *address : "REFUSED: " + address.error().text());
    return address ? 0 : 1;
  }
  if (!address) {
    platform::setupMessage("Halvoran could not find your company's Halvoran address on this computer (" +
                               address.error().text() + "). Run Halvoran Setup again, or ask your IT administrator.",
                           false);
    return 1;
  }
  if (auto opened = obAppWindow(*address); !opened) {
    platform::setupMessage("Halvoran could not open " + *address + ": " + opened.error().text(), false);
    return 1;
  }
  return 0;
}

// Acts only after kSightings checks in a row have asked for a repair; one check that does not
// starts the count again. With a value of 3, two sightings followed by a normal check lead to
// nothing.
void OpenerRepair::check() {
  auto address = openerRepair(folder_, skip_ ? skip_() : false);
  if (!address) {
    seen_ = 0;
    return;
  }
  if (++seen_ < kSightings) return;
  // Cleared before the attempt, so after a failure a full row of sightings must pass before the
  // next try.
  seen_ = 0;
  auto placed = place_(*address);
  if (placed) {
    logPrintf("opener: put the Halvoran program and its icons back in %s for %s (the Store's Halvoran, removed, had taken them)",
              folder_.string(), *address);
    failedLogged_ = false;
  } else if (!failedLogged_) {
    // Logged once for a row of failed attempts; a successful repair clears the flag, so a later
    // failure is logged again.
    logPrintf("opener: Halvoran.exe is gone from %s (the Store's Halvoran was removed?) and could not be put back: %v",
              folder_.string(), placed.error());
    failedLogged_ = true;
  }
}

// waitFor serves as both timer and stop test: true means stop was signalled, so the loop ends
// during a wait instead of sleeping it out. One OpenerRepair lives through the whole loop, because
// its count must carry over between checks.
void runOpenerRepair(const Signal& stop) {
  OpenerRepair repair(appInstallDir(), appPackageInstalled, obShortcut);
  if (stop.waitFor(kRepairFirst)) return;
  for (;;) {
    repair.check();
    if (stop.waitFor(kRepairEvery)) return;
  }
}

}  // namespace quor::onboard
