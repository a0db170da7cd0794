// The automatic switch to system mode: the decision, its loop, the state file, the
// attempt folder check, the values refused before anything is written, the command file
// and task arguments, the scheduled task's XML, the staging and the report.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/log.h"
#include "host/service/sysauto.h"
#include "tests/fakes/temp_dir.h"

namespace quor::service {
namespace {

using namespace std::chrono_literals;

// Gives an input for which whyNot() finds no reason to hold back. Tests change single fields from
// here, so a different answer can be put down to that change.
sysAuto passing() {
  sysAuto in;
  in.version = "1.0.49";
  in.elevated = [] { return true; };
  in.taskRunsMe = [] { return Result<bool>(true); };
  in.serviceExists = [] { return Result<bool>(false); };
  in.busy = [] { return false; };
  in.connected = [] { return true; };
  return in;
}

TEST(SysAuto, WhyNotGivesTheFirstReasonThatApplies) {
  struct Case {
    const char* name;
    std::function<void(sysAuto&)> change;
    std::string reason;
    // True for the reasons that make the loop give up, false for states that may pass by
    // themselves, such as being busy. It is also false when there is no reason at all.
    bool final;
  };
  // An empty reason means go. Two cases set two obstacles at once to pin the order of the checks:
  // the opt-out is reported ahead of missing elevation, and a missing connection ahead of a busy
  // one.
  const Case cases[] = {
      {"go", [](sysAuto&) {}, "", false},
      {"opted out before everything", [](sysAuto& s) { s.optedOut = true; s.elevated = [] { return false; }; },
       "this PC's config says no (systemMode: false)", true},
      {"not elevated", [](sysAuto& s) { s.elevated = [] { return false; }; },
       "the agent does not run as administrator here (installed without one)", true},
      {"task unreadable", [](sysAuto& s) { s.taskRunsMe = [] { return Result<bool>(fail("access denied")); }; },
       "cannot read the agent's scheduled task: access denied", true},
      {"another program's task", [](sysAuto& s) { s.taskRunsMe = [] { return Result<bool>(false); }; },
       "not the agent the installer's scheduled task runs", true},
      {"service unknown", [](sysAuto& s) { s.serviceExists = [] { return Result<bool>(fail("RPC down")); }; },
       "cannot ask Windows about the service: RPC down", true},
      {"service there", [](sysAuto& s) { s.serviceExists = [] { return Result<bool>(true); }; },
       "a system-mode service is installed already", true},
      {"same version tried", [](sysAuto& s) { s.tried = "1.0.49"; },
       "already tried with 1.0.49; the next update tries again", true},
      {"another version tried", [](sysAuto& s) { s.tried = "1.0.48"; }, "", false},
      {"not connected", [](sysAuto& s) { s.connected = [] { return false; }; s.busy = [] { return true; }; },
       "not connected to the server yet", false},
      {"busy", [](sysAuto& s) { s.busy = [] { return true; }; }, "someone is connected", false},
  };
  for (const auto& c : cases) {
    // A fresh input for each case keeps one case's change out of the next.
    sysAuto in = passing();
    c.change(in);
    auto [reason, final] = in.whyNot();
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(final, c.final) << c.name;
  }
}

TEST(SysAuto, LoopLogsEachReasonOnceNotesBeforeLaunchingAndStopsOnFinal) {
  LogCapture log;
  sysAuto in = passing();
  int asked = 0;
  // Says no to the first three calls and yes from the fourth, so the same reason comes up again
  // and again while the log may hold it only once.
  in.connected = [&asked] { return ++asked > 3; };
  std::vector<std::string> steps;
  // Not closed anywhere in this test, so each runSysAuto call has to return by itself.
  Signal stop;
  // The launch fails on purpose. The single note and launch in steps show that the loop logs the
  // failure and returns without a second try.
  runSysAuto(in, 1ms, [&] { steps.push_back("note"); return Result<void>(); },
             [&] { steps.push_back("launch"); return Result<void>(fail("schtasks /run: exit status 1 (denied)")); }, stop);
  EXPECT_EQ(steps, (std::vector<std::string>{"note", "launch"}));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "system mode: not switching yet -- not connected to the server yet",
                "system mode: switching this PC on (the agent restarts as the system account; the task comes back if it fails)",
                "system mode: the switch did not start: schtasks /run: exit status 1 (denied)"}));

  // A note that fails launches nothing; a final reason ends the loop at once.
  LogCapture log2;
  steps.clear();
  runSysAuto(passing(), 1ms, [] { return Result<void>(fail("mkdir: access denied")); },
             [&] { steps.push_back("launch"); return Result<void>(); }, stop);
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(log2.contains("system mode: not switching -- cannot note the attempt first: mkdir: access denied"));
  sysAuto opted = passing();
  opted.optedOut = true;
  // With an interval of 1h, a loop that slept before looking at final would stall the test here.
  runSysAuto(opted, 1h, [] { return Result<void>(); }, [] { return Result<void>(); }, stop);
  EXPECT_TRUE(log2.contains("system mode: not switching yet -- this PC's config says no (systemMode: false)"));
}

TEST(SysAuto, StateFileRoundTripsAndRefusesWhatDoesNotRead) {
  sysAutoState s{"1.0.49", "2026-12-15T12:00:00.123456789Z", "C:\\ProgramData\\Halvoran-sysmode-0011223344556677", false};
  // The text is compared byte for byte: key order, two-space indent, doubled backslashes and the
  // last newline. reported is left out while it is false, and dir is left out when empty, as the
  // shorter text further down shows.
  EXPECT_EQ(encodeSysAuto(s),
            "{\n  \"version\": \"1.0.49\",\n  \"at\": \"2026-12-15T12:00:00.123456789Z\",\n"
            "  \"dir\": \"C:\\\\ProgramData\\\\Halvoran-sysmode-0011223344556677\"\n}\n");
  s.Reported = true;
  auto back = decodeSysAuto(encodeSysAuto(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Dir, s.Dir);
  EXPECT_TRUE(back->Reported);
  EXPECT_EQ(encodeSysAuto(sysAutoState{"1.0.49", "t", "", false}), "{\n  \"version\": \"1.0.49\",\n  \"at\": \"t\"\n}\n");
  // Covers input that is not a complete JSON object, a missing version, a missing at, and fields
  // of the wrong type: a number as version, a string as reported.
  for (const char* bad : {"", "{", "[]", "{\"version\":1,\"at\":\"t\"}", "{\"at\":\"t\"}", "{\"version\":\"1\"}",
                          "{\"version\":\"1\",\"at\":\"t\",\"reported\":\"yes\"}"}) {
    EXPECT_FALSE(decodeSysAuto(bad)) << bad;
  }
}

TEST(SysAuto, OnlyAttemptFoldersDirectlyInProgramDataAreAccepted) {
  const char* pd = "C:\\ProgramData";
  struct Case {
    const char* dir;
    bool ok;
  };
  // The name must end in exactly 16 hexadecimal digits, so 15, 17 or a g in the last place are
  // turned down. Letter case, the direction of slashes and one trailing slash do not matter. A
  // folder in between does, and so does a bare name without the ProgramData path.
  const Case cases[] = {
      {"C:\\ProgramData\\Halvoran-sysmode-0123456789abcdef", true},
      {"c:/programdata/HALVORAN-SYSMODE-0123456789ABCDEF/", true},
      {"C:\\ProgramData\\Halvoran-sysmode-0123456789abcde", false},
      {"C:\\ProgramData\\Halvoran-sysmode-0123456789abcdeg", false},
      {"C:\\ProgramData\\Halvoran-sysmode-0123456789abcdef0", false},
      {"C:\\ProgramData\\x\\Halvoran-sysmode-0123456789abcdef", false},
      {"C:\\Windows", false},
      {"Halvoran-sysmode-0123456789abcdef", false},
  };
  // The report deletes the folder that the state file names, so this check decides what may be
  // removed as well as where the script may be written.
  for (const auto& c : cases) EXPECT_EQ(sysAutoDirOK(c.dir, pd), c.ok) << c.dir;
}

TEST(SysAuto, ValuesThatCouldLeaveTheQuotesAreRefused) {
  // Backslashes, blanks and parentheses keep their plain meaning between double quotes in a
  // command file, so an ordinary account name passes.
  EXPECT_TRUE(cmdValueOK("CORP\\Jane Doe (it)"));
  // Apart from the empty value, each entry holds a character that cmd.exe can act on: a quote ends
  // the quoting, a percent sign starts an expansion even between quotes, and a line break ends the
  // command.
  for (std::string bad : {"", "a\"b", "100%", "a^b", "Tom&Jerry", "a|b", "a<b", "a>b", "hey!", "a\rb", "a\nb"}) {
    auto r = cmdValueOK(bad);
    ASSERT_FALSE(r) << bad;
    // The message carries the value as quote() renders it, which also makes line breaks visible.
    EXPECT_EQ(r.error().text(), "cannot pass " + quote(bad) + " to the script safely");
  }
}

TEST(SysAuto, CommandFileAndTaskArguments) {
  // The extra arguments bring their own leading blank and go in as they are, ahead of the
  // redirection. The last line appends the exit code to the same log, and that is the text
  // sysAutoWatch waits for. The blank before >> matters: a digit directly in front of it would be
  // read as a stream number. It also ends up in the log, after the code.
  EXPECT_EQ(runCmdText("C:\\Windows\\System32", "C:\\PD\\h\\install-service.ps1", "C:\\quor-remote", "PC\\jane",
                       " -Check", "C:\\PD\\h\\install.log"),
            "@echo off\r\n"
            "\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile -NonInteractive "
            "-ExecutionPolicy Bypass -File \"C:\\PD\\h\\install-service.ps1\" -Dest \"C:\\quor-remote\" -Account "
            "\"PC\\jane\" -Check > \"C:\\PD\\h\\install.log\" 2>&1\r\n"
            "echo INSTALL EXIT %ERRORLEVEL% >> \"C:\\PD\\h\\install.log\"\r\n");
  // The /TR value has quotes of its own, so that a path with blanks stays one program. /F replaces
  // a task of the same name instead of stopping to ask.
  EXPECT_EQ(sysAutoCreateArgs("C:\\PD\\h\\run.cmd", "13:05"),
            (std::vector<std::string>{"/Create", "/TN", "Halvoran-SystemMode", "/RU", "SYSTEM", "/SC", "ONCE", "/ST",
                                      "13:05", "/RL", "HIGHEST", "/TR", "\"C:\\PD\\h\\run.cmd\"", "/F"}));
  EXPECT_EQ(sysAutoRunArgs(), (std::vector<std::string>{"/Run", "/TN", "Halvoran-SystemMode"}));
}

TEST(SysAuto, TaskXMLRunsProgram) {
  const std::string prog = "C:\\quor-remote\\quor-host.exe";
  // Builds a small task around two raw XML pieces, so that a case can hold one command, two or
  // none.
  auto xml = [](const std::string& settings, const std::string& command) {
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task><Settings>" + settings +
           "</Settings><Actions><Exec>" + command + "</Exec></Actions></Task>";
  };
  struct Case {
    const char* name;
    std::string xml;
    std::optional<bool> want;  // nothing: an error
  };
  std::string utf16;
  // A NUL after each character is how ASCII text looks in UTF-16 with the low byte first. The
  // check must find the program in such text without a conversion beforehand.
  for (char c : xml("", "<Command>C:\\quor-remote\\quor-host.exe</Command>")) {
    utf16 += c;
    utf16 += '\0';
  }
  // Paths are compared after dropping blanks and quotes and evening out case and slashes, with a
  // doubled slash counting as one. A disabled task gives false even for the right program. Of two
  // commands the first decides, although the second would match. A missing command, or one with
  // nothing between its quotes, is an error and not a false.
  const Case cases[] = {
      {"same program", xml("<Enabled>true</Enabled>", "<Command>C:\\quor-remote\\quor-host.exe</Command>"), true},
      {"quotes, blanks, case and slashes", xml("", "<Command>  \"c:/QUOR-REMOTE//quor-host.exe\" </Command>"), true},
      {"with NUL characters", utf16, true},
      {"disabled", xml("<Enabled>false</Enabled>", "<Command>C:\\quor-remote\\quor-host.exe</Command>"), false},
      {"another program", xml("", "<Command>C:\\other\\quor-host.exe</Command>"), false},
      {"first command counts", xml("", "<Command>C:\\a.exe</Command><Command>C:\\quor-remote\\quor-host.exe</Command>"), false},
      {"no program", xml("", "<Arguments>-x</Arguments>"), std::nullopt},
      {"empty program", xml("", "<Command> \"\" </Command>"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = taskXMLRunsProgram(c.xml, prog);
    // An empty want stands for the error case; the continue keeps the code below from reading a
    // value that r does not hold.
    if (!c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "the task has no program");
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, *c.want) << c.name;
  }
}

// Staging against a ProgramData folder of the test's own, with schtasks recorded.
struct StageRig {
  testing::TempDir dir;
  std::string account = "PC\\jane";
  // The argument list of each call in order, recorded before the exit code is handed back, so
  // failing calls are in it too.
  std::vector<std::vector<std::string>> schtasks;
  int schtasksExit = 0;
  // Builds the hooks on top of this rig. The lambdas capture this and read account and
  // schtasksExit when they are called, so a test may change either between calls, but the rig must
  // outlive each host made from it.
  SysAutoHost host() {
    SysAutoHost h;
    h.programData = [this] { return Result<std::string>(dir.path().string()); };
    h.system32 = [] { return Result<std::string>("C:\\Windows\\System32"); };
    h.account = [this] { return Result<std::string>(account); };
    h.makeDir = [](const std::string& p) -> Result<void> {
      // Creates one level only, so the parent, which is the rig's own folder, has to exist
      // already.
      std::filesystem::create_directory(p);
      return {};
    };
    h.schtasks = [this](const std::vector<std::string>& args) -> Result<platform::HiddenRun> {
      schtasks.push_back(args);
      // The same output comes back whatever the exit code is; it only shows up in a result when
      // the code is not 0.
      return platform::HiddenRun{schtasksExit, "ERROR: Access is denied.\r\n"};
    };
    // A fixed time lets the recorded /Create arguments be compared as a whole.
    h.startAt = [] { return std::string("13:05"); };
    return h;
  }
  // Binary mode keeps the CR LF pairs as written, so contents compare byte for byte. A file that
  // cannot be opened reads as an empty string.
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(SysAuto, StagingWritesTheScriptAndTheValuesThenRunsTheTask) {
  StageRig r;
  auto folder = sysAutoMakeDir(r.host());
  ASSERT_TRUE(folder) << folder.error().text();
  // The folder made here has to pass the same check that sysAutoLaunchScript applies to the folder
  // it is given.
  EXPECT_TRUE(sysAutoDirOK(*folder, r.dir.path().string())) << *folder;
  ASSERT_TRUE(sysAutoLaunchScript(r.host(), *folder, "C:\\quor-remote", installServiceScript(), ""));
  std::filesystem::path f(*folder);
  EXPECT_EQ(r.read(f / "install-service.ps1"), installServiceScript());
  // Only the owner may read and write the file, with no bits for group or others, since the task
  // runs this file as SYSTEM. The mask drops anything that is not a permission bit.
  EXPECT_EQ(std::filesystem::status(f / "run.cmd").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string cmd = r.read(f / "run.cmd");
  // With no extra arguments the account is followed directly by the redirection into the log of
  // this very folder.
  EXPECT_NE(cmd.find(" -Dest \"C:\\quor-remote\" -Account \"PC\\jane\" > \"" + (f / "install.log").string() + "\""),
            std::string::npos)
      << cmd;
  // Exactly two calls, create before run, because /Run starts by name the task that /Create has
  // set up.
  ASSERT_EQ(r.schtasks.size(), 2u);
  EXPECT_EQ(r.schtasks[0], sysAutoCreateArgs((f / "run.cmd").string(), "13:05"));
  EXPECT_EQ(r.schtasks[1], sysAutoRunArgs());
}

TEST(SysAuto, StagingRefusesBadValuesAndForeignFoldersBeforeWritingAnything) {
  StageRig r;
  auto folder = sysAutoMakeDir(r.host());
  ASSERT_TRUE(folder);
  struct Case {
    const char* name;
    std::string account, folder, programFolder, error;
  };
  // Backslashes in the first three messages are doubled by quote(), and doubled again here as C++
  // literals. The message about the folder shows the path as it is.
  const Case cases[] = {
      {"account with &", "PC\\Tom&Jerry", *folder, "C:\\q", "cannot pass \"PC\\\\Tom&Jerry\" to the script safely"},
      {"account with %", "PC\\100%", *folder, "C:\\q", "cannot pass \"PC\\\\100%\" to the script safely"},
      {"program folder with a quote", "PC\\jane", *folder, "C:\\q\"x", "cannot pass \"C:\\\\q\\\"x\" to the script safely"},
      {"a folder not made here", "PC\\jane", "C:\\Windows", "C:\\q", "not the script's folder: C:\\Windows"},
  };
  for (const auto& c : cases) {
    // Takes effect through the account hook, which reads the rig's field when it is called.
    r.account = c.account;
    auto res = sysAutoLaunchScript(r.host(), c.folder, c.programFolder, "script", "");
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().text(), c.error) << c.name;
  }
  // Still empty after all the refusals and with no call recorded, so the checks come before the
  // first write and before schtasks.
  EXPECT_TRUE(std::filesystem::is_empty(*folder));
  EXPECT_TRUE(r.schtasks.empty());
  // A task that cannot be created carries the tool's output.
  r.account = "PC\\jane";
  // Now the values are good and the tool fails. The error gives the exit code and the tool's
  // output without its line break.
  r.schtasksExit = 1;
  auto res = sysAutoLaunchScript(r.host(), *folder, "C:\\q", "script", "");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "schtasks /create: exit status 1 (ERROR: Access is denied.)");
}

TEST(SysAuto, ReportSendsTheLogOnceCleansUpAndLeavesForeignFoldersAlone) {
  StageRig r;
  auto cfg = r.dir.path() / "quor-host.json";
  auto folder = sysAutoMakeDir(r.host());
  ASSERT_TRUE(folder);
  // The temporary stream is closed at the end of this statement, so the log is on disk before the
  // report reads it. The long run of x comes first because any shortening has to keep the end,
  // where the exit line is.
  std::ofstream(std::filesystem::path(*folder) / "install.log") << std::string(7000, 'x') << "\r\nINSTALL EXIT 0 \r\n";
  ASSERT_TRUE(writeSysAuto(sysAutoPath(cfg), sysAutoState{"1.0.49", "2026-12-15T12:00:00Z", *folder, false}));
  std::vector<std::string> sent;
  auto send = [&sent](std::string_view t) { sent.emplace_back(t); };
  LogCapture log;
  sysAutoReport(Config{}, cfg, true, r.host(), send);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with(
      "system mode: launched by 1.0.49 at 2026-12-15T12:00:00Z; running as system account now: yes\n"));
  EXPECT_TRUE(sent[0].ends_with("INSTALL EXIT 0 \r\n"));
  // Leaves 100 characters for the heading, which takes 92 here with its line break; the rest is
  // the tail of the log.
  EXPECT_LE(sent[0].size(), 100 + kSysAutoLogTail);
  EXPECT_FALSE(std::filesystem::exists(*folder));
  EXPECT_TRUE(log.contains("system mode: the switch launched by 1.0.49 -- reporting how it went"));
  // Reported is saved in the state file, and the next call reads it from there. That is what keeps
  // the second report from being sent, also after a restart of the agent.
  auto after = readSysAuto(sysAutoPath(cfg));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Reported);
  sysAutoReport(Config{}, cfg, true, r.host(), send);
  EXPECT_EQ(sent.size(), 1u) << "reported once";

  // A new state with Reported false makes a report due again, this time with a folder that fails
  // the check. The message then carries a note in place of the log.
  ASSERT_TRUE(writeSysAuto(sysAutoPath(cfg), sysAutoState{"1.0.50", "t2", "C:\\Windows", false}));
  sysAutoReport(Config{}, cfg, false, r.host(), send);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1],
            "system mode: launched by 1.0.50 at t2; running as system account now: no\n"
            "(the state file names a folder this agent did not make; left alone)\n");
  // Neither the repeated report nor the one with the foreign folder adds a second /Delete.
  EXPECT_EQ(std::count_if(r.schtasks.begin(), r.schtasks.end(), [](const auto& a) { return a[0] == "/Delete"; }), 1);
}

TEST(SysAuto, WatchSeesTheScriptEnd) {
  testing::TempDir dir;
  auto log = dir.path() / "install.log";
  Signal stop;
  bool done = false;
  // A missing log is not an error: the watch keeps looking every 5ms and gives false when the 30ms
  // are over.
  EXPECT_FALSE(sysAutoWatch(log, 30ms, 5ms, [&] { done = true; }, stop)) << "no log: the limit ends it";
  // The code 2 stands for a script that failed. The watch still returns true and calls back, since
  // it looks for the end of the script and not for success.
  std::ofstream(log) << "working\r\nINSTALL EXIT 2 \r\n";
  EXPECT_TRUE(sysAutoWatch(log, 1s, 5ms, [&] { done = true; }, stop));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace quor::service

namespace quor::service {
namespace {

// The folder lock of the install script, read from its text: which account gets which
// rights, and whether everything inside inherits them. Users must never inherit a right
// onto the configuration, the identity or the state files (they hold the device's token
// and private key); they get the program files alone.
TEST(SysAuto, ScriptKeepsUsersOffTheAgentsFiles) {
  const std::string script(installServiceScript());
  struct Grant {
    std::string sid, rights;
    bool inherit;
    bool operator==(const Grant&) const = default;
  };
  std::vector<Grant> folder;
  std::vector<std::string> usersLines;
  size_t lock = script.find("# Lock the folder down");
  // Stops here if the marker is gone, as substr would throw on npos. Both marker comments must
  // stay in the script, in this order, for the right stretch to be read.
  ASSERT_NE(lock, std::string::npos);
  std::istringstream in(script.substr(lock, script.find("# The system account's verdict.") - lock));
  for (std::string line; std::getline(in, line);) {
    // Collected ahead of the filter below, because two of the three expected lines are not rules
    // of the folder itself.
    if (line.find("$SidUsers") != std::string::npos) usersLines.push_back(line);
    auto at = line.find("$acl.AddAccessRule((Rule ");
    if (at == std::string::npos) continue;
    // 25 is the length of the text searched for, so the words start at the account. They are split
    // at blanks only: rights keeps its quotes, and without -Inherit after it also the closing
    // brackets, as in the last expected entry.
    std::istringstream words(line.substr(at + 25));
    Grant g;
    words >> g.sid >> g.rights;
    g.inherit = line.find("-Inherit") != std::string::npos;
    folder.push_back(g);
  }
  const std::vector<Grant> want = {{"$SidSystem", "\"FullControl\"", true},
                                   {"$SidAdmins", "\"FullControl\"", true},
                                   {"$AccountSid", "\"ReadAndExecute\"", true},
                                   {"$SidUsers", "\"ReadAndExecute\"))", false}};
  EXPECT_EQ(folder.size(), want.size());
  // A wrong count does not end the test, so the loop stops at the shorter list. Entries are
  // compared by position, which makes the order of the rules in the script count too.
  for (size_t i = 0; i < std::min(folder.size(), want.size()); ++i) {
    EXPECT_EQ(folder[i].sid, want[i].sid) << i;
    EXPECT_EQ(folder[i].rights, want[i].rights) << i;
    EXPECT_EQ(folder[i].inherit, want[i].inherit) << folder[i].sid;
  }
  // Users appear in the folder's own rule, the program files' rule, and the check that
  // stops the script if they would inherit anything.
  ASSERT_EQ(usersLines.size(), 3u);
  // This form of the .NET rule takes an account, the rights and Allow, with no inheritance flags,
  // so the grant covers just the object it is set on.
  EXPECT_NE(usersLines[1].find("FileSystemAccessRule($SidUsers, \"ReadAndExecute\", \"Allow\")"), std::string::npos);
  // Searched for in the whole script: the filter that picks the .exe and .dll files.
  EXPECT_NE(script.find("Where-Object { $_.Extension -in @(\".exe\", \".dll\") }"), std::string::npos);
  EXPECT_NE(usersLines[2].find("$r.InheritanceFlags -ne \"None\") { throw"), std::string::npos);
}

}  // namespace
}  // namespace quor::service
