/*
 * Checks command-line parsing and the choices made from it at start-up. Each agent test hands an
 * argument list to the Parsed helper, which defines the flags, parses the list and keeps the
 * outcome, the values and the remaining arguments together. Further tests use a bare flag set for
 * repeatable flags and map program names to roles. Flags have to be defined before parsing, and
 * their values are read through the pointers that defining them returned.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include "host/startup/roles.h"

namespace quor {
namespace {

// The member order matters: the flag set must exist before the agent flags are defined in it, and
// both before the constructor body parses. A fresh object for each case keeps values from one
// command line out of the next.
struct Parsed {
  FlagSet fs{"quor-host"};
  AgentFlags f = defineAgentFlags(fs, "/opt/quor/quor-host.json");
  FlagSet::Parsed result;
  explicit Parsed(std::vector<std::string> args) { result = fs.parse(args); }
};

// One or two dashes mean the same. A boolean flag takes a value just after "=", so -probe leaves
// the next argument alone, while -selftest and -service-name may take theirs from it.
TEST(AgentFlags, Forms) {
  Parsed p({"-probe", "--config=/x/c.json", "-selftest", "1.5s", "--dry-input=false", "-service-name", "Other",
            "-system=true", "rest", "-inputtest"});
  ASSERT_EQ(p.result.outcome, FlagSet::Outcome::Ok) << p.result.error;
  EXPECT_TRUE(*p.f.probe);
  EXPECT_EQ(*p.f.config, "/x/c.json");
  EXPECT_EQ(*p.f.selftest, std::chrono::milliseconds(1500));
  EXPECT_FALSE(*p.f.dryInput);
  EXPECT_EQ(*p.f.serviceName, "Other");
  EXPECT_TRUE(*p.f.system);
  EXPECT_FALSE(*p.f.inputtest);  // parsing stops at the first non-flag
  EXPECT_EQ(p.fs.args(), (std::vector<std::string>{"rest", "-inputtest"}));
  // isSet tells a flag given on the command line from one that merely has its default.
  EXPECT_TRUE(p.fs.isSet("probe"));
  EXPECT_FALSE(p.fs.isSet("keytest"));
}

// The probes describe the context they were started in, so start-up leaves them out of
// its own job, as it does the service.
TEST(AgentFlags, ProbesAndTheServiceStayOutOfTheChildJob) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, true},
      {{"-probe"}, true},
      {{"-desktopstate"}, true},
      {{"-jobprobe"}, false},
      {{"-launchprobe"}, false},
      {{"-service"}, false},
      {{"-service-restart"}, false},
  };
  for (const auto& [args, joins] : cases) {
    Parsed p(args);
    ASSERT_EQ(p.result.outcome, FlagSet::Outcome::Ok) << p.result.error;
    // An empty list stands for a plain start of the agent and has no first element, so the message
    // must not index it.
    EXPECT_EQ(joinsChildJob(p.f), joins) << (args.empty() ? "the agent" : args[0]);
  }
}

TEST(AgentFlags, Defaults) {
  Parsed p({});
  ASSERT_EQ(p.result.outcome, FlagSet::Outcome::Ok);
  // The default is the path that was handed in when the flags were defined.
  EXPECT_EQ(*p.f.config, "/opt/quor/quor-host.json");
  EXPECT_EQ(p.f.selftest->count(), 0);
  EXPECT_EQ(*p.f.serviceName, "QuorRemote");
  EXPECT_EQ(*p.f.stateout, "");
}

TEST(AgentFlags, DoubleDashEndsFlags) {
  Parsed p({"-probe", "--", "-keytest"});
  ASSERT_EQ(p.result.outcome, FlagSet::Outcome::Ok);
  EXPECT_FALSE(*p.f.keytest);
  // The "--" itself is consumed and does not appear among the remaining arguments.
  EXPECT_EQ(p.fs.args(), std::vector<std::string>{"-keytest"});
}

// A request for help is an outcome of its own with no error text, so a caller can tell it from a
// mistake.
TEST(AgentFlags, Errors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-bogus"}, FlagSet::Outcome::Error, "flag provided but not defined: -bogus"},
      {{"-config"}, FlagSet::Outcome::Error, "flag needs an argument: -config"},
      {{"-probe=maybe"}, FlagSet::Outcome::Error, "invalid boolean value \"maybe\" for -probe: parse error"},
      {{"-selftest", "5"}, FlagSet::Outcome::Error,
       "invalid value \"5\" for flag -selftest: time: missing unit in duration \"5\""},
      {{"---x"}, FlagSet::Outcome::Error, "bad flag syntax: ---x"},
      {{"-=x"}, FlagSet::Outcome::Error, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    Parsed p(c.args);
    EXPECT_EQ(p.result.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.result.error, c.error) << c.args[0];
  }
}

TEST(AgentFlags, UsageListsEveryFlagWithItsHelp) {
  Parsed p({});
  std::string u = p.fs.usage();
  EXPECT_EQ(u.rfind("Usage of quor-host:\n", 0), 0u);
  EXPECT_NE(u.find("  -config string\n    \tconfig file (default \"/opt/quor/quor-host.json\")\n"), std::string::npos);
  EXPECT_NE(u.find("  -selftest duration\n    \tcapture for this long, report fps/bitrate, and exit (e.g. 5s)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -probe\n    \treport which video encoders work on this machine, and exit\n"), std::string::npos);
  for (const char* name : {"inputtest", "touchtest", "keytest", "dry-input", "desktopstate", "launchprobe",
                           "attachstate", "jobprobe", "stateout", "sysauto-selftest", "system", "service",
                           "service-name", "service-restart"}) {
    // The name must be followed by a line end or a space, so "service" is not satisfied by
    // "service-name". A failed find gives npos, and the unsigned sum equals 2 * npos just when
    // both searches fail; one hit is enough to pass.
    EXPECT_NE(u.find(std::string("  -") + name + "\n") + u.find(std::string("  -") + name + " "), 2 * std::string::npos)
        << name;
  }
}

TEST(FlagSet, AListFlagKeepsEveryValueInOrder) {
  FlagSet fs("tool");
  auto* tokens = fs.list("token", "a token (may repeat)");
  auto* addr = fs.text("addr", "127.0.0.1:1", "address");
  // Another flag stands between the tokens to show that repeats need not be adjacent.
  auto r = fs.parse({"-token", "a", "--token=b", "-addr", "x:2", "-token", "c"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << r.error;
  EXPECT_EQ(*tokens, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*addr, "x:2");
  EXPECT_TRUE(fs.isSet("token"));
  EXPECT_NE(fs.usage().find("  -token string\n    \ta token (may repeat)\n"), std::string::npos) << fs.usage();
  FlagSet none("tool");
  auto* empty = none.list("token", "");
  ASSERT_EQ(none.parse({}).outcome, FlagSet::Outcome::Ok);
  EXPECT_TRUE(empty->empty());
  // Leaving the flag out gives an empty list, but naming it without a value is an error.
  EXPECT_EQ(none.parse({"-token"}).outcome, FlagSet::Outcome::Error);
}

// Case is ignored and just the last path element counts. The setup name may be followed by more
// text, as in "-1" or " (2)", but by no extension other than .exe; the opener's name must match
// exactly, so a trailing 2 makes it the agent, which is also the fallback.
TEST(Roles, ByProgramName) {
  struct Case {
    const char* path;
    Role role;
  } cases[] = {
      {"C:/x/HalvoranSetup-1.exe", Role::Setup},
      {"halvoransetup.exe", Role::Setup},
      {"/x/HALVORANSETUP (2).EXE", Role::Setup},
      {"HalvoranSetup", Role::Setup},  // the Linux names: no ".exe"
      {"/opt/x/HalvoranSetup-2", Role::Setup},
      {"HalvoranSetup.sh", Role::Agent},
      {"HALVORAN.EXE", Role::Opener},
      {"/opt/Halvoran.exe", Role::Opener},
      {"Halvoran", Role::Opener},
      {"halvoran", Role::Opener},
      {"Halvoran2.exe", Role::Agent},
      {"/usr/bin/quor-host", Role::Agent},
      {"quor-host.exe", Role::Agent},
  };
  for (const auto& c : cases) EXPECT_EQ(roleForProgram(c.path), c.role) << c.path;
  // The configuration file sits beside the program and takes its name with .json added.
  EXPECT_EQ(defaultConfigPath("/opt/quor/quor-host"), std::filesystem::path("/opt/quor/quor-host.json"));
}

}  // namespace
}  // namespace quor
