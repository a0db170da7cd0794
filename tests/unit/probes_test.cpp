// The report lines of the launch and job probes and the service: job limits, breakaway
// and privileges; the two tables of launch ways.
#include <gtest/gtest.h>

#include "host/service/probes.h"
#include "host/service/service.h"

namespace quor::service {
namespace {

// Names are joined with a bar from the lowest set bit up: 0x2800 is 0x800 plus 0x2000, so
// BREAKAWAY_OK precedes KILL_ON_JOB_CLOSE. With both breakaway bits set, as in 0x1800, the word is
// "allowed" and not "silent".
TEST(Probes, JobLimitsAreNamedInBitOrder) {
  struct Case {
    uint32_t flags;
    const char* names;
    const char* breakaway;
  };
  const Case cases[] = {
      {0, "none", "NOT allowed"},
      {0x2000, "KILL_ON_JOB_CLOSE", "NOT allowed"},
      {0x2800, "BREAKAWAY_OK|KILL_ON_JOB_CLOSE", "allowed"},
      {0x1001, "WORKINGSET|SILENT_BREAKAWAY_OK", "silent"},
      {0x1800, "BREAKAWAY_OK|SILENT_BREAKAWAY_OK", "allowed"},
      {0x4000, "SUBSET_AFFINITY", "NOT allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobLimitNames(c.flags), c.names) << c.flags;
    EXPECT_EQ(breakawayWord(c.flags), c.breakaway) << c.flags;
  }
}

TEST(Probes, PrivilegesLineIsSortedAndSaysWhatIsMissing) {
  platform::TokenPrivileges p;
  p.any = true;
  // Each fact is a name, whether the token holds it, and whether it is enabled. Held and enabled
  // prints ON, held alone prints off, not held prints MISSING. The facts are given out of order so
  // that the sorting shows, and the nameless one must still be printed.
  p.facts = {{"SeTcbPrivilege", true, true},
             {"SeAssignPrimaryTokenPrivilege", true, false},
             {"SeCreateTokenPrivilege", false, false},
             {"", true, true}};
  EXPECT_EQ(privilegesLine(p),
            "privileges: (unknown) ON, SeAssignPrimaryTokenPrivilege off, SeCreateTokenPrivilege MISSING, "
            "SeTcbPrivilege ON");
  EXPECT_EQ(privilegesLine(platform::TokenPrivileges{}), "privileges: none reported");
  EXPECT_EQ(privilegesLine(Result<platform::TokenPrivileges>(fail("OpenProcessToken: access denied"))),
            "privileges: cannot read (OpenProcessToken: access denied)");
}

TEST(Probes, LaunchTables) {
  const auto& service = launchWays();
  ASSERT_EQ(service.size(), 7u);
  for (const auto& w : service) {
    EXPECT_TRUE(w.setSession) << w.name;
    EXPECT_FALSE(w.userToken || w.noReport || !w.args.empty()) << w.name;
    // The two sides differ only when exactly one holds: a named desktop without attach, or attach
    // without a desktop. Both or neither fails the row.
    EXPECT_NE(w.desktop.empty(), !w.attach) << w.name << ": a row names a desktop or the agent attaches itself";
  }
  const auto& probe = probeWays();
  ASSERT_EQ(probe.size(), 13u);
  // Rows that could win: in the console session, with the system account's token, on a desktop.
  std::vector<size_t> winners;
  for (size_t i = 0; i < probe.size(); ++i) {
    const auto& w = probe[i];
    // Row numbers count from 1 while the vector counts from 0, so probe[8] below is row 9 and
    // probe[1] is row 2.
    if (w.setSession && !w.userToken && (!w.desktop.empty() || w.attach)) winners.push_back(i + 1);
  }
  EXPECT_EQ(winners, (std::vector<size_t>{3, 4, 5, 6, 9, 10, 11, 12}));
  EXPECT_EQ(probe[8].args, "-attachstate");
  EXPECT_TRUE(probe[1].noReport);
}

// A started row counts only when its child reported back and ended as the reports do.
TEST(Probes, ARowWorksOnlyWithItsReportAndExitZeroOrOne) {
  // Local copies, because the cases hold references to them and need them alive until the loop
  // ends.
  platform::LaunchWay asked = probeWays()[2];
  platform::LaunchWay noReport = probeWays()[1];
  struct Case {
    const char* name;
    const platform::LaunchWay& way;
    // Signed and 64 bits wide, so that a code such as 0xC0000142 stays positive and cannot be
    // mistaken for the -1 of a wait that ran out.
    int64_t exit;
    const char* report;
    bool worked;
  };
  const Case cases[] = {
      {"report, exit 0", asked, 0, "verdict: input desktop Default\n", true},
      {"report, exit 1", asked, 1, "verdict: no input desktop\n", true},
      {"died at once, no report", asked, 0xC0000142, "", false},
      {"exit 0 but wrote nothing", asked, 0, " \r\n", false},
      {"ended at the wait's limit", asked, -1, "half a line", false},
      {"report but exit 2", asked, 2, "usage", false},
      {"no report asked, exit 0", noReport, 0, "", true},
      {"no report asked, died", noReport, 0xC0000005, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(probeRowWorked(c.way, c.exit, c.report), c.worked) << c.name;
}

}  // namespace
}  // namespace quor::service
