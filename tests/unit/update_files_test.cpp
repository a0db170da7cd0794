// The self-update's work on files: the package's programs taken out of a zip, the swap of
// the program file, the pending mark, the trial of a new build and its roll-back.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/log.h"
#include "host/update/update.h"
#include "platform/fs.h"
#include "tests/fakes/temp_dir.h"
#include "tools/release/package.h"

namespace quor::update {
namespace {

using release::ZipEntry;
using testing::TempDir;

// The first name is the program whose path extractPackage returns. The second is a companion
// program, left empty in the tests that expect just one.
const PackageNames kWindowsNames{"quor-host.exe", "quor-host-console.exe"};

// A missing file gives a text that no test writes, so a comparison fails with a readable message.
std::string contentOf(const fs::path& p) {
  auto r = readFile(p);
  return r ? *r : std::string("<missing>");
}

// Looks into subdirectories too, so a file unpacked under its directory from the archive would
// show up. Sorted because directory iteration has no fixed order.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdatePackage, TakesTheProgramsOutByBaseNameAndNothingElse) {
  TempDir t;
  fs::path zip = t / "agent.zip";
  // One program is stored with a forward slash and the other with a backslash. Both have to be
  // reduced to their base name, whatever system the test runs on.
  ASSERT_TRUE(release::writeZip(zip, {ZipEntry{"bin/quor-host.exe", {}, "new agent", true},
                                      ZipEntry{"bin\\quor-host-console.exe", {}, "console", true},
                                      ZipEntry{"install.ps1", {}, "script", false},
                                      ZipEntry{"docs/readme.txt", {}, "read me", false}}));
  fs::path out = t / "out";
  fs::create_directory(out);
  auto exe = extractPackage(zip, out, kWindowsNames);
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_EQ(*exe, out / "quor-host.exe");
  EXPECT_EQ(filesIn(out), (std::vector<std::string>{"quor-host-console.exe", "quor-host.exe"}));
  EXPECT_EQ(contentOf(out / "quor-host.exe"), "new agent");
  EXPECT_EQ(contentOf(out / "quor-host-console.exe"), "console");
  EXPECT_EQ(fs::status(out / "quor-host.exe").permissions() & fs::perms::all, fs::perms(0755));
}

// An unsafe name refuses the whole package, even where the base name is the program wanted, as in
// "../quor-host". In the second case a good program comes first and the bad entry has nothing to
// do with it, yet no file may remain in the output folder. The last case shows that names must
// match in full: quor-host.exe does not count as quor-host.
TEST(UpdatePackage, RefusesUnsafeNamesMissingProgramsAndNonArchives) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string want;
  } cases[] = {
      {"climbs out", {ZipEntry{"../quor-host", {}, "x", true}},
       "the package holds an entry with an unsafe name: \"../quor-host\""},
      {"climbs out deeper", {ZipEntry{"quor-host", {}, "x", true}, ZipEntry{"a/../../etc/cron.d/x", {}, "x", false}},
       "the package holds an entry with an unsafe name: \"a/../../etc/cron.d/x\""},
      {"absolute", {ZipEntry{"/usr/local/bin/quor-host", {}, "x", true}},
       "the package holds an entry with an unsafe name: \"/usr/local/bin/quor-host\""},
      {"backslash climb", {ZipEntry{"..\\quor-host", {}, "x", true}},
       "the package holds an entry with an unsafe name: \"..\\\\quor-host\""},
      {"drive", {ZipEntry{"C:/quor-host", {}, "x", true}},
       "the package holds an entry with an unsafe name: \"C:/quor-host\""},
      {"no program", {ZipEntry{"quor-host.exe", {}, "x", true}}, "quor-host was not in the package"},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path zip = t / "agent.zip";
    ASSERT_TRUE(release::writeZip(zip, c.entries)) << c.what;
    fs::path out = t / "out";
    fs::create_directory(out);
    auto exe = extractPackage(zip, out, PackageNames{"quor-host", ""});
    ASSERT_FALSE(exe) << c.what;
    EXPECT_EQ(exe.error().text(), c.want) << c.what;
    EXPECT_TRUE(filesIn(out).empty()) << c.what;
    EXPECT_FALSE(fs::exists(t.path().parent_path() / "quor-host")) << c.what;
  }
  TempDir t;
  auto notZip = extractPackage(t.write("agent.zip", "this is not an archive"), t.path(), PackageNames{"quor-host", ""});
  ASSERT_FALSE(notZip);
  // Only the opening of the message is fixed here; the detail after it may vary.
  EXPECT_TRUE(notZip.error().text().starts_with("the package is not a zip archive: ")) << notZip.error().text();
}

TEST(UpdatePackage, AProgramOverTheCapIsRefusedNotCut) {
  // A small archive that inflates to more than 200 MiB.
  TempDir t;
  fs::path zip = t / "agent.zip";
  // One byte over the cap is the smallest size that has to be refused.
  ASSERT_TRUE(release::writeZip(zip, {ZipEntry{"quor-host", {}, std::string(kMaxPackageBytes + 1, '\0'), true}}));
  // Zeros compress to almost nothing, so the archive stays under 1 MiB. This makes sure that the
  // cap is applied to the unpacked size, because a check on the archive's own size would let it
  // through.
  EXPECT_LT(fs::file_size(zip), 1u << 20);
  fs::path out = t / "out";
  fs::create_directory(out);
  auto exe = extractPackage(zip, out, PackageNames{"quor-host", ""});
  ASSERT_FALSE(exe);
  EXPECT_EQ(exe.error().text(), "quor-host in the package is larger than 209715200 bytes");
}

// The swap stages the new build as quor-host.new before it touches the program's path. A failure
// while staging therefore leaves the running build as it was, and the staged file must be gone
// whether the swap worked or not.
TEST(UpdateSwap, ReplaceExePutsTheNewBuildInPlaceAndLeavesTheOldOneWhenTheCopyFails) {
  TempDir t;
  fs::path p = t.write("quor-host", "old build");
  // A leftover of this name must be replaced. If it were kept or added to, the swap would install
  // a broken program.
  t.write("quor-host.new", "a part left by a swap that was cut short");
  fs::path n = t.write("new", "new build");
  ASSERT_TRUE(replaceExe(p, n));
  EXPECT_EQ(contentOf(p), "new build");
  EXPECT_FALSE(fs::exists(t / "quor-host.new"));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0755));

  // The new file cannot be read: the running build's file is untouched.
  auto r = replaceExe(p, t / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("install the new build: open ")) << r.error().text();
  EXPECT_EQ(contentOf(p), "new build");
  EXPECT_FALSE(fs::exists(t / "quor-host.new"));

  // Here the new build is fine but there is no program to replace. The swap has to fail and must
  // not create a program at that path.
  auto gone = replaceExe(t / "no-such-program", n);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("move the running build aside: ")) << gone.error().text();
  EXPECT_FALSE(fs::exists(t / "no-such-program"));
}

// The agent dies (here: the hook throws) after each step of the swap, for an update and for
// a roll-back: the program's path holds one whole build at every step, and the next swap
// completes.
TEST(UpdateSwap, EveryStepLeavesAWholeProgramAndTheNextSwapCompletes) {
  // A type of its own, so that EXPECT_THROW accepts the hook's exception and no other.
  struct Stop {};
  struct Case {
    std::string_view step;
    const char* want;  // what the program's path holds when the agent dies there
  } cases[] = {
      {kStepStaged, "old build"},
      {kStepSwapped, "new build"},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path p = t.write("quor-host", "old build");
    fs::path n = t.write("new", "new build");
    // Throwing from the hook leaves replaceExe at the named step, with the files as they are at
    // that moment.
    auto dieAt = [&c](std::string_view step) {
      if (step == c.step) throw Stop{};
    };
    EXPECT_THROW((void)replaceExe(p, n, dieAt), Stop) << c.step;
    EXPECT_EQ(contentOf(p), c.want) << c.step;
    // Without the hook the swap runs to its end, starting from whatever the broken one left.
    ASSERT_TRUE(replaceExe(p, n)) << c.step;
    EXPECT_EQ(contentOf(p), "new build") << c.step;

    // A roll-back goes through the same steps.
    t.write("quor-host.prev", "old build");
    // A trial mark for the version that is starting makes this count as its second start, so
    // confirmOrRollback goes straight to the roll-back.
    ASSERT_TRUE(writePending(p, "trial", "1.0.50"));
    EXPECT_THROW((void)confirmOrRollback(p, "1.0.50", dieAt), Stop) << c.step;
    // The roles are now reversed: the roll-back stages the old build over the new one. Stopped
    // after staging, the path still holds the new build; stopped after the swap, it holds the old
    // one.
    EXPECT_EQ(contentOf(p), std::string(c.want) == "old build" ? "new build" : "old build") << c.step;
    // Started again, whichever build is there: the roll-back completes, or has completed.
    (void)confirmOrRollback(p, contentOf(p) == "new build" ? "1.0.50" : "1.0.49");
    // Stopped after staging, 1.0.50 starts again, still counts as a failed trial and is rolled
    // back. Stopped after the swap, 1.0.49 starts with its own file already in place.
    EXPECT_EQ(contentOf(p), "old build") << c.step;
    EXPECT_FALSE(fs::exists(t / "quor-host.new")) << c.step;
  }
}

// The mark goes from "installed" to "trial" on the first start. If a start finds "trial" for its
// own version, the build never connected last time and the previous one is put back.
// confirmOrRollback returns true only when it has rolled back.
TEST(UpdateTrial, ANewBuildIsOnTrialUntilItConnectsAndRollsBackOnItsSecondStart) {
  TempDir t;
  fs::path p = t.write("quor-host", "1.0.50 build");
  t.write("quor-host.prev", "1.0.49 build");
  LogCapture log;
  EXPECT_FALSE(confirmOrRollback(p, "1.0.50"));  // no mark: nothing to do
  EXPECT_TRUE(log.messages().empty());

  ASSERT_TRUE(writePending(p, "installed", "1.0.50"));
  EXPECT_EQ(fs::status(pendingPath(p)).permissions() & fs::perms::all, fs::perms(0600));
  // The mark is changed to "trial" on this start, before the build has shown that it can connect.
  // A crash right afterwards is therefore still noticed on the next start.
  EXPECT_FALSE(confirmOrRollback(p, "1.0.50"));
  EXPECT_TRUE(log.contains("update: first start of 1.0.50; it has until it connects to prove itself"));
  PendingMark m = readPending(p);
  EXPECT_TRUE(m.present);
  EXPECT_EQ(m.stage, "trial");
  EXPECT_EQ(m.version, "1.0.50");
  EXPECT_GT(m.at, 1700000000);

  // Second start without having connected: the previous build comes back.
  EXPECT_TRUE(confirmOrRollback(p, "1.0.50"));
  EXPECT_TRUE(log.contains("update: 1.0.50 started before and never reached the signal server; rolling back"));
  EXPECT_EQ(contentOf(p), "1.0.49 build");
  // The mark has to go with the roll-back, so that the restored build starts without a trial of
  // its own.
  EXPECT_FALSE(readPending(p).present);
  EXPECT_FALSE(confirmOrRollback(p, "1.0.49"));
}

// Only a trial mark with the version now starting proves a failed start. Any other mark gives the
// build the benefit of the doubt, even though a previous build is there to go back to.
TEST(UpdateTrial, MarksThatAreNotATrialOfThisVersionCountAsAFirstStart) {
  struct Case {
    const char* what;
    std::string mark;
  } cases[] = {
      {"trial of another version", R"({"stage":"trial","version":"1.0.48","at":1})"},
      {"unreadable", "{not json"},
      {"no version", R"({"stage":"trial","at":1})"},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path p = t.write("quor-host", "build");
    t.write("quor-host.prev", "previous");
    t.write("quor-host.pending", c.mark);
    EXPECT_FALSE(confirmOrRollback(p, "1.0.50")) << c.what;
    // The mark was replaced by a proper one for this version, so a second start without a
    // connection would be recognised.
    PendingMark m = readPending(p);
    EXPECT_EQ(m.stage, "trial") << c.what;
    EXPECT_EQ(m.version, "1.0.50") << c.what;
    EXPECT_EQ(contentOf(p), "build") << c.what;
  }
}

// There is no quor-host.prev here, so the build has to stay in use. Were the mark kept, each later
// start would count as a failed trial again.
TEST(UpdateTrial, NothingToRollBackToDropsTheMark) {
  TempDir t;
  fs::path p = t.write("quor-host", "build");
  ASSERT_TRUE(writePending(p, "trial", "1.0.50"));
  LogCapture log;
  EXPECT_FALSE(confirmOrRollback(p, "1.0.50"));
  EXPECT_TRUE(log.contains("update: 1.0.50 did not connect last time, but there is nothing to roll back to"));
  EXPECT_FALSE(readPending(p).present);
  EXPECT_EQ(contentOf(p), "build");
}

// Connecting ends the trial: the mark goes, and so does the previous build, which is no longer
// needed. The first call shows that without a mark the previous build is left alone.
TEST(UpdateTrial, ConnectingKeepsTheBuild) {
  TempDir t;
  fs::path p = t.write("quor-host", "build");
  t.write("quor-host.prev", "previous");
  LogCapture log;
  confirmUpdate(p);  // no mark: nothing happens, nothing logged
  EXPECT_TRUE(fs::exists(t / "quor-host.prev"));
  EXPECT_TRUE(log.messages().empty());
  ASSERT_TRUE(writePending(p, "trial", "1.0.50"));
  confirmUpdate(p);
  EXPECT_TRUE(log.contains("update: 1.0.50 connected; keeping it"));
  EXPECT_FALSE(fs::exists(pendingPath(p)));
  EXPECT_FALSE(fs::exists(t / "quor-host.prev"));
  // With the mark gone, later starts of this build are ordinary ones.
  EXPECT_FALSE(confirmOrRollback(p, "1.0.50"));
}

// Two conditions must both hold: the address has the same scheme, host and port as the update
// server, and it uses https or points to this machine. Hosts are compared without regard to case
// and a missing port means the scheme's default, so DL.example.test:443 matches. A host that
// merely begins with the right name does not match, and an address with a user name in it is
// refused.
TEST(UpdateToken, GoesOnlyToTheUpdateServersOwnOriginOverHttpsOrToThisMachine) {
  struct Case {
    const char* url;
    const char* base;
    bool token;
  } cases[] = {
      {"https://dl.example.test/dl/quor-agent.zip", "https://dl.example.test", true},
      {"https://DL.example.test:443/p.zip", "https://dl.example.test", true},
      {"http://127.0.0.1:8080/dl/quor-agent.zip", "http://127.0.0.1:8080", true},
      {"http://localhost:8080/x.zip", "http://localhost:8080", true},
      {"http://[::1]:8080/x.zip", "http://[::1]:8080", true},
      // plain http to another machine, even the server's own
      {"http://dl.example.test/dl/quor-agent.zip", "http://dl.example.test", false},
      {"http://127.0.0.1.example.test/x.zip", "http://127.0.0.1.example.test", false},
      // another origin
      {"https://cdn.example.test/dl/quor-agent.zip", "https://dl.example.test", false},
      {"https://dl.example.test:8443/p.zip", "https://dl.example.test", false},
      {"http://dl.example.test/p.zip", "https://dl.example.test", false},
      {"http://127.0.0.1:9/p.zip", "http://127.0.0.1:8080", false},
      {"https://dl.example.test.evil.test/p.zip", "https://dl.example.test", false},
      {"https://user@dl.example.test/p.zip", "https://dl.example.test", false},
      {"ftp://dl.example.test/p.zip", "ftp://dl.example.test", false},
      {"not an address", "https://dl.example.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenMayGoTo(c.url, c.base), c.token) << c.url << " from " << c.base;
}

TEST(UpdateTimers, DownloadRetriesDoubleFrom45SecondsUpTo20Minutes) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The delay is 45 s doubled once for each earlier attempt. The sixth value would be 24 minutes
  // and is cut to 20.
  std::vector<Duration> want = {seconds(45), seconds(90), minutes(3), minutes(6), minutes(12), minutes(20), minutes(20)};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(retryDelay(static_cast<int>(i)), want[i]) << i;
  // Doubling a thousand times would overflow an integer, so the cap has to take hold before the
  // delay gets that far.
  EXPECT_EQ(retryDelay(1000), minutes(20));
}

}  // namespace
}  // namespace quor::update
