// The automatic switch's life in the agent: the decision loop, the watch of a launched
// script, the report of an earlier attempt, the clean-up and the self-test.
#include <system_error>
#include <thread>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"
#include "host/config/version.h"
#include "host/service/service.h"
#include "host/service/sysauto.h"
#include "host/signaling/diag.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace quor::service {
namespace {

// The launch step hands both values to sysAutoWatch, as its time limit and as the pause between
// two looks at the log.
constexpr std::chrono::minutes kWatchLimit{20};
constexpr std::chrono::seconds kWatchEvery{5};
// reportWhenDone reads the log once a second for up to 3 minutes, then reports with whatever the
// log holds by then.
constexpr std::chrono::minutes kReportLimit{3};
constexpr std::chrono::seconds kReportEvery{1};
// The harmless script gets 60 s and the -Check run 4 minutes. The check texts in
// runSysAutoSelfTest spell these numbers out, so change them together.
constexpr std::chrono::seconds kSelfTestLimit{60};
constexpr std::chrono::minutes kSelfTestCheckLimit{4};
constexpr std::chrono::milliseconds kSelfTestEvery{500};

std::string logOf(const std::string& folder) { return (std::filesystem::path(folder) / "install.log").string(); }

// Guards the folder named in the state file before sysAutoReport reads from it or deletes it with
// everything inside. If the ProgramData folder cannot be found, the answer is no.
bool folderOK(const SysAutoHost& host, const std::string& dir) {
  auto pd = host.programData();
  return pd && sysAutoDirOK(dir, *pd);
}

// The end mark may stand anywhere in the log. A log that cannot be read counts as not done.
bool logDone(const std::string& folder) {
  auto text = readFile(logOf(folder));
  return text && text->find(kInstallExit) != std::string::npos;
}

// The harmless script of the self-test: who runs it, what it was given, who may touch its folder.
constexpr std::string_view kHarmlessScript = R"ps(param([string]$Dest, [string]$Account)
"whoami: " + [Security.Principal.WindowsIdentity]::GetCurrent().Name
"dest: " + $Dest
"account: " + $Account
"folder: " + (((Get-Acl $PSScriptRoot).Access | ForEach-Object { "$($_.IdentityReference)=$($_.FileSystemRights)" }) -join "; ")
exit 0
)ps";

}  // namespace

// Removes the scheduled task first, then the folder and all it holds, so callers must pass only a
// folder they made or have checked with folderOK. The task's result is ignored, and a folder that
// stays behind is only logged.
void sysAutoCleanup(const SysAutoHost& host, const std::string& folder) {
  (void)host.schtasks({"/Delete", "/TN", std::string(kSysAutoTask), "/F"});
  // With an error_code, remove_all reports a file system failure here instead of throwing it.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) logPrintf("system mode: could not remove %s: %v", folder, Error(ec.message()));
}

// Reports an attempt and then sets Reported in the state file, so later calls only tidy up after
// it. Without a readable state file, or with no folder in it, there is nothing to do.
void sysAutoReport(const Config&, const std::filesystem::path& configPath, bool systemAgent, const SysAutoHost& host,
                   const std::function<void(std::string_view)>& send) {
  auto path = sysAutoPath(configPath);
  auto s = readSysAuto(path);
  if (!s || s->Dir.empty()) return;
  bool ok = folderOK(host, s->Dir);
  // For an attempt already reported only the leftovers go, and only once the log shows the end
  // mark: a script still at work keeps its folder.
  if (s->Reported) {
    if (ok && logDone(s->Dir)) sysAutoCleanup(host, s->Dir);
    return;
  }
  std::optional<std::string> tail;
  std::string logError;
  // The log is opened only in an accepted folder. Otherwise tail and logError both stay empty and
  // the report text learns of it through ok.
  if (ok) {
    auto t = readFileTail(logOf(s->Dir), kSysAutoLogTail);
    if (t) tail = t->bytes;
    else logError = t.error().text();
  }
  std::string text = sysAutoReportText(*s, systemAgent, ok, tail, logError);
  // The log goes with the folder here, so its tail has to be in memory by now.
  if (ok) sysAutoCleanup(host, s->Dir);
  logPrintf("system mode: the switch launched by %s -- reporting how it went", s->Version);
  send(text);
  // Sending can take a while, and a new attempt may have written its own state meanwhile. At tells
  // the attempts apart; without the comparison the new one would be marked as reported.
  auto again = readSysAuto(path);
  if (!again || again->At != s->At) return;
  again->Reported = true;
  if (auto w = writeSysAuto(path, *again); !w) logPrintf("system mode: could not note the report: %v", w.error());
}

namespace {

// Whether the per-user task runs this very program; a failed query counts as no.
Result<bool> taskRunsProgram(const SysAutoHost& host, std::string_view task, std::string_view program) {
  auto r = host.schtasks({"/Query", "/TN", std::string(task), "/XML"});
  if (!r || r->exitCode != 0) return false;
  return taskXMLRunsProgram(r->output, program);
}

// A state file that does not read is moved aside, so the next attempt starts clean.
std::optional<std::string> triedVersion(const std::filesystem::path& path) {
  auto s = readSysAuto(path);
  if (s) return s->Version;
  // A missing file is the normal case of no earlier attempt and passes without a log line. If the
  // rename fails, the file stays and the result is still "no version tried".
  if (!s.error().notExist() && fileExists(path)) {
    auto bad = path.string() + ".bad";
    if (renameFile(path, bad)) {
      logPrintf("system mode: the state file could not be read (%v); moved aside to %s", s.error(), bad);
    }
  }
  return std::nullopt;
}

// Waits on its own thread for the log of an unreported attempt to end, then hands over to
// sysAutoReport, which reads the state again for itself.
void reportWhenDone(const Config& cfg, const std::filesystem::path& cfgPath, bool systemMode, const Signal& quit) {
  SysAutoHost host = SysAutoHost::standard();
  auto s = readSysAuto(sysAutoPath(cfgPath));
  if (!s || s->Reported || !folderOK(host, s->Dir)) return;
  Deadline until = deadlineIn(kReportLimit);
  while (SteadyClock::now() < until) {
    auto text = readFile(logOf(s->Dir));
    // A log that cannot be read ends the wait at once; the report then carries the read error.
    if (!text || text->find(kInstallExit) != std::string::npos) break;
    // On quit nothing is sent and Reported stays false, so the next start takes the report up
    // again.
    if (quit.waitFor(kReportEvery)) return;
  }
  // The view is good only during the call, so the text is copied for the sending thread.
  // sysAutoReport goes on without waiting for it.
  sysAutoReport(cfg, cfgPath, systemMode, host, [cfg](std::string_view text) {
    detachedThread("sysmode report", [cfg, t = std::string(text)] { reportDiag(cfg, "sysmode", t); });
  });
}

}  // namespace

// Starts the report of an earlier attempt in both modes, but the decision loop only where the
// agent is not yet in system mode. Both threads are detached and hold quit by reference, so quit
// must outlive them; the configuration is copied.
void startSysAuto(const Config& cfg, const std::filesystem::path& configPath, bool systemMode,
                  std::function<bool()> busy, const Signal& quit) {
  detachedThread("sysmode report", [cfg, configPath, systemMode, &quit] { reportWhenDone(cfg, configPath, systemMode, quit); });
  if (systemMode) return;
  auto exe = platform::ownExecutable();
  std::string program = exe ? exe->string() : std::string();
  // in.connected compares against this moment, so a connection time left by an earlier run does
  // not count for this one.
  auto started = std::chrono::system_clock::now();
  SysAutoHost host = SysAutoHost::standard();
  sysAuto in;
  in.version = std::string(agentVersion);
  // Only an explicit false opts out: unset gives false here, true gives false, and false gives
  // true.
  in.optedOut = cfg.SystemMode.has_value() && !*cfg.SystemMode;
  in.elevated = [] { return platform::isElevated(); };
  in.taskRunsMe = [host, program] { return taskRunsProgram(host, kUserTaskName, program); };
  in.serviceExists = [] { return platform::serviceInstalled(std::string(kServiceName)); };
  in.tried = triedVersion(sysAutoPath(configPath));
  in.busy = std::move(busy);
  in.connected = [configPath, started] {
    auto at = connectedAt(configPath);
    return at && *at >= started;
  };
  detachedThread("sysmode", [cfg, configPath, in, host, program, &quit] {
    // note stores the new folder here and launch reads it, so launch depends on a note that
    // succeeded before it.
    auto folder = std::make_shared<std::string>();
    auto note = [&]() -> Result<void> {
      auto dir = sysAutoMakeDir(host);
      if (!dir) return fail(dir.error());
      *folder = *dir;
      // The record names the folder before the script is launched. That is how a later start finds
      // the log and reports the attempt.
      return writeSysAuto(sysAutoPath(configPath), sysAutoState{std::string(agentVersion), rfc3339Nano(), *dir, false});
    };
    auto launch = [&]() -> Result<void> {
      std::string programFolder = std::filesystem::path(program).parent_path().string();
      if (auto r = sysAutoLaunchScript(host, *folder, programFolder, installServiceScript(), ""); !r) return r;
      // The callback covers a script that ended without replacing this agent. It reports from
      // here, and reportDiag is called directly rather than on a further thread.
      sysAutoWatch(logOf(*folder), kWatchLimit, kWatchEvery, [&] {
        logLine("system mode: the switch's script ended and this agent is still running: no switch was made");
        sysAutoReport(cfg, configPath, false, host, [&cfg](std::string_view text) { reportDiag(cfg, "sysmode", text); });
      }, quit);
      return {};
    };
    runSysAuto(in, kSysAutoRetry, note, launch, quit);
  });
}

namespace {

using Print = std::function<void(std::string_view)>;

// Returns ok so that the caller can fold it into its total. With &= the call is made even after an
// earlier failure, so the remaining checks still print their lines.
bool check(const Print& print, bool ok, std::string_view what) {
  print(gofmt("%s %q", ok ? "PASS" : "FAIL", what));
  return ok;
}

// Waits for the script's log to end; its text (possibly without the end).
std::string waitLog(const std::string& folder, std::chrono::nanoseconds limit, bool& ended) {
  Deadline until = deadlineIn(limit);
  std::string text;
  for (;;) {
    auto t = readFile(logOf(folder));
    // A failed read keeps the text of the last good one.
    if (t) text = *t;
    ended = text.find(kInstallExit) != std::string::npos;
    // The deadline is tested after the read, so the log is looked at once even when the time is
    // already up.
    if (ended || SteadyClock::now() >= until) return text;
    std::this_thread::sleep_for(kSelfTestEvery);
  }
}

}  // namespace

// Runs in two stages and returns 0 only if the checks of both pass. The second stage starts only
// after a clean first one, and once a folder is made, every way out goes through sysAutoCleanup.
int runSysAutoSelfTest(const std::filesystem::path& programFolder) {
  Print print = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed line by line, so the output shows up during the long waits.
    std::fflush(stdout);
  };
  if (!platform::isElevated()) {
    print(gofmt("FAIL %q", "run it elevated: creating a SYSTEM task needs an administrator"));
    return 1;
  }
  SysAutoHost host = SysAutoHost::standard();
  auto account = host.account();
  auto dir = sysAutoMakeDir(host);
  if (!dir) {
    print(gofmt("FAIL %q", gofmt("the folder: %v", dir.error())));
    return 1;
  }
  print(gofmt("folder: %s", *dir));
  bool all = true;
  if (auto r = sysAutoLaunchScript(host, *dir, programFolder.string(), kHarmlessScript, ""); !r) {
    print(gofmt("FAIL %q", gofmt("launch: %v", r.error())));
    sysAutoCleanup(host, *dir);
    return 1;
  }
  bool ended = false;
  std::string text = waitLog(*dir, kSelfTestLimit, ended);
  print(text);
  std::string upper = asciiUpper(text);
  std::string folderLine;
  // The label is 8 characters long. For "folder: A=B" at position 0 the line ends at 11, so 11 - 0
  // - 8 = 3 characters are taken: "A=B". Without a line end, the rest of the text is taken.
  if (size_t at = text.find("folder: "); at != std::string::npos) folderLine = text.substr(at + 8, text.find('\n', at) - at - 8);
  // An empty list proves nothing and counts as a failure. Each rule reads identity=rights and is
  // compared by its start: "BUILTIN\Administrators=FullControl" passes,
  // "BUILTIN\Users=ReadAndExecute" does not.
  bool onlyAdmins = !folderLine.empty();
  for (auto rule : splitFields(folderLine, ';')) {
    std::string r = asciiUpper(trimSpace(rule));
    if (!r.starts_with("NT AUTHORITY\\SYSTEM") && !r.starts_with("BUILTIN\\ADMINISTRATORS")) onlyAdmins = false;
  }
  all &= check(print, ended, "the script ran within 60 s and its output was kept");
  all &= check(print, upper.find("WHOAMI: NT AUTHORITY\\SYSTEM") != std::string::npos, "it ran as the system account");
  all &= check(print, text.find("dest: " + programFolder.string()) != std::string::npos, "the agent's folder arrived intact");
  // An account that could not be found out fails this check rather than skipping it.
  all &= check(print, account && text.find("account: " + *account) != std::string::npos, "the agent's account arrived intact");
  all &= check(print, text.find("INSTALL EXIT 0") != std::string::npos, "it exited 0");
  all &= check(print, onlyAdmins, "only SYSTEM and Administrators may touch the script's folder");
  sysAutoCleanup(host, *dir);
  if (!all) return 1;
  // The real script, -Check: every step before the first change, as the system account.
  auto second = sysAutoMakeDir(host);
  if (!second) {
    print(gofmt("FAIL %q", gofmt("the second folder: %v", second.error())));
    return 1;
  }
  // The copy lies inside the script's folder, so the one clean-up removes it as well.
  std::string agentDir = (std::filesystem::path(*second) / "agent").string();
  std::error_code ec;
  std::filesystem::create_directory(agentDir, ec);
  if (ec) {
    print(gofmt("FAIL %q", gofmt("the agent's copy: %v", Error(ec.message()))));
    sysAutoCleanup(host, *second);
    return 1;
  }
  for (const char* f : {"quor-host.exe", "quor-host-console.exe"}) {
    std::filesystem::copy_file(programFolder / f, std::filesystem::path(agentDir) / f, ec);
    if (ec) {
      print(gofmt("copy %s: %v (run it from a folder with both builds, e.g. host\\ after host\\build.ps1)", f,
                  Error(ec.message())));
      sysAutoCleanup(host, *second);
      return 1;
    }
  }
  if (auto w = writeFile(std::filesystem::path(agentDir) / "quor-host.json", "{}\n", 0600); !w) {
    print(gofmt("FAIL %q", gofmt("the copy's config: %v", w.error())));
    sysAutoCleanup(host, *second);
    return 1;
  }
  print(gofmt("=== the switch's own script, -Check, in %s", agentDir));
  if (auto r = sysAutoLaunchScript(host, *second, agentDir, installServiceScript(), " -Check"); !r) {
    print(gofmt("FAIL %q", gofmt("launch: %v", r.error())));
    sysAutoCleanup(host, *second);
    return 1;
  }
  // text, ended and upper are all replaced here, so the checks below see nothing of the first
  // script's log.
  text = waitLog(*second, kSelfTestCheckLimit, ended);
  print(text);
  upper = asciiUpper(text);
  all &= check(print, ended, "the real script ran within 4 minutes and its output was kept");
  all &= check(print, upper.find("CHECK DONE AS NT AUTHORITY\\SYSTEM") != std::string::npos,
               "it ran as the system account, every step up to the first change");
  all &= check(print, text.find("verdict:") != std::string::npos, "the agent's -desktopstate answered as SYSTEM");
  all &= check(print, text.find("probe ran True, verdict given True") != std::string::npos,
               "the system account's probe ran and gave its verdict");
  all &= check(print, text.find("INSTALL EXIT 0") != std::string::npos, "it exited 0");
  sysAutoCleanup(host, *second);
  return all ? 0 : 1;
}

}  // namespace quor::service
