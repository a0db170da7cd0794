// The agent's self-update: the release description from the server, the package
// download, the swap of the program file, the trial of a new build with its roll-back,
// and the background task that does it all every 20 minutes.
//
// Threads: runUpdater is the one update task; requestUpdateCheck may be called from any
// thread; confirmOrRollback runs in start-up; confirmUpdate on the signaling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"
#include "common/sync.h"
#include "host/config/config.h"
#include "host/update/release.h"

namespace quor::update {

namespace fs = std::filesystem;

inline constexpr Duration kCheckEvery = std::chrono::minutes(20);
inline constexpr Duration kFirstCheck = std::chrono::seconds(90);
inline constexpr Duration kInfoTimeout = std::chrono::seconds(20);
inline constexpr Duration kDownloadTimeout = std::chrono::minutes(10);
// The package, and each program taken out of it, may be this large at most.
inline constexpr int64_t kMaxPackageBytes = 209715200;  // 200 MiB
// After a failed download: 45 s, doubled per earlier failure in a row, at most 20 min.
inline constexpr Duration kRetryFirst = std::chrono::seconds(45);
inline constexpr Duration kRetryMax = std::chrono::minutes(20);

// The program names of the package on this platform: "quor-host.exe" and
// "quor-host-console.exe" on Windows, "quor-host" (and no console build) on Linux.
struct PackageNames {
  std::string program;
  std::string console;  // empty when the platform has no console build
};
const PackageNames& platformPackageNames();

// "QUOR_TEST_UPDATE_BASE" without a trailing "/" when set, else the server's HTTP base.
std::string updateBase(const Config& cfg);
// GET <base>/dl/agent.json with the device token; 20 s; at most 8192 bytes.
Result<updateInfo> fetchUpdateInfo(const Config& cfg);

// Whether a request to url may carry the device token: only to the update server's own
// origin (scheme, host and port of base), and only over https or to this machine.
bool tokenMayGoTo(std::string_view url, std::string_view base);

// Downloads the package into dir as "agent.zip" (SHA-256 checked while it streams in) and
// takes the platform's programs out of it into dir. Returns the path of the program.
Result<fs::path> downloadAgent(const Config& cfg, const updateInfo& u, const fs::path& dir,
                               const PackageNames& names = platformPackageNames(),
                               Duration stallLimit = std::chrono::seconds(60));
// Takes the entries whose base name is one of the names out of the zip archive into dir
// (mode 0755, each at most kMaxPackageBytes). An archive with an absolute entry name or
// one that climbs out with ".." is refused whole. Returns the path of the program.
Result<fs::path> extractPackage(const fs::path& zip, const fs::path& dir, const PackageNames& names);

// Copies source to destination (created or truncated, mode 0755) and flushes it to disk.
Result<void> copyFile(const fs::path& source, const fs::path& destination);

// The steps of a swap, after each of which the program's path holds a complete program:
// the new build written and flushed as P + ".new"; (where the system keeps a running
// program's name) the running build moved aside to P + ".old"; the new build in place.
inline constexpr std::string_view kStepStaged = "staged";
inline constexpr std::string_view kStepMovedAside = "moved-aside";
inline constexpr std::string_view kStepSwapped = "swapped";
using SwapHook = std::function<void(std::string_view step)>;
// Tests stop the agent dead after the step named by QUOR_TEST_SWAP_STOP (exit status 9,
// nothing cleaned up); none when it is not set.
inline constexpr int kSwapStopStatus = 9;
SwapHook swapHookFromEnv();

// Swaps the program file P for the new file N: N is copied to P + ".new" and flushed, then
// renamed over P. Where P's name cannot be replaced while it runs (Windows), P is first
// moved aside to P + ".old". A failure leaves P as it was. `after` is called after each step.
Result<void> replaceExe(const fs::path& program, const fs::path& newFile, const SwapHook& after = {});

// The pending mark beside the program.
struct PendingMark {
  bool present = false;
  std::string stage;
  std::string version;
  int64_t at = 0;
};
fs::path pendingPath(const fs::path& program);
PendingMark readPending(const fs::path& program);
Result<void> writePending(const fs::path& program, std::string_view stage, std::string_view version);

// Start-up: true when the previous build was put back and the caller must exit. Called
// before anything that can end or block start-up, so every start of a build on trial counts.
bool confirmOrRollback(const fs::path& program, std::string_view running, const SwapHook& after = {});
// The signaling connection is up: a build on trial is kept.
void confirmUpdate(const fs::path& program);

// The wait after `failures` failed downloads in a row (the first failure gives 45 s).
Duration retryDelay(int failures);

// Asks the update task to check now (a one-place queue; a full one drops the request).
void requestUpdateCheck();

// What the update task works with; tests replace the parts that touch the world.
struct UpdaterDeps {
  fs::path program;                       // the program file; empty: found from the process
  fs::path configPath;
  std::string running;                    // the running version
  std::function<bool()> busy = [] { return false; };
  std::function<void(int)> exitProcess;   // required
  std::function<void(const Config&, const std::string& kind, const std::string& text)> report;  // required
  std::function<Result<updateInfo>(const Config&)> fetchInfo = fetchUpdateInfo;
  // Part of the encoder component: adopts a build from the list; true when the agent must restart.
  std::function<bool(const Config&, const fs::path& configPath, const std::vector<ffmpegRelease>& list,
                     const std::function<bool()>& busy)>
      adoptFFmpeg = [](const Config&, const fs::path&, const std::vector<ffmpegRelease>&,
                       const std::function<bool()>&) { return false; };
  const std::vector<PublicKey>* keys = nullptr;  // null: the build's release keys
  SwapHook afterSwapStep;                         // called after each step of the swap
  Duration firstCheck = kFirstCheck;
  Duration every = kCheckEvery;
  Duration stallLimit = std::chrono::seconds(60);
};

// One look at the server, as the update task makes it. Returns the delay for the one-shot
// timer when a download failed.
class Updater {
 public:
  Updater(const Config& cfg, UpdaterDeps deps) : cfg_(cfg), deps_(std::move(deps)) {}
  std::optional<Duration> checkOnce();

 private:
  bool refusedBefore(const updateInfo& u);
  std::optional<Duration> install(const updateInfo& u);

  const Config& cfg_;
  UpdaterDeps deps_;
  std::string lastRefused_;
  int failures_ = 0;
};

// The update task: first check after deps.firstCheck, then every deps.every, at once when
// asked, and at the retry delay after a failed download; ends when quit closes.
void runUpdater(const Config& cfg, UpdaterDeps deps, const Signal& quit);

}  // namespace quor::update
