/*
 * Decides whether this agent may switch the PC to system mode, and carries the switch out through
 * a one-shot scheduled task. runSysAuto polls whyNot, has the attempt noted, and only then
 * launches. sysAutoLaunchScript writes the install script and a command file into a folder of the
 * kind sysAutoMakeDir creates, then creates and runs the task. The command file ends its log with
 * a marker line, which sysAutoWatch polls for. System calls go through SysAutoHost, so the checks
 * and text builders work on plain values.
 */
#include "host/service/sysauto.h"

#include <cctype>
#include <ctime>
#include <random>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "host/config/version.h"
#include "host/service/service.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "platform/system.h"

namespace quor::service {
namespace {

// The characters that could leave the command file's double quotes.
constexpr std::string_view kForbidden = "\"%^&|<>!\r\n";
// Two digits for each of the eight random bytes in sysAutoMakeDir; change both together, or
// sysAutoDirOK refuses new folders.
constexpr size_t kDirDigits = 16;
constexpr mode_t kStateMode = 0644;
constexpr mode_t kPrivateMode = 0600;
constexpr std::string_view kScriptName = "install-service.ps1";
constexpr std::string_view kCmdName = "run.cmd";
constexpr std::string_view kLogName = "install.log";

// A Windows path with either slash as back slashes, repeated ones collapsed, no trailing one.
std::string cleanWinPath(std::string_view p) {
  std::string out;
  for (char c : p) {
    // For example, C:/Data//x/ comes out as C:\Data\x, so two spellings of one path compare equal.
    char d = c == '/' ? '\\' : c;
    if (d == '\\' && !out.empty() && out.back() == '\\') continue;
    out += d;
  }
  while (out.size() > 1 && out.back() == '\\') out.pop_back();
  return out;
}

// Nothing is escaped here, so a value holding a double quote would end the quoting early;
// sysAutoLaunchScript runs cmdValueOK on its folders and account first.
std::string dq(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

std::string rfc3339Nano() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The remainder is the part below a whole second, padded to nine digits: 5000000 ns prints as
  // .005000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  return gofmt("%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
               tm.tm_min, tm.tm_sec, ns);
}

std::filesystem::path sysAutoPath(const std::filesystem::path& configPath) {
  return configPath.parent_path() / kSysAutoStateName;
}

std::string encodeSysAuto(const sysAutoState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();  // the fields in their own order
  j["version"] = s.Version;
  j["at"] = s.At;
  // An empty folder and an unset flag are left out, and decodeSysAuto reads their absence as those
  // same defaults.
  if (!s.Dir.empty()) j["dir"] = s.Dir;
  if (s.Reported) j["reported"] = true;
  return j.dump(2) + "\n";
}

Result<sysAutoState> decodeSysAuto(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value instead of a throw.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  sysAutoState s;
  // A missing key passes and leaves the field empty; only a present key of another type fails. The
  // version and time are tested for emptiness afterwards.
  auto str = [&j](const char* key, std::string& out) -> bool {
    if (!j.contains(key)) return true;
    if (!j[key].is_string()) return false;
    out = j[key].get<std::string>();
    return true;
  };
  if (!str("version", s.Version) || !str("at", s.At) || !str("dir", s.Dir)) return fail("a field has the wrong type");
  if (j.contains("reported")) {
    if (!j["reported"].is_boolean()) return fail("a field has the wrong type");
    s.Reported = j["reported"].get<bool>();
  }
  if (s.Version.empty() || s.At.empty()) return fail("no version or time");
  return s;
}

Result<sysAutoState> readSysAuto(const std::filesystem::path& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto s = decodeSysAuto(*text);
  if (!s) return fail(gofmt("%s: %v", path, s.error()));
  return s;
}

Result<void> writeSysAuto(const std::filesystem::path& path, const sysAutoState& s) {
  return writeFileReplace(path, encodeSysAuto(s), kStateMode);
}

// The bool is true when waiting is not expected to help, which ends runSysAuto's loop. Those
// reasons come first, so an agent that may not switch gives up at once instead of polling for a
// connection. A query that fails is final too: the switch needs a definite answer.
std::pair<std::string, bool> sysAuto::whyNot() const {
  if (optedOut) return {"this PC's config says no (systemMode: false)", true};
  if (!elevated()) return {"the agent does not run as administrator here (installed without one)", true};
  auto mine = taskRunsMe();
  if (!mine) return {"cannot read the agent's scheduled task: " + mine.error().text(), true};
  if (!*mine) return {"not the agent the installer's scheduled task runs", true};
  auto svc = serviceExists();
  if (!svc) return {"cannot ask Windows about the service: " + svc.error().text(), true};
  if (*svc) return {"a system-mode service is installed already", true};
  // Only the same version blocks: with 1.4 noted, an agent of 1.5 goes on to the next checks.
  if (tried && *tried == version) return {"already tried with " + version + "; the next update tries again", true};
  if (!connected()) return {"not connected to the server yet", false};
  if (busy()) return {"someone is connected", false};
  return {"", false};
}

void runSysAuto(const sysAuto& in, std::chrono::nanoseconds retry, const std::function<Result<void>()>& note,
                const std::function<Result<void>()>& launch, const Signal& stop) {
  std::string logged;
  for (;;) {
    auto [reason, final] = in.whyNot();
    if (reason.empty()) break;
    // A reason is logged when it differs from the last one, so a long wait for the same reason
    // takes one line, not one per retry.
    if (reason != logged) logPrintf("system mode: not switching yet -- %s", reason);
    logged = reason;
    if (final || stop.waitFor(retry)) return;
  }
  // The note is what makes whyNot refuse this version later. Launching without it could repeat a
  // failing switch each time the agent starts, so a failed note ends the attempt.
  if (auto r = note(); !r) {
    logPrintf("system mode: not switching -- cannot note the attempt first: %v", r.error());
    return;
  }
  logLine("system mode: switching this PC on (the agent restarts as the system account; the task comes back if it fails)");
  if (auto r = launch(); !r) logPrintf("system mode: the switch did not start: %v", r.error());
}

bool sysAutoDirOK(std::string_view folder, std::string_view programData) {
  std::string dir = cleanWinPath(folder);
  std::string base = cleanWinPath(programData);
  // Splitting at the last separator means the parent must be ProgramData itself; a folder one
  // level deeper has another parent and is refused.
  size_t cut = dir.rfind('\\');
  if (cut == std::string::npos || base.empty()) return false;
  if (asciiLower(dir.substr(0, cut)) != asciiLower(base)) return false;
  // Lower case is needed here because sysAutoMakeDir writes the prefix with a capital letter.
  std::string name = asciiLower(dir.substr(cut + 1));
  // The exact length is settled first, so the loop below checks precisely 16 characters.
  if (!name.starts_with(kSysAutoDirPrefix) || name.size() != kSysAutoDirPrefix.size() + kDirDigits) return false;
  for (size_t i = kSysAutoDirPrefix.size(); i < name.size(); ++i) {
    // isxdigit is undefined for negative values, which a plain char outside ASCII may have.
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

Result<void> cmdValueOK(std::string_view value) {
  // Such values are refused rather than escaped: a command file expands percent signs even between
  // double quotes, and a line break ends the command.
  if (value.empty() || value.find_first_of(kForbidden) != std::string_view::npos) {
    return failf("cannot pass %q to the script safely", value);
  }
  return {};
}

std::string runCmdText(std::string_view system32, std::string_view script, std::string_view programFolder,
                       std::string_view account, std::string_view extra, std::string_view log) {
  std::string powershell = cleanWinPath(system32) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  std::string out = "@echo off\r\n";
  // extra goes in unquoted and must bring its own leading space. The first redirection starts the
  // log afresh, and 2>&1 after it sends errors to the same file.
  out += dq(powershell) + " -NoProfile -NonInteractive -ExecutionPolicy Bypass -File " + dq(script) +
         " -Dest " + dq(programFolder) + " -Account " + dq(account) + std::string(extra) + " > " +
         dq(log) + " 2>&1\r\n";
  // This separate line is expanded after PowerShell has ended, so it holds that exit code. The
  // blank before >> matters: a digit directly in front would be read as a handle number. The words
  // must match kInstallExit.
  out += "echo INSTALL EXIT %ERRORLEVEL% >> " + dq(log) + "\r\n";
  return out;
}

std::vector<std::string> sysAutoCreateArgs(std::string_view cmdPath, std::string_view startAt) {
  // The path carries its own quotes so that blanks in it do not split the task's command. /F
  // replaces a task of the same name without asking.
  return {"/Create", "/TN", std::string(kSysAutoTask), "/RU", "SYSTEM", "/SC", "ONCE", "/ST", std::string(startAt),
          "/RL", "HIGHEST", "/TR", dq(cmdPath), "/F"};
}

std::vector<std::string> sysAutoRunArgs() { return {"/Run", "/TN", std::string(kSysAutoTask)}; }

Result<bool> taskXMLRunsProgram(std::string xml, std::string_view program) {
  // Dropping the zero bytes turns two-byte text in the ASCII range into single bytes, so the tag
  // searches below can match.
  std::erase(xml, '\0');
  // A task whose settings say Enabled false does not run anything.
  size_t settings = xml.find("<Settings>");
  // The search stays inside Settings because a task's triggers can carry an Enabled element of
  // their own.
  if (settings != std::string::npos) {
    size_t end = xml.find("</Settings>", settings);
    std::string block = xml.substr(settings, end == std::string::npos ? std::string::npos : end - settings);
    size_t en = block.find("<Enabled>");
    // Nine is the length of the opening tag. The text up to the next tag is trimmed and lowered,
    // so " False " counts as disabled; a missing element counts as enabled.
    if (en != std::string::npos && asciiLower(trimSpace(block.substr(en + 9, block.find('<', en + 9) - en - 9))) == "false") {
      return false;
    }
  }
  size_t start = xml.find("<Command>");
  if (start == std::string::npos) return fail("the task has no program");
  start += 9;
  size_t end = xml.find("</Command>", start);
  if (end == std::string::npos) return fail("the task has no program");
  std::string cmd(trimSpace(xml.substr(start, end - start)));
  while (!cmd.empty() && cmd.front() == '"') cmd.erase(0, 1);
  while (!cmd.empty() && cmd.back() == '"') cmd.pop_back();
  cmd = std::string(trimSpace(cmd));
  if (cmd.empty()) return fail("the task has no program");
  return asciiLower(cleanWinPath(cmd)) == asciiLower(cleanWinPath(program));
}

// --- staging ---

SysAutoHost SysAutoHost::standard() {
  SysAutoHost h;
  h.programData = [] { return platform::programDataDir(); };
  h.system32 = [] { return platform::system32Dir(); };
  h.account = [] { return platform::processAccount(); };
  h.makeDir = [](const std::string& p) { return platform::makeProtectedDir(p, std::string(kSysAutoSDDL)); };
  h.schtasks = [](const std::vector<std::string>& args) -> Result<platform::HiddenRun> {
    auto sys = platform::system32Dir();
    if (!sys) return fail(sys.error());
    // The full path keeps the search path from deciding which schtasks.exe runs.
    return platform::runHidden(*sys + "\\schtasks.exe", args);
  };
  h.startAt = [] {
    // A task of type ONCE needs a start time, so one is supplied: at 14:58 this gives 15:03.
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::minutes(5));
    std::tm tm = localTime(t);
    return gofmt("%02d:%02d", tm.tm_hour, tm.tm_min);
  };
  return h;
}

Result<std::string> sysAutoMakeDir(const SysAutoHost& host) {
  auto base = host.programData();
  if (!base) return fail(base.error());
  std::random_device rd;
  std::string hex;
  // The mask keeps one byte and the padding keeps its leading zero, so the name always gets 16
  // digits.
  for (int i = 0; i < 8; ++i) hex += gofmt("%02x", rd() & 0xff);
  std::string dir = (std::filesystem::path(*base) / ("Halvoran-sysmode-" + hex)).string();
  if (auto r = host.makeDir(dir); !r) return fail(r.error());
  return dir;
}

Result<void> sysAutoLaunchScript(const SysAutoHost& host, const std::string& folder, const std::string& programFolder,
                                 std::string_view script, std::string_view extra) {
  auto base = host.programData();
  // The folder, account and values are all checked before the first write, so a refusal leaves the
  // folder untouched.
  if (!base || !sysAutoDirOK(folder, *base)) return failf("not the script's folder: %s", folder);
  auto account = host.account();
  if (!account) return fail(account.error().rewrap(gofmt("whose agent this is: %v", account.error())));
  for (std::string_view v : {std::string_view(folder), std::string_view(programFolder), std::string_view(*account)}) {
    if (auto ok = cmdValueOK(v); !ok) return fail(ok.error());
  }
  auto sys = host.system32();
  if (!sys) return fail(sys.error());
  std::filesystem::path dir(folder);
  std::string scriptPath = (dir / kScriptName).string();
  std::string cmdPath = (dir / kCmdName).string();
  std::string logPath = (dir / kLogName).string();
  // Both files must be in place before the task is run, because the command file starts the script
  // by its path.
  if (auto r = writeFile(scriptPath, script, kPrivateMode); !r) return fail(r.error());
  std::string cmd = runCmdText(*sys, scriptPath, programFolder, *account, extra, logPath);
  if (auto r = writeFile(cmdPath, cmd, kPrivateMode); !r) return fail(r.error());
  auto run = [&host](const std::vector<std::string>& args, std::string_view what) -> Result<void> {
    auto r = host.schtasks(args);
    if (!r) return failf("%s: %v (%s)", what, r.error(), "");
    // schtasks.exe may start and still refuse, so its exit code is checked as well and its output
    // goes into the error.
    if (r->exitCode != 0) {
      return failf("%s: %v (%s)", what, Error(gofmt("exit status %d", r->exitCode)), trimSpace(r->output));
    }
    return {};
  };
  if (auto r = run(sysAutoCreateArgs(cmdPath, host.startAt()), "schtasks /create"); !r) return r;
  return run(sysAutoRunArgs(), "schtasks /run");
}

bool sysAutoWatch(const std::filesystem::path& log, std::chrono::nanoseconds limit, std::chrono::nanoseconds every,
                  const std::function<void()>& whenDone, const Signal& stop) {
  Deadline until = deadlineIn(limit);
  for (;;) {
    // A log that cannot be read counts as not finished yet, since the task may not have created
    // it.
    auto text = readFile(log);
    // The marker is written whatever the script's exit code, so true means that the script ended,
    // not that it succeeded.
    if (text && text->find(kInstallExit) != std::string::npos) {
      whenDone();
      return true;
    }
    // The limit is tested after the read, so even a zero limit looks at the log once.
    if (SteadyClock::now() >= until || stop.waitFor(every)) return false;
  }
}

std::string sysAutoReportText(const sysAutoState& s, bool systemAgent, bool folderOK,
                              const std::optional<std::string>& logTail, const std::string& logError) {
  std::string text = "system mode: launched by " + s.Version + " at " + s.At +
                     "; running as system account now: " + (systemAgent ? "yes" : "no") + "\n";
  // This comes before the log is considered, so a tail passed along with a refused folder is not
  // reported.
  if (!folderOK) return text + "(the state file names a folder this agent did not make; left alone)\n";
  if (logTail) return text + *logTail;
  return text + "(no log: " + logError + ")\n";
}

}  // namespace quor::service
