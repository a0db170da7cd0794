// Setup mode: the start of the setup program, its unattended form, the staging folder,
// the setup log and placing the desktop app after a run.
#include "host/onboard/onboard.h"

#include <atomic>
#include <cstdio>
#include <random>

#include "app/core/brand.h"
#include "common/gofmt.h"
#include "common/strings.h"
#include "host/embedded/desktop_app.h"
#include "host/onboard/release_check.h"
#include "host/onboard/system.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "platform/system.h"

namespace quor::onboard {
namespace {

namespace fs = std::filesystem;

std::string randomDigits() {
  std::random_device rd;
  // Joins two draws into 64 bits and keeps the remainder below 10^12, so the name gets one to
  // twelve digits without leading zeros.
  return std::to_string((static_cast<uint64_t>(rd()) << 32 | rd()) % 1000000000000ull);
}

// Every staged file, relative to the folder, with forward slashes, in name order.
std::vector<std::string> stagedFiles(const fs::path& stage) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error-code forms keep the walk itself from throwing; an error ends the loop and the files
  // found so far are returned.
  for (auto it = fs::recursive_directory_iterator(stage, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(stage).generic_string());
  }
  // Directory order is unspecified, so sorting is what makes the listing repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<fs::path> onboardStage() {
  std::error_code ec;
  fs::path tmp = stageParent();
  fs::create_directories(tmp, ec);
  if (ec) return failf("mkdir %s: %s", tmp.string(), ec.message());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = tmp / ("halvoran-setup-" + randomDigits());
    // Only a name already taken leads to another attempt. A failed creation ends the call at once,
    // after whatever was made has been removed.
    if (fs::exists(dir, ec)) continue;
    std::string sddl;
    if (std::string sid = stageAccessList(); !sid.empty()) sddl = sid;
    if (auto made = platform::makeProtectedDir(dir.string(), sddl); !made) {
      fs::remove_all(dir, ec);
      return fail(made.error());
    }
    return dir;
  }
  return fail("could not find a free name for the staging folder");
}

// Logging is best effort: a folder or file that cannot be opened drops the text silently, so it
// cannot fail an installation.
void appendSetupLog(std::string_view output) {
  fs::path log = setupLogPath();
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  fs::permissions(log.parent_path(), fs::perms(0755), ec);
  auto f = openAppend(log, 0644);
  if (!f) return;
  std::fwrite(output.data(), 1, output.size(), *f);
  // Ends each appended output with a line break, so the next run starts on a line of its own.
  std::fwrite("\r\n", 1, 2, *f);
  std::fclose(*f);
}

Result<void> obShortcut(const std::string& address) {
  auto exe = platform::ownExecutable();
  if (!exe) return fail(exe.error());
  // The desktop app's own package owns the program and the menu entry: keep its program
  // and add only the address and the desktop shortcut.
  bool packaged = appPackageInstalled();
  auto program = embedded::desktopAppProgram();
  auto icon = embedded::desktopAppIcon();
  auto placed = onboardPlaceOpener(appInstallDir(), *exe,
                                   std::string_view(reinterpret_cast<const char*>(program.data()), program.size()),
                                   address, std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()),
                                   packaged);
  if (!placed) return fail(placed.error());
  // onboardPlaceOpener has written the files by now, so the shortcuts point at programs that
  // exist. A failure here leaves those files in place.
  return placeShortcuts(placed->program, placed->icon, !packaged);
}

std::string hostNameOrEmpty() {
  auto h = platform::hostName();
  return h ? *h : "";
}

// Exit codes: 2 when an input or the rights are refused, before anything is created; 1 when
// staging or the run fails; 0 on success. The address, code and name are checked in that order,
// and only the first fault is printed.
int onboardHeadless(const std::function<std::string(const std::string&)>& getEnv,
                    const std::function<void(const std::string&)>& print) {
  constexpr int kRefused = 2, kFailed = 1;
  auto origin = onboardAddress(getEnv("HALVORAN_SETUP_ADDRESS"));
  if (!origin) {
    print("REFUSED: " + origin.error().text());
    return kRefused;
  }
  std::string code = onboardCode(getEnv("HALVORAN_SETUP_CODE"));
  if (code.empty()) {
    print("REFUSED: " + std::string(kBadCodeHeadless));
    return kRefused;
  }
  // A failed host name lookup arrives as empty text, so it is an error only when no name was given
  // either.
  auto name = onboardMachineName(getEnv("HALVORAN_SETUP_NAME"), hostNameOrEmpty());
  if (!name) {
    print("REFUSED: " + name.error().text());
    return kRefused;
  }
  onboardRun run;
  run.Stop = getEnv("HALVORAN_SETUP_STOP");
  // A run with a stop point needs no administrator rights here; only a full installation does.
  if (run.Stop.empty() && !platform::isElevated()) {
    print("REFUSED: installing needs administrator rights");
    return kRefused;
  }
  auto stage = onboardStage();
  if (!stage) {
    print("FAILED: " + stage.error().text());
    return kFailed;
  }
  // Must be read before execute, since an installation may create that file and a new agent could
  // then not be told from an old one.
  bool agentBefore = fileExists(existingAgentConfig());
  auto program = platform::ownExecutable();
  if (program) {
    if (auto local = onboardLocalPackage(*program)) {
      run.Local = *local;
      print("FROM " + local->string());
    }
  }
  run.Origin = *origin;
  run.Code = code;
  run.Name = *name;
  // Only the exact value "1" switches these off; unset or any other text leaves them on.
  run.Files = getEnv("HALVORAN_SETUP_TILL") != "1";
  run.Power = getEnv("HALVORAN_SETUP_NOPOWER") != "1";
  run.Stage = *stage;
  run.Say = print;
  run.RunInstaller = runSystemInstaller;
  run.CheckRelease = systemReleaseCheck();
  run.FetchFFmpeg = fetchReleaseFFmpeg;
  int code_ = 0;
  if (auto ok = run.execute(); !ok) {
    print("FAILED: " + ok.error().text());
    code_ = kFailed;
  } else {
    // The marker is for a completed installation from a local package on a machine that had no
    // agent before. Failing to write it prints a note and leaves the exit code at 0.
    if (!run.Local.empty() && run.Stop.empty() && !agentBefore && program) {
      if (auto m = onboardMarkAdded(program->parent_path()); !m) {
        print("NOTE: the uninstall marker could not be written: " + m.error().text());
      }
    }
    if (!run.Stop.empty()) {
      // Has to come before the removal below, which deletes the files being listed.
      for (const auto& f : stagedFiles(*stage)) print("STAGED " + f);
    }
    print("OK");
  }
  std::error_code ec;
  // Every path after the staging folder was made passes here, so it is removed after success and
  // failure alike; an error in removing it does not change the exit code.
  fs::remove_all(*stage, ec);
  return code_;
}

}  // namespace quor::onboard
