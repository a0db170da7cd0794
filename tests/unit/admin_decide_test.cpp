// Admin decisions: the catalogue's checks, the decision server's answers and audit
// records, running plans (deadline, cap, full paths), the audit trail and the bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/gofmt.h"
#include "host/admin/adminserve.h"
#include "host/admin/bundle.h"
#include "host/admin/catalogue.h"
#include "host/admin/plan_windows.h"
#include "tests/fakes/admin_sign.h"
#include "tests/fakes/temp_dir.h"
#include "tests/fakes/zip_read.h"

namespace quor::admin {
namespace {

using Args = std::map<std::string, std::string>;

// One request to the catalogue: what is asked, whether free-form commands are switched on, and the
// exact refusal text.
struct AllowCase {
  const char* action;
  Args args;
  bool freeForm;
  const char* want;  // "" = allowed
};

// Accepted and refused neighbours stand side by side, such as ports 65535 and 65536. Spaces around
// an action's name are ignored but its letter case counts. Unknown arguments are listed in sorted
// order, so "zone" and "all" come back as "all, zone". A command of blanks counts as empty, and
// switching free-form commands on does not open unknown actions.
TEST(AdminAllow, CatalogueChecksAndTexts) {
  const std::vector<AllowCase> cases = {
      {"service-restart", {{"name", "Spooler"}}, false, ""},
      {" service-state ", {{"name", "a_b.c-d"}}, false, ""},
      {"service-restart", {{"name", "Print Spooler"}}, false,
       "an argument is not allowed: \"Print Spooler\" is not a Windows service name"},
      {"service-restart", {{"name", std::string(81, 'a')}}, false,
       "an argument is not allowed: \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\" is not a Windows service name"},
      {"service-restart", {}, false, "an argument is not allowed: service-restart needs \"name\""},
      {"port-who", {{"port", "1"}}, false, ""},
      {"port-who", {{"port", "65535"}}, false, ""},
      {"port-who", {{"port", "0"}}, false, "an argument is not allowed: \"0\" is not a port"},
      {"port-who", {{"port", "65536"}}, false, "an argument is not allowed: \"65536\" is not a port"},
      {"port-who", {{"port", "80;rm"}}, false, "an argument is not allowed: \"80;rm\" is not a port"},
      {"print-queue-clear", {{"printer", "HP (2nd floor)"}}, false, ""},
      {"print-queue-clear", {{"printer", "HP;x"}}, false, "an argument is not allowed: \"HP;x\" is not a printer name"},
      {"dns-flush", {{"zone", "x"}, {"all", "1"}}, false, "an argument is not allowed: dns-flush takes no \"all, zone\""},
      {"support-bundle", {}, false, ""},
      {"command", {{"run", "whoami"}}, false, "free-form commands are switched off on this machine"},
      {"command", {{"run", "whoami"}}, true, ""},
      {"command", {{"run", "   "}}, true, "an argument is not allowed: a command must be between 1 and 2000 characters"},
      {"Dns-Flush", {}, false, "no such action: \"Dns-Flush\""},
      {"reboot", {}, true, "no such action: \"reboot\""},
  };
  for (const auto& c : cases) {
    auto r = adminAllow(c.action, c.args, c.freeForm);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.action;
  }
}

TEST(AdminOffer, FreeFormListedOnlyWhenOnAndNothingWithoutHelper) {
  // Without the helper the answer holds that single fact, even though free-form commands are on.
  EXPECT_EQ(adminOffer(false, true).dump(), R"({"helper":false})");
  Json off = adminOffer(true, false);
  EXPECT_EQ(off["actions"].size(), 6u);
  EXPECT_EQ(off["freeForm"], false);
  Json on = adminCatalogueForPhone(true);
  // The free-form command is the seventh entry and comes last, so the six fixed actions keep their
  // places whether it is offered or not.
  ASSERT_EQ(on.size(), 7u);
  EXPECT_EQ(on[0]["name"], "service-restart");
  EXPECT_EQ(on[6]["name"], "command");
  EXPECT_EQ(on[6]["free"], true);
  EXPECT_EQ(on[0]["params"].dump(), R"([{"about":"the service's name, e.g. Spooler","name":"name"}])");
}

// The rule covers Windows and Unix paths alike, whichever system runs it. Outer spaces are
// tolerated. "C:x" is refused because it depends on the drive's current folder, and "1:\x" because
// a drive is a letter. Quotes, pipes and angle brackets are refused even in a path that starts
// correctly.
TEST(AdminPrograms, FullPathRule) {
  for (const char* ok : {"C:\\Windows\\System32\\ipconfig.exe", "c:/x", "\\\\server\\share\\x.exe", "/usr/bin/ss", " /bin/sh "}) {
    EXPECT_TRUE(isAbsProgram(ok)) << ok;
  }
  for (const char* bad : {"", "ss", "bin/sh", "C:x", "\"/bin/sh\"", "/bin/a|b", "/x<y", "1:\\x"}) EXPECT_FALSE(isAbsProgram(bad)) << bad;
}

TEST(AdminCapWriter, KeepsTheFirstBytesAndCountsTheRest) {
  // The fields are the kept text, the limit and the count of dropped bytes. With a limit of 10,
  // the first write keeps 8 bytes, the second keeps "ab" and drops 2, and the third drops both of
  // its bytes, which makes 4.
  capWriter w{"", 10, 0};
  w.write("12345678");
  w.write("abcd");
  w.write("zz");
  EXPECT_EQ(w.buf, "12345678ab");
  EXPECT_EQ(w.dropped, 4);
}

// Builds a plan that runs a script through the shell by its full path, since a relative name would
// be refused. The tests that leave the deadline at zero expect it to add no limit of its own.
adminPlan shell(std::string script, std::chrono::milliseconds deadline = std::chrono::milliseconds(0)) {
  adminPlan p;
  p.What = "test";
  p.Exe = "/bin/sh";
  p.Args = {"-c", std::move(script)};
  p.Deadline = deadline;
  return p;
}

TEST(AdminRun, ProgramOutputIsCappedWithoutBlockingTheProgram) {
  // 100000 bytes to standard output and 1 to standard error, then exit 3: the program
  // must finish (never blocked by the cap) and the exit code comes back.
  adminResult r = runAdminPlan({}, shell("head -c 100000 /dev/zero | tr '\\0' a; echo -n e >&2; exit 3"));
  EXPECT_EQ(r.Output.size(), 65536u);
  EXPECT_EQ(r.Truncated, 34465);
  EXPECT_EQ(r.ExitCode, 3);
  // A program that ends with a non-zero status has still run, so the status is reported without an
  // error text.
  EXPECT_EQ(r.Error, "");
  EXPECT_FALSE(r.TimedOut);
}

TEST(AdminRun, DeadlineKillsAndSays) {
  // exec puts sleep in the shell's place, so the process that is stopped is also the one holding
  // the output open. A sleep left behind as a child could keep the pipe open for its full 30
  // seconds.
  adminResult r = runAdminPlan({}, shell("echo started; exec sleep 30", std::chrono::milliseconds(300)));
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Error, "stopped after 300ms");
  // What was printed before the deadline is kept in the result.
  EXPECT_EQ(r.Output, "started\n");
  EXPECT_LT(r.TookMs, 10000);
  // The program was stopped and gave no exit status of its own; -1 stands for that.
  EXPECT_EQ(r.ExitCode, -1);
}

TEST(AdminRun, CancelledByTheCallerEndsTheProgramWithoutTimeout) {
  // Shared ownership lets the thread and the run context both hold the signal, whichever of them
  // finishes last.
  auto stop = std::make_shared<Signal>();
  std::thread t([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop->close();
  });
  // Neither the context nor the plan sets a deadline, so only the signal can end the program
  // before its 30 seconds are over.
  adminResult r = runAdminPlan(RunContext{kNoDeadline, stop}, shell("exec sleep 30"));
  t.join();
  EXPECT_FALSE(r.TimedOut);
  EXPECT_LT(r.TookMs, 10000);
}

TEST(AdminRun, RefusesRelativeProgramsAndCutsOperationOutput) {
  adminPlan rel = shell("true");
  // The plan is otherwise valid, so the relative name alone causes the refusal, and the program is
  // never started.
  rel.Exe = "sh";
  adminResult r = runAdminPlan({}, rel);
  EXPECT_EQ(r.Error, "refusing to run \"sh\": a program must be named by its full path");
  EXPECT_EQ(r.ExitCode, -1);
  adminPlan op;
  // A plan with Run set is carried out inside the process and needs no Exe. This one gives both
  // output and an error, and both must survive: the text is cut to the same cap as a program's
  // output and the error is passed on with exit code -1.
  op.Run = [](const RunContext&) { return std::pair<std::string, std::optional<Error>>(std::string(70000, 'o'), Error("half way")); };
  r = runAdminPlan({}, op);
  EXPECT_EQ(r.Output.size(), 65536u);
  EXPECT_EQ(r.Truncated, 70000 - 65536);
  EXPECT_EQ(r.Error, "half way");
  EXPECT_EQ(r.ExitCode, -1);
}

// A decision server with the test key and a recorded audit.
struct ServerFixture : ::testing::Test {
  // Remembers the nonces already used. It belongs to the fixture, so each test starts with none
  // seen.
  adminNonces nonces;
  std::vector<adminAudit> audits;
  int asked = 0;
  adminServer srv;
  static constexpr int64_t kNow = 1'800'000'000;
  void SetUp() override {
    srv.Device = "front-desk";
    srv.Keys = parseAdminKeys({testing::kAdminTestPublic});
    srv.Nonces = &nonces;
    // A clock that stands still keeps the requests from ask() inside their 60-second life however
    // slowly the test runs.
    srv.Now = [] { return Clock::time_point(std::chrono::seconds(kNow)); };
    // Replaces the real plans with one that starts no program, so the tests see the server's
    // decisions and not the machine's tools.
    srv.PlanFor = [](const std::string& a, const Args&, const std::filesystem::path&) -> Result<adminPlan> {
      adminPlan p;
      p.What = "do " + a;
      p.Run = [](const RunContext&) { return std::pair<std::string, std::optional<Error>>("ok\n", std::nullopt); };
      return p;
    };
    srv.Audit = [this](const adminAudit& a) { audits.push_back(a); };
  }
  // Makes a correctly signed request. The counter gives each one a new nonce, so a request is only
  // seen as repeated when a test sends the same text twice.
  std::string ask(const std::string& action, Args args = {}) {
    testing::AdminAsk a;
    a.action = action;
    a.args = std::move(args);
    a.nonce = "nonce-" + std::to_string(++asked) + "-0123456789";
    a.iat = kNow;
    a.exp = kNow + 60;
    return testing::signAdminRequest(a).dump();
  }
};

// The order of the cases matters: the same signed text is sent first and second, accepted once and
// then refused for its nonce. An accepted request is answered with the plan's own description, a
// refused one with the action's name.
TEST_F(ServerFixture, AnswersAndAuditsEveryPathOnce) {
  struct Case {
    std::string request;
    std::string wantAnswer;
    bool allowed;
    std::string why;
  };
  std::string good = ask("service-state", {{"name", "cups"}});
  const std::vector<Case> cases = {
      {good, R"({"exit":0,"output":"ok\n","timedOut":false,"tookMs":0,"truncated":0,"what":"do service-state"})", true, ""},
      {good, R"({"error":"this request has been seen before","exit":-1,"output":"","timedOut":false,"tookMs":0,"truncated":0,"what":"service-state"})",
       false, "this request has been seen before"},
      {"", R"({"error":"the request could not be read: )", false, "the request could not be read"},
      {ask("dns-flush", {{"x", "1"}}),
       R"({"error":"an argument is not allowed: dns-flush takes no \"x\"","exit":-1,"output":"","timedOut":false,"tookMs":0,"truncated":0,"what":"dns-flush"})",
       false, "an argument is not allowed: dns-flush takes no \"x\""},
      {ask("command", {{"run", "id"}}), R"({"error":"free-form commands are switched off on this machine")", false,
       "free-form commands are switched off on this machine"},
  };
  for (const auto& c : cases) {
    // The count is taken anew for each case, so a request that leaves no audit record, or two,
    // fails at that case. Refusals are recorded like successes.
    size_t before = audits.size();
    std::string answer = srv.handle({}, c.request, 77);
    // Only the beginning is compared, because two of the expected answers stop after the error
    // text.
    EXPECT_EQ(answer.substr(0, c.wantAnswer.size()), c.wantAnswer) << answer;
    ASSERT_EQ(audits.size(), before + 1);
    EXPECT_EQ(audits.back().Allowed, c.allowed);
    EXPECT_EQ(audits.back().Why, c.why);
    EXPECT_EQ(audits.back().ClientPID, 77u);
    EXPECT_EQ(audits.back().Device, "front-desk");
  }
}

TEST_F(ServerFixture, AFaultWhileDecidingIsCaughtAndAnswered) {
  srv.PlanFor = [](const std::string&, const Args&, const std::filesystem::path&) -> Result<adminPlan> {
    // Stands for an unexpected fault inside the decision. The exception must not leave handle():
    // the caller gets an answer and the audit gets a record with the same text.
    throw std::out_of_range("map::at");
  };
  std::string answer = srv.handle({}, ask("dns-flush"), 1);
  EXPECT_EQ(Json::parse(answer)["error"], "the helper hit a bug handling this: map::at");
  EXPECT_EQ(Json::parse(answer)["what"], "the request");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Why, "the helper hit a bug handling this: map::at");
  // An empty function must be noticed before it is called. The request has passed the catalogue by
  // then, so "what" is the action's title and not its name.
  srv.PlanFor = nullptr;
  answer = srv.handle({}, ask("dns-flush"), 1);
  EXPECT_EQ(Json::parse(answer)["error"], "this machine cannot carry out admin actions");
  EXPECT_EQ(Json::parse(answer)["what"], "Flush the DNS cache");
}

TEST(AdminAudit, LinesModeAndRotation) {
  testing::TempDir dir;
  adminAuditor aud(dir.path(), nullptr);
  adminAudit a;
  a.At = Clock::time_point(std::chrono::seconds(1'800'000'000));
  a.Device = "d";
  a.Action = "port-who";
  a.Args = {{"port", "80"}};
  a.ClientPID = 12;
  a.Allowed = true;
  a.ExitCode = 0;
  a.TookMs = 5;
  EXPECT_EQ(auditLine(a),
            R"({"action":"port-who","args":{"port":"80"},"at":"2027-01-15T08:00:00Z","device":"d","exit":0,"ok":true,"pid":12,"tookMs":5})");
  // In field order: time, device, action, arguments, process id, allowed, reason, exit code,
  // duration and timed out. The refused line leaves out the exit code, the duration and the empty
  // arguments, and carries the reason instead.
  adminAudit refused{a.At, "d", "x", {}, 0, false, "no such action: \"x\"", -1, 0, false};
  EXPECT_EQ(auditLine(refused), R"({"action":"x","at":"2027-01-15T08:00:00Z","device":"d","ok":false,"pid":0,"why":"no such action: \"x\""})");
  aud.write(a);
  struct stat st{};
  ASSERT_EQ(::stat(aud.path().c_str(), &st), 0);
  // Only the owner may read or write the trail, which names devices and what was asked of them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Past 2 MiB the trail moves to ".1" and a new one starts.
  {
    std::ofstream f(aud.path(), std::ios::app);
    // The first record is already in the file, so these bytes take it past the limit and not just
    // up to it.
    f << std::string(adminAuditor::kRotateBytes, 'z');
  }
  // The size is looked at before the record is written: the new file holds this record alone, and
  // the one before it stays in ".1".
  aud.write(refused);
  auto rotated = aud.path();
  rotated += ".1";
  EXPECT_GT(std::filesystem::file_size(rotated), adminAuditor::kRotateBytes);
  EXPECT_EQ(dir.read("quor-admin-audit.log"), auditLine(refused) + "\n");
}

TEST(AdminBundle, LogsAndRedactedSettings) {
  // 31 hex digits are too short to count as a token and stay as they are. The run of 64 is
  // replaced by as many "x", upper-case digits included, and the "z" after it is kept because it
  // is not a hex digit.
  EXPECT_EQ(redactToken("t=" + std::string(31, 'a') + " k=" + std::string(64, 'F') + "z"),
            "t=" + std::string(31, 'a') + " k=" + std::string(64, 'x') + "z");
  testing::TempDir dir;
  std::string hexToken(64, 'b');
  dir.write("quor-host.json", R"({"signal":"ws://127.0.0.1:1","token":")" + hexToken + R"("})");
  // This token is not yet the one in the settings. It only has to disappear once they name it, in
  // the second half of the test.
  dir.write("quor-host.log", "2026/12/15 10:00:00 signal connected; token was plain-secret-token\n");
  // An empty file is still collected, as the list of contents below shows.
  dir.write("quor-host.up", "");
  auto out = supportBundle(dir / "quor-host.json");
  ASSERT_TRUE(out) << out.error().text();
  // The first line of the result is the archive's path and the rest says what it holds.
  std::string path = out->substr(0, out->find('\n'));
  EXPECT_EQ(out->substr(path.size()), "\nholds: quor-host.log, quor-host.up, quor-host.json (token removed), about.txt\n");
  auto files = testing::readZip(path);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files["quor-host.json"].find(hexToken), std::string::npos);
  EXPECT_NE(files["quor-host.json"].find(std::string(64, 'x')), std::string::npos);
  EXPECT_NE(files["about.txt"].find("halvoran agent 1.0.49\n"), std::string::npos);
  // A token in any form is taken out of the logs too.
  dir.write("quor-host.json", R"({"token":"plain-secret-token"})");
  // This token is not a run of hex digits, so it cannot be recognised by its form; it has to be
  // looked up from the settings and searched for in the log.
  auto again = supportBundle(dir / "quor-host.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::readZip(path)["quor-host.log"].find("plain-secret-token"), std::string::npos);
}

}  // namespace
}  // namespace quor::admin


namespace quor::admin {
namespace {

using OpOut = std::pair<std::string, std::optional<Error>>;

// Service operations that only answer with the name they were given, restart first and state
// second, so a plan can be run without a service manager.
WindowsServiceOps recordingOps() {
  return {[](const RunContext&, const std::string& n) { return OpOut("restarted " + n, std::nullopt); },
          [](const std::string& n) { return OpOut(n + " is running\n", std::nullopt); }};
}

// What one action must turn into: the program, its arguments and environment, the time it may take
// and the wording shown for it.
struct WindowsPlanCase {
  const char* action;
  Args args;
  const char* exe;  // "" for an operation
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::seconds deadline;
  const char* what;
};

TEST(AdminWindowsPlans, ProgramsUnderSystem32AndValuesNeverInTheScript) {
  // Not the usual Windows folder, so a path written into the code instead of built from this
  // argument would show.
  const std::string sys = "D:\\Win\\system32";
  const std::string ps = sys + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  const std::vector<std::string> psArgs = {"-NoProfile", "-NonInteractive", "-Command"};
  auto with = [&](std::string script) {
    auto a = psArgs;
    a.push_back(std::move(script));
    return a;
  };
  // The script is wrapped in a block and gets the environment variable as its argument. PowerShell
  // hands over a variable's value as one piece of data and does not parse it as code, so the
  // script's text is the same for each value.
  const std::string portScript = std::string("& { ") + kPortScript + " } $env:QUOR_ADMIN_VALUE";
  const std::string queueScript = std::string("& { ") + kQueueScript + " } $env:QUOR_ADMIN_VALUE";
  // "+8080" reaches the script as the plain number 8080, while the description keeps what was
  // typed. The printer name with a semicolon would not pass the catalogue; it is given to the
  // planner directly, to show that the value stays out of the script even so.
  const WindowsPlanCase cases[] = {
      {"command", {{"run", "Get-Date; whoami"}}, ps.c_str(), with("Get-Date; whoami"), {}, std::chrono::seconds(60),
       "run a command as the system account"},
      {"port-who", {{"port", "+8080"}}, ps.c_str(), with(portScript), {{"QUOR_ADMIN_VALUE", "8080"}},
       std::chrono::seconds(60), "say what is listening on port +8080"},
      {"print-queue-clear", {{"printer", "A B (1)"}}, ps.c_str(), with(queueScript), {{"QUOR_ADMIN_VALUE", "A B (1)"}},
       std::chrono::seconds(60), "clear the queue on A B (1)"},
      {"print-queue-clear", {{"printer", "x; Remove-Item y"}}, ps.c_str(), with(queueScript),
       {{"QUOR_ADMIN_VALUE", "x; Remove-Item y"}}, std::chrono::seconds(60), "clear the queue on x; Remove-Item y"},
      {"dns-flush", {}, "D:\\Win\\system32\\ipconfig.exe", {"/flushdns"}, {}, std::chrono::seconds(60),
       "flush the DNS cache"},
      {"service-state", {{"name", "Spooler"}}, "", {}, {}, std::chrono::seconds(60), "read the state of the Spooler service"},
      {"service-restart", {{"name", "Spooler"}}, "", {}, {}, std::chrono::seconds(90), "restart the Spooler service"},
      {"support-bundle", {}, "", {}, {}, std::chrono::seconds(120), "collect a support bundle"},
  };
  PlanSteps steps = windowsPlanSteps(sys, recordingOps());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto p = planWith(steps, c.action, c.args, "c.json");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->What, c.what);
    EXPECT_EQ(p->Exe, c.exe);
    EXPECT_EQ(p->Args, c.argv);
    EXPECT_EQ(p->Env, c.env);
    EXPECT_EQ(p->Deadline, c.deadline);
    // A plan has either a program or an operation to run, never both and never neither.
    EXPECT_EQ(static_cast<bool>(p->Run), std::string(c.exe).empty());
    // No user value other than the free-form script appears in the program's arguments.
    if (std::string(c.action) != "command") {
      for (const auto& [k, v] : c.args) {
        for (const auto& a : p->Args) EXPECT_EQ(a.find(v), std::string::npos) << a;
      }
    }
  }
  // Runs the plan as well, to show that the service's name reaches the operation.
  EXPECT_EQ(runAdminPlan({}, *planWith(steps, "service-restart", {{"name", "Spooler"}}, "c.json")).Output,
            "restarted Spooler");
  // An action the planner does not know and a known action without a step on this system are told
  // apart by their texts.
  auto none = planWith(steps, "reboot", {}, "c.json");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no such action: reboot has nothing to do");
  // A system without a step for an action refuses it rather than run something else.
  auto missing = planWith(PlanSteps{}, "dns-flush", {}, "c.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "this machine cannot carry out \"dns-flush\"");
}

// The value a script reads reaches a real program as its own literal text: the program's
// environment carries it, never its command line.
TEST(AdminWindowsPlans, ValueReachesTheProgramAsLiteralText) {
  PlanSteps steps = windowsPlanSteps("C:\\Windows\\system32", recordingOps());
  // The second and third values would run something if a shell parsed them.
  for (const char* printer : {"A B (1)", "x; Remove-Item y", "$(whoami)"}) {
    auto p = planWith(steps, "print-queue-clear", {{"printer", printer}}, "c.json");
    ASSERT_TRUE(p);
    // The same plan, with a program here that prints the variable the script reads.
    p->Exe = "/usr/bin/printenv";
    p->Args = {kAdminValueVar};
    adminResult r = runAdminPlan({}, *p);
    EXPECT_EQ(r.ExitCode, 0) << r.Error;
    EXPECT_EQ(r.Output, std::string(printer) + "\n");
  }
}

// The service manager's restart and state as the plans run them, on a stand-in service.
struct FakeService : platform::ManagedService {
  std::vector<uint32_t> states;  // what state() answers, one after another (the last repeats)
  size_t next = 0;
  // Points to a list owned by the test, because the service object belongs to the operation that
  // opened it and is gone when the calls are checked.
  std::vector<std::string>* calls;
  bool configOk = true;
  Result<uint32_t> state() override {
    calls->push_back("state");
    // The index stops at the last entry, so {4, 3} means running once and then stopping for as
    // long as anyone asks. states must not be empty.
    uint32_t s = states[std::min(next, states.size() - 1)];
    next++;
    return s;
  }
  Result<platform::ServiceConfigFacts> config() override {
    if (!configOk) return fail("access denied");
    return platform::ServiceConfigFacts{2, "LocalSystem"};
  }
  Result<void> stop() override {
    calls->push_back("stop");
    return {};
  }
  Result<void> start() override {
    calls->push_back("start");
    return {};
  }
};

TEST(AdminWindowsPlans, ServiceManagerRestartAndState) {
  std::vector<std::string> calls;
  std::vector<bool> controlAsked;
  std::vector<uint32_t> states;
  bool configOk = true;
  // Each operation opens the service anew and the fake copies states at that moment, so the script
  // of states has to be set before the call. control records whether the right to stop and start
  // was asked for.
  WindowsServiceOps ops = serviceManagerOps([&](const std::string& name, bool control)
                                                -> Result<std::unique_ptr<platform::ManagedService>> {
    controlAsked.push_back(control);
    if (name != "Spooler") return fail(errorf("no service called %q, or it may not be touched: %w", name, Error("gone")));
    auto f = std::make_unique<FakeService>();
    f->states = states;
    f->calls = &calls;
    f->configOk = configOk;
    return std::unique_ptr<platform::ManagedService>(std::move(f));
  });
  // Read in order: 4 is running before the stop, 3 still stopping, 1 stopped, then after the start
  // 2 is starting and 4 running. This gives the five state calls in the list below, with stop
  // after the first and start after the third.
  states = {4, 3, 1, 2, 4};
  auto r = ops.restart(RunContext{deadlineIn(std::chrono::seconds(10)), nullptr}, "Spooler");
  EXPECT_FALSE(r.second);
  EXPECT_EQ(r.first, "Spooler was running\nstopped\nSpooler is running\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"state", "stop", "state", "state", "start", "state", "state"}));
  EXPECT_EQ(controlAsked, std::vector<bool>{true});
  // A service that will not stop before the deadline: the output so far and its last state.
  states = {4, 3};
  auto stuck = ops.restart(RunContext{deadlineIn(std::chrono::milliseconds(700)), nullptr}, "Spooler");
  EXPECT_EQ(stuck.first, "Spooler was running\n");
  ASSERT_TRUE(stuck.second);
  EXPECT_EQ(stuck.second->text(), "it is still stopping");
  // A number without a name of its own is shown as it is. The start type 2 from the fake's
  // configuration is shown as "automatic".
  states = {9};
  EXPECT_EQ(ops.state("Spooler").first, "Spooler is in state 9 (start: automatic, as LocalSystem)\n");
  // When the configuration cannot be read the state is still reported, without the part in
  // brackets, and it is not an error.
  configOk = false;
  states = {1};
  EXPECT_EQ(ops.state("Spooler").first, "Spooler is stopped\n");
  // Reading the state asks for no control over the service, while the restart above did.
  EXPECT_EQ(controlAsked.back(), false);
  auto gone = ops.state("Nope");
  ASSERT_TRUE(gone.second);
  EXPECT_EQ(gone.second->text(), "no service called \"Nope\", or it may not be touched: gone");
}

}  // namespace
}  // namespace quor::admin

namespace quor::admin {
namespace {

TEST(AdminLinuxPlans, ToolsByFullPathValuesApartAndOptionsRefused) {
  // This build's own table is the Linux one.
  EXPECT_EQ(adminPlanFor("command", {{"run", "id"}}, "c.json")->Exe, "/bin/sh");
  auto who = adminPlanFor("port-who", {{"port", "+8080"}}, "c.json");
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(who->Exe, "/usr/bin/ss");
  // Each part is an argument of its own and no shell is involved. The port is turned into a number
  // first, so "+8080" becomes ":8080".
  EXPECT_EQ(who->Args, (std::vector<std::string>{"-H", "-t", "-a", "-n", "-p", "sport", "=", ":8080"}));
  auto cmd = adminPlanFor("command", {{"run", "id; uname"}}, "c.json");
  // The whole command is one argument after "-c", so the shell and not the planner splits it at
  // the semicolon.
  EXPECT_EQ(cmd->Args, (std::vector<std::string>{"-c", "id; uname"}));
  // A value that a tool would read as an option of its own is refused.
  auto opt = adminPlanFor("service-state", {{"name", "-H"}}, "c.json");
  ASSERT_FALSE(opt);
  EXPECT_EQ(opt.error().text(), "an argument is not allowed: \"-H\" is not a Windows service name");
  EXPECT_FALSE(adminPlanFor("print-queue-clear", {{"printer", "-a"}}, "c.json"));
  // A tool this machine lacks refuses cleanly, naming it.
  auto flush = adminPlanFor("dns-flush", {}, "c.json");
  // The outcome depends on the machine that runs the test, so both are checked: the plan where the
  // tool is installed, and a refusal naming its full path where it is not.
  if (std::filesystem::exists("/usr/bin/resolvectl")) {
    ASSERT_TRUE(flush);
    EXPECT_EQ(flush->Args, std::vector<std::string>{"flush-caches"});
  } else {
    ASSERT_FALSE(flush);
    EXPECT_EQ(flush.error().text(), "this machine cannot carry out \"dns-flush\": /usr/bin/resolvectl is not installed");
  }
  EXPECT_EQ(adminPlanFor("nope", {}, "c.json").error().text(), "no such action: nope has nothing to do");
}

}  // namespace
}  // namespace quor::admin
