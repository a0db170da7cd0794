/*
 * Checks log setup and log reading against real files in a temporary directory. The first group
 * redirects the process-wide sinks with setupLog, writes through logLine or logPrintf, puts the
 * sinks back and then reads the file. The second group writes a prepared log and compares the text
 * that logTailMatching returns for a byte budget and a filter.
 */
#include "host/config/logfile.h"

#include <fstream>
#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/fakes/temp_dir.h"

namespace quor {
namespace {

using testing::TempDir;

const std::string kHex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// Restores the process-wide log sinks after a test that redirects them.
class LogfileTest : public ::testing::Test {
 protected:
  void TearDown() override { setLogSinks(saved_); }
  // Taken while the fixture is built, before a test body can call setupLog, so TearDown has the
  // original list to put back.
  std::vector<LogSink> saved_ = logSinks();
  TempDir dir;
};

// The limit is exclusive: a file of exactly kLogRotateBytes is appended to, and one byte more
// moves it to quor-host.log.1 before the first line is written.
TEST_F(LogfileTest, RotatesOnlyPastFiveMiB) {
  struct Case {
    size_t size;
    bool rotated;
  } cases[] = {{6000000, true}, {5000000, false}, {kLogRotateBytes, false}, {kLogRotateBytes + 1, true}};
  for (const auto& c : cases) {
    auto log = dir / "quor-host.log";
    // A rotated file left by the previous case would fail the check that none exists, as the
    // 6000000 case comes right before the 5000000 one.
    std::filesystem::remove(dir / "quor-host.log.1");
    dir.write("quor-host.log", std::string(c.size, 'x'));
    setupLog(log);
    logLine("after start");
    setLogSinks(saved_);
    if (c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(dir / "quor-host.log.1"), c.size);
      std::string now = dir.read("quor-host.log");
      EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d after start\n)"))) << now;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "quor-host.log.1"));
      // The line adds 20 bytes of time stamp with its trailing blank, and 12 bytes for "after
      // start" with its newline.
      EXPECT_EQ(std::filesystem::file_size(log), c.size + 20 + 12);
    }
  }
}

TEST_F(LogfileTest, NewFileIsPrivateAndLinesEndInNewline) {
  auto log = dir / "sub.log";
  setupLog(log);
  // One call brings its own newline and the other none; both must end in exactly one.
  logLine("one\n");
  logPrintf("two %d", 2);
  setLogSinks(saved_);
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask leaves out the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = dir.read("sub.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d one\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d two 2\n)")))
      << text;
}

TEST_F(LogfileTest, UnopenableFileLeavesLoggingAsItWas) {
  LogCapture capture;
  // The parent directory is absent, so the open fails; the reason goes to the sinks already in
  // place, which keep receiving lines.
  setupLog(dir / "no-such-dir" / "quor-host.log");
  logLine("still here");
  EXPECT_TRUE(capture.contains("log file: open " + (dir / "no-such-dir" / "quor-host.log").string()));
  EXPECT_TRUE(capture.contains("still here"));
}

TEST(LogPaths, BesideTheConfiguration) {
  EXPECT_EQ(logPathFor("/etc/quor/quor-host.json"), std::filesystem::path("/etc/quor/quor-host.log"));
  EXPECT_EQ(serviceLogPathFor("/etc/quor/quor-host.json"), std::filesystem::path("/etc/quor/quor-service.log"));
}

class TailTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) { return dir.write("quor-host.log", text); }
  TempDir dir;
};

TEST_F(TailTest, MatchFiltersCaseInsensitivelyNewestLast) {
  auto log = write(
      "2026/01/01 00:00:01 signal connected\r\n"
      "2026/01/01 00:00:02 answered offer\n"
      "2026/01/01 00:00:03 input(dry): signal key\n"
      "2026/01/01 00:00:04 SIGNAL read: EOF   \n"
      "\n"
      "2026/01/01 00:00:05 presence: clients=1\n");
  // The filter is trimmed and ignores case, lines lose trailing blanks and carriage returns, and
  // the input(dry) line stays out although it contains the word.
  EXPECT_EQ(logTailMatching(log, 7800, "  signal "),
            "2026/01/01 00:00:01 signal connected\n2026/01/01 00:00:04 SIGNAL read: EOF\n");
  EXPECT_EQ(logTailMatching(log, 7800, "sig.*read"), "2026/01/01 00:00:04 SIGNAL read: EOF\n");
  // No match gives a single newline, not an empty string.
  EXPECT_EQ(logTailMatching(log, 7800, "nothing like it"), "\n");
  // Without a match every line but the dry-run input lines and blank ones comes back.
  EXPECT_EQ(logTailMatching(log, 7800, ""),
            "2026/01/01 00:00:01 signal connected\n2026/01/01 00:00:02 answered offer\n"
            "2026/01/01 00:00:04 SIGNAL read: EOF\n2026/01/01 00:00:05 presence: clients=1\n");
}

TEST_F(TailTest, InvalidExpressionFallsBackToSubstring) {
  auto log = write("a line with ([ in it\nplain line\n");
  EXPECT_EQ(logTailMatching(log, 7800, "(["), "a line with ([ in it\n");
}

TEST_F(TailTest, BudgetKeepsTheNewestLinesThatFit) {
  std::string text;
  for (int i = 0; i < 1000; i++) text += "signal line number " + std::to_string(1000 + i) + "\n";  // 23 bytes + 1
  auto log = write(text);
  std::string tail = logTailMatching(log, 7800, "signal");
  EXPECT_LE(tail.size(), 7800u);
  EXPECT_EQ(tail.size(), 325u * 24);  // exactly 7800 / 24 whole lines
  EXPECT_EQ(tail.substr(tail.size() - 24), "signal line number 1999\n");
  // The numbers end at 1999, so the last 325 lines begin at 1999 - 324 = 1675.
  EXPECT_EQ(tail.substr(0, 24), "signal line number 1675\n");
  EXPECT_EQ(logTailMatching(log, 10, "signal"), "\n");  // the newest line alone is over budget
}

TEST_F(TailTest, RedactsTokensAndHexWords) {
  // A hex word of 64 digits is hidden, one of 63 or 65 is not. A token parameter is hidden even at
  // 10 or 3 characters, up to the & or quote that follows it.
  auto log = write(
      "token " + kHex64 + " seen\n"
      "dial wss://h/ws?role=host&TOKEN=" + kHex64.substr(0, 10) + "&device=pc\n"
      "json {\"url\":\"x?token=abc\"} done\n"
      "short hex " + kHex64.substr(1) + " stays\n"
      "long hex " + kHex64 + "0 stays\n");
  std::string tail = logTailMatching(log, 7800, "");
  EXPECT_EQ(tail,
            "token <hidden> seen\n"
            "dial wss://h/ws?role=host&TOKEN=<hidden>&device=pc\n"
            "json {\"url\":\"x?token=<hidden>\"} done\n"
            "short hex " + kHex64.substr(1) + " stays\n"
            "long hex " + kHex64 + "0 stays\n");
}

TEST_F(TailTest, LargeFileReadsOnlyTheWindowAndDropsThePartialLine) {
  // The filler is 307200 bytes, longer than the 262144-byte window, so the cut falls inside its
  // line.
  std::string filler(300 * 1024, 'f');
  auto log = write("signal first\n" + filler + " partial\nsignal last\n");
  // Without a match only the last 256 KiB are read: the first line is out of reach and
  // the cut line is dropped.
  EXPECT_EQ(logTailMatching(log, 7800, ""), "signal last\n");
  // With a match the window is 6 MiB, which takes in the whole file.
  EXPECT_EQ(logTailMatching(log, 7800, "signal"), "signal first\nsignal last\n");
}

TEST_F(TailTest, MissingFileSaysSo) {
  EXPECT_EQ(logTailMatching(dir / "absent.log", 7800, "x"),
            "no log: open " + (dir / "absent.log").string() + ": no such file or directory\n");
}

}  // namespace
}  // namespace quor
