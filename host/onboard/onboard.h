// Onboarding: the setup program (quor-host under a "HalvoranSetup*.exe" name) claims a
// setup code at the company's account server, checks the signed release and the agent
// package, stages it in a private folder and runs the package's install script; it also
// leaves the small files that pass the company address on to the opener and the desktop
// app. The rules for what a person types are pure functions; a run takes its outside
// effects (progress, the installer, the release checks) as function values.
//
// Threads: the rules and file helpers on any thread; one run (`onboardRun::execute`) on
// one task at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quor::onboard {

// ---- Limits, named once. ----
inline constexpr size_t kMaxClaimAnswer = 8192;
inline constexpr size_t kMaxRelease = 65536;
inline constexpr size_t kMaxPackage = 200ull * 1024 * 1024;  // the package and each file in it
inline constexpr size_t kMaxNameChars = 40;
inline constexpr auto kClaimTimeout = std::chrono::seconds(30);
inline constexpr auto kReleaseTimeout = std::chrono::seconds(30);
inline constexpr auto kPackageTimeout = std::chrono::minutes(20);
// A busy server is asked twice more, after these waits.
inline constexpr std::chrono::seconds kBusyWaits[] = {std::chrono::seconds(5), std::chrono::seconds(15)};

// ---- Names and roles. ----
bool onboardName(const std::filesystem::path& program);
bool openerName(const std::filesystem::path& program);

// ---- What a person types. ----
Result<std::string> onboardAddress(std::string_view typed);
std::string onboardCode(std::string_view typed);  // empty when invalid
Result<std::string> onboardMachineName(std::string_view typed, std::string_view fallback);
// The texts of the code check in the window and in unattended mode.
inline constexpr std::string_view kBadCodeWindow =
    "That is not a setup code. It has ten letters and digits, like ABCDE-FGHJK.";
inline constexpr std::string_view kBadCodeHeadless = "that is not a setup code";

// The signaling address of a company address: https -> wss, http -> ws.
std::string onboardSignal(std::string_view origin);
// The company address with a trailing "/", or "%q is not a Halvoran account address".
Result<std::string> onboardOpenURL(std::string_view text);

// ---- The install command. ----
struct InstallValues {
  std::string stage;       // the staging folder
  std::string signal;      // the signaling address
  std::string name;        // the computer's name
  std::string tokenFile;   // the credential file
  bool files = true;       // false: "-Files $false -Audio $false"
  bool power = true;       // false: "-SkipPower"
  bool ffmpegLater = false;
};
// The PowerShell command text (Windows) and the same arguments for the Linux package's
// shell script, after the forbidden-character check of every value.
Result<std::string> onboardInstallCommand(const InstallValues& v);
Result<std::vector<std::string>> onboardInstallArgs(const InstallValues& v);
// Base64 of the text's UTF-16LE form (PowerShell's -EncodedCommand).
std::string psEncoded(std::string_view text);
// The shortcut command for the desktop app (Windows).
Result<std::string> onboardShortcutCommand(const std::string& program, const std::string& icon, bool startMenu);
// The last n lines of an installer's output, joined by blanks ("no detail" when empty).
std::string lastLines(std::string_view output, size_t n);

// ---- The small files. ----
std::string openerFile(std::string_view address);
Result<std::string> openerURL(std::string_view bytes);
std::optional<std::filesystem::path> onboardResultArg(const std::vector<std::string>& args);
Result<void> onboardWriteResult(const std::filesystem::path& path, std::string_view address);
std::string onboardReadResult(const std::filesystem::path& path);
struct Installed {
  std::string address;
  std::string name;
};
std::optional<Installed> onboardInstalled(std::string_view configBytes, std::string_view fallbackName);
// The "package" folder beside the program when "agent.json" in it is a regular file.
std::optional<std::filesystem::path> onboardLocalPackage(const std::filesystem::path& program);
// Writes state/agent-added.txt beside the program (the time in UTC, RFC 3339).
Result<void> onboardMarkAdded(const std::filesystem::path& programFolder,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Whether the staged install script can fetch the video component itself.
bool onboardPackageWaits(std::string_view script);
inline constexpr std::string_view kFFmpegLaterMarker = "[switch]$FFmpegLater";

// The desktop app placed in folder: "Halvoran.exe" (or the Linux name), its icon and
// "halvoran-open.json". Returns the program's and the icon's paths.
struct Placed {
  std::filesystem::path program;
  std::filesystem::path icon;
};
Result<Placed> onboardPlaceOpener(const std::filesystem::path& folder, const std::filesystem::path& ownProgram,
                                  std::string_view programBytes, std::string_view address, std::string_view iconBytes,
                                  bool keepExisting);
// The address to put the desktop app back for, when its program has gone from folder.
std::optional<std::string> openerRepair(const std::filesystem::path& folder, bool skip);
bool appModeBrowser(std::string_view path);
// Whether dpkg's status file (its text) says the package is installed.
bool dpkgInstalled(std::string_view status, std::string_view package);
std::string browserFromCommand(std::string_view command);

// The file names the package and the install folder use on this system.
struct Names {
  std::string_view program;        // the agent program in the package
  std::string_view consoleProgram;
  std::string_view installScript;  // the install script in the package
  std::string_view uninstallScript;
  std::string_view opener;         // the desktop app's program name
  std::string_view icon;
};
const Names& windowsNames();
const Names& linuxNames();
const Names& systemNames();  // the names of the system this build runs on

// ---- One run. ----
struct InstallRun {
  int exitCode = 0;
  std::string output;
};
using Installer = std::function<Result<InstallRun>(const InstallValues& values, const std::string& command,
                                                   const std::vector<std::string>& args)>;
// The release checks (signature and the signed list) of the updater.
using ReleaseCheck = std::function<Result<void>(const nlohmann::json& description)>;

struct onboardRun {
  std::string Origin;
  std::string Code;
  std::string Name;
  bool Files = true;
  bool Power = true;
  std::filesystem::path Stage;
  bool FFmpegLater = false;
  std::filesystem::path Local;
  std::string Stop;  // "claim", "agent", "stage" or empty
  std::function<void(const std::string&)> Say;
  Installer RunInstaller;
  ReleaseCheck CheckRelease;
  // Fetches the video component into the folder (when the package cannot wait for it).
  std::function<Result<void>(const nlohmann::json& entry, const std::filesystem::path& into)> FetchFFmpeg;
  // Waits between busy answers of the claim; tests pass one that does not sleep.
  std::function<void(std::chrono::seconds)> Wait;
  bool claimed = false;
  std::vector<std::string> staged;  // the staged files, relative, with forward slashes

  Result<void> execute();
  Result<std::string> claim();
  Result<nlohmann::json> release(const std::string& credential);
  Result<void> fetchPackage(const nlohmann::json& description, const std::string& credential);
  Result<std::string> packageBytes(const nlohmann::json& description, const std::string& credential);
  Result<void> stagePackage(std::string_view bytes);

 private:
  void say(const std::string& line) const;
};

// The video component a release offers: the last of "ffmpegs", else "ffmpeg".
Result<nlohmann::json> onboardFFmpeg(const nlohmann::json& description);

// A new private staging folder "halvoran-setup-*" in the temporary folder.
Result<std::filesystem::path> onboardStage();
// Appends an install run's output to the setup log.
void appendSetupLog(std::string_view output);
// The installer of this system: PowerShell with the encoded command (Windows); the
// package's shell script as root with the same arguments (Linux).
Result<InstallRun> runSystemInstaller(const InstallValues& values, const std::string& command,
                                      const std::vector<std::string>& args);

// ---- Start. ----
// Setup mode: the window, or unattended with "-onboard-test".
int runOnboard(const std::vector<std::string>& args);
int onboardHeadless(const std::function<std::string(const std::string&)>& getEnv,
                    const std::function<void(const std::string&)>& print);

}  // namespace quor::onboard
