/*
 * Runs two one-shot diagnostics and builds the text lines they share with the service's start. The
 * launch probe walks a fixed table of start variants, starts a child for each in the console
 * session, waits for it, reads the report it wrote and prints one row; the first suitable row that
 * worked decides the verdict and the exit status. The job probe reads the limit flags of the
 * current job, asks for breakaway to be allowed and reads the flags back to see whether anything
 * changed. Failures of the platform calls become printed text or an exit status, not exceptions.
 */
#include "host/service/probes.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/gofmt.h"
#include "common/strings.h"
#include "common/sync.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace quor::service {
namespace {

using platform::LaunchWay;

// How long a started row's child gets to write its report and end.
constexpr std::chrono::seconds kChildLimit{10};
constexpr int kNameWidth = 62;

// The index is the bit number, so the order must follow the flag bits: entry 0 names 0x1 and entry
// 13 names 0x2000. Inserting or reordering a name would mislabel every later bit.
constexpr std::array<std::string_view, 15> kJobLimitNames = {
    "WORKINGSET",       "PROCESS_TIME",     "JOB_TIME",   "ACTIVE_PROCESS",
    "AFFINITY",         "PRIORITY_CLASS",   "PRESERVE_JOB_TIME", "SCHEDULING_CLASS",
    "PROCESS_MEMORY",   "JOB_MEMORY",       "DIE_ON_UNHANDLED_EXCEPTION", "BREAKAWAY_OK",
    "SILENT_BREAKAWAY_OK", "KILL_ON_JOB_CLOSE", "SUBSET_AFFINITY"};

const std::vector<std::string> kReportedPrivileges = {"SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege",
                                                      "SeTcbPrivilege", "SeImpersonatePrivilege",
                                                      "SeCreateTokenPrivilege"};

// The common starting point for the table: another session, the interactive desktop and a unicode
// environment. Rows then state only what differs from it.
LaunchWay row(std::string name) {
  LaunchWay w;
  w.name = std::move(name);
  w.setSession = true;
  w.desktop = "winsta0\\default";
  w.unicodeEnv = true;
  return w;
}

// The change runs after the defaults are set, so a row can also take one away, such as clearing
// the desktop.
template <class F>
LaunchWay row(std::string name, F change) {
  LaunchWay w = row(std::move(name));
  change(w);
  return w;
}

std::string errorNumber(const Error& e) { return e.sysErrno() ? gofmt(" [error %d]", e.sysErrno()) : ""; }

// Waits for the child to end, at most the limit (then it is ended); its exit code, -1 for
// one ended at the limit (whatever code ending it left).
int64_t waitChild(const std::shared_ptr<platform::Child>& child) {
  // Both objects are shared with the detached thread because this function can return while that
  // thread is still waiting for the child.
  auto done = std::make_shared<Signal>();
  auto code = std::make_shared<std::atomic<int64_t>>(-1);
  detachedThread("probe child", [child, done, code] {
    platform::ChildExit e = child->wait();
    *code = e.exited ? e.code : -1;
    // Closed only after the code is stored, so a waiter woken by the signal reads the final value.
    done->close();
  });
  // The second wait gives the ended child time to go before the next row starts. A stuck child can
  // therefore hold the probe for twice the limit, 20 seconds.
  if (!done->waitFor(kChildLimit)) {
    child->kill();
    done->waitFor(kChildLimit);
    return -1;
  }
  return code->load();
}

// Folds a report into one table row. A CR LF pair counts as one break, so "a\r\nb\nc" becomes "a |
// b | c"; a CR on its own is kept.
std::string oneLine(std::string text) {
  std::string t(trimSpace(text));
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') {
      out += " | ";
      ++i;
    } else if (t[i] == '\n') {
      out += " | ";
    } else {
      out += t[i];
    }
  }
  return out;
}

// A failed lookup is shown as session 0 followed by the error in brackets, so a bare 0 is a real
// answer.
std::string sessionText(const Result<uint32_t>& s) {
  return s ? gofmt("%d", *s) : gofmt("%d (%v)", 0, s.error());
}

}  // namespace

// The table is static, so runLaunchProbe can keep a pointer to its winning row. Order matters
// twice: it numbers the report files and it decides which working row wins.
const std::vector<LaunchWay>& probeWays() {
  static const std::vector<LaunchWay> ways = {
      row("our token, this session, interactive desktop", [](LaunchWay& w) { w.setSession = false; }),
      row("the same, with no report asked for at all", [](LaunchWay& w) { w.setSession = false; w.noReport = true; }),
      row("our token, console session, interactive desktop (what the service does)"),
      row("... with TOKEN_ALL_ACCESS and SecurityIdentification", [](LaunchWay& w) { w.allAccess = w.identify = true; }),
      row("... with the privileges switched on first", [](LaunchWay& w) { w.privileges = true; }),
      row("... without the unicode-environment flag", [](LaunchWay& w) { w.unicodeEnv = false; }),
      row("... naming no desktop at all", [](LaunchWay& w) { w.desktop.clear(); w.unicodeEnv = false; }),
      row("the console user's own token, interactive desktop", [](LaunchWay& w) { w.setSession = false; w.userToken = true; }),
      row("no desktop named, and the child attaches itself",
          [](LaunchWay& w) { w.desktop.clear(); w.attach = true; w.args = "-attachstate"; }),
      row("breaking away from this job first, interactive desktop", [](LaunchWay& w) { w.breakaway = true; }),
      row("breaking away, with full access and the privileges on",
          [](LaunchWay& w) { w.breakaway = w.allAccess = w.identify = w.privileges = true; }),
      row("breaking away, no desktop named, child attaches itself",
          [](LaunchWay& w) { w.desktop.clear(); w.attach = w.breakaway = true; w.args = "-attachstate"; }),
      row("breaking away, the console user's own token",
          [](LaunchWay& w) { w.setSession = false; w.breakaway = w.userToken = true; }),
  };
  return ways;
}

// Bits beyond the table add no name, which is why jobState prints the raw hex value next to this
// text.
std::string jobLimitNames(uint32_t flags) {
  std::string out;
  for (size_t bit = 0; bit < kJobLimitNames.size(); ++bit) {
    if (!(flags & (uint32_t{1} << bit))) continue;
    if (!out.empty()) out += "|";
    out += kJobLimitNames[bit];
  }
  return out.empty() ? "none" : out;
}

// The explicit flag is tested first, so a job with both flags set reads as "allowed".
std::string_view breakawayWord(uint32_t flags) {
  if (flags & platform::kJobBreakawayOK) return "allowed";
  if (flags & platform::kJobSilentBreakawayOK) return "silent";
  return "NOT allowed";
}

std::string jobState() {
  auto in = platform::processInJob();
  if (!in) return "in a job: cannot tell (" + in.error().text() + ")";
  if (!*in) return "in a job: no";
  auto flags = platform::jobLimitFlags();
  if (!flags) return "in a job: YES (its limits could not be read: " + flags.error().text() + ")";
  return gofmt("in a job: YES, breaking away %s (limit flags 0x%x = %s)", breakawayWord(*flags), *flags,
               jobLimitNames(*flags));
}

std::string privilegesLine(const Result<platform::TokenPrivileges>& p) {
  if (!p) return "privileges: cannot read (" + p.error().text() + ")";
  if (!p->any) return "privileges: none reported";
  std::vector<std::string> parts;
  // Held is tested before enabled: a privilege the token lacks is MISSING, whatever its enabled
  // field says.
  for (const auto& f : p->facts) {
    std::string name = f.name.empty() ? "(unknown)" : f.name;
    parts.push_back(name + (!f.held ? " MISSING" : f.enabled ? " ON" : " off"));
  }
  std::sort(parts.begin(), parts.end());
  std::string out = "privileges: ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::string privilegesLine() { return privilegesLine(platform::tokenPrivileges(kReportedPrivileges)); }

// The -1 that waitChild gives for a child ended at the limit fails the first test. A report of
// nothing but white space counts as none.
bool probeRowWorked(const platform::LaunchWay& way, int64_t exitCode, const std::string& report) {
  if (exitCode != 0 && exitCode != 1) return false;
  return way.noReport || !trimSpace(report).empty();
}

int runLaunchProbe(const ProbePrint& print) {
  auto exe = platform::ownExecutable();
  if (!exe) {
    print(gofmt("cannot find my own program: %v", exe.error()));
    return 1;
  }
  auto folder = exe->parent_path() / "launchprobe";
  std::error_code ec;
  // The error_code overloads keep a failure from throwing here. A child that then cannot write its
  // file shows up as a row that wrote nothing.
  std::filesystem::create_directories(folder, ec);
  std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
  auto mine = platform::processSession();
  auto console = platform::consoleSession();
  print(gofmt("running as %s | my session: %s | console session: %s | %s", platform::whoAmI(), sessionText(mine),
              sessionText(console), jobState()));
  print(privilegesLine());
  // Checked after the context lines are printed, so they appear even when the probe ends here. The
  // loop below relies on this check when it dereferences the console session.
  if (!console) {
    print("nothing owns the screen; there is nothing to probe");
    return 1;
  }
  if (!platform::sessionLaunchApplies()) {
    print("starting a process in another session does not apply on this system: the service starts the agent as "
          "its own child, on the display it is given");
    print("VERDICT: system mode can start here");
    return 0;
  }
  const auto& ways = probeWays();
  int worked = 0;
  const LaunchWay* winner = nullptr;
  for (size_t i = 0; i < ways.size(); ++i) {
    const LaunchWay& w = ways[i];
    auto report = folder / gofmt("try-%d.txt", i + 1);
    std::vector<std::string> args = {w.args.empty() ? std::string("-desktopstate") : w.args};
    if (!w.noReport) {
      // A report left by an earlier run would otherwise be taken for this child's.
      std::filesystem::remove(report, ec);
      args.push_back("-stateout");
      args.push_back(report.string());
    }
    auto child = platform::tryLaunch(w, exe->string(), args, *console);
    if (!child) {
      print(gofmt("  %-62s REFUSED  %v%s", w.name, child.error(), errorNumber(child.error())));
      continue;
    }
    std::shared_ptr<platform::Child> c = std::move(*child);
    // Asked before the wait, while the child is most likely still running.
    auto inJob = platform::pidInJob(c->pid());
    std::string job = !inJob ? "job: ?" : *inJob ? "child joined a job" : "child is in no job";
    int64_t code = waitChild(c);
    std::string text = "(no file asked for)";
    std::string written;
    if (!w.noReport) {
      auto got = readFile(report);
      if (got) written = std::string(trimSpace(*got));
      // Non-empty written text implies the read succeeded, so dereferencing the result is valid in
      // that branch.
      text = !written.empty() ? oneLine(*got) : "(wrote nothing)";
    }
    print(gofmt("  %-62s STARTED  pid %d, exit %d, %s: %s", w.name, c->pid(), code, job, text));
    if (!probeRowWorked(w, code, written)) continue;
    ++worked;
    // A winner must cross into the console session with our own token and have a desktop, named or
    // attached by the child. Other rows only add to the count: if just the first row works, the
    // output says 1 of 13 and there is still no winner.
    if (!winner && w.setSession && !w.userToken && (!w.desktop.empty() || w.attach)) winner = &w;
  }
  print(gofmt("%d of %d ways worked", worked, ways.size()));
  if (winner) {
    print("VERDICT: system mode can start here");
    print("WINNER: " + winner->name);
    return 0;
  }
  auto flags = platform::jobLimitFlags();
  auto in = platform::processInJob();
  // Inconclusive needs a confirmed job whose flags are unreadable or hold neither breakaway bit.
  // If membership itself cannot be read, the verdict falls through to the plain failure below.
  if (in && *in && (!flags || !(*flags & (platform::kJobBreakawayOK | platform::kJobSilentBreakawayOK)))) {
    print("VERDICT: inconclusive -- this context is inside a job object that forbids breaking away, so no process "
          "here could reach another session. A service may not be in such a job; let it try.");
    return 2;
  }
  print("VERDICT: system mode cannot start here -- no way of starting the agent in the session with the screen was "
        "allowed");
  return 1;
}

// Unlike the launch probe this one changes state: it asks for the limits of the job it runs in to
// be altered.
int runJobProbe(const ProbePrint& print) {
  auto in = platform::processInJob();
  if (!in) {
    print(gofmt("IsProcessInJob: %v", in.error()));
    return 1;
  }
  if (!*in) {
    print("not in a job at all: nothing stands in the way of another session");
    return 0;
  }
  auto flags = platform::jobLimitFlags();
  if (!flags) {
    print(gofmt("in a job, and its limits cannot be read: %v", flags.error()));
    return 1;
  }
  print(gofmt("in a job: limit flags 0x%x (breakaway %s)", *flags, breakawayWord(*flags)));
  if (auto r = platform::allowJobBreakaway(); !r) {
    print(gofmt("asking for breakaway to be allowed: %v%s", r.error(), errorNumber(r.error())));
    print("VERDICT: the job is not ours to change from inside it");
    return 1;
  }
  // A successful call is not taken as proof. The flags are read again, and only the explicit
  // breakaway bit counts as success, not the silent one.
  auto after = platform::jobLimitFlags();
  if (!after) {
    print(gofmt("set it, but cannot read it back: %v", after.error()));
    return 1;
  }
  print(gofmt("after asking: limit flags 0x%x (breakaway %s)", *after, breakawayWord(*after)));
  if (*after & platform::kJobBreakawayOK) {
    print("VERDICT: breaking away can be allowed from inside -- a service can let the agent out");
    return 0;
  }
  print("VERDICT: the call succeeded and changed nothing");
  return 1;
}

}  // namespace quor::service
