/*
 * Checks the process-wide log: the time prefix, the one newline per message, nested captures,
 * whole lines under many writers, and when an owned stream closes. The tests swap the shared
 * sinks, so the fixture saves them when it is built and puts them back in TearDown. Some tests
 * restore them earlier, because a sink must be gone before its stream is closed or its closing is
 * observed.
 */
#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quor {
namespace {

// The date, the time and two blanks make 20 characters, hence the substr(20) calls below. The
// message part allows no newline, so two lines joined together don't match.
const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");

// Puts the process-wide sinks back after a test that replaces them.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { setLogSinks(saved_); }
  std::vector<LogSink> saved_ = logSinks();
};

// Sets the local time zone for one test.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied before setenv, which may make the pointer from getenv invalid. tzset
    // then makes the C library read the new zone.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(LogTest, PrefixIsLocalTimeZeroPadded) {
  {
    TimeZone tz("UTC0");
    EXPECT_EQ(logPrefix(0), "1970/01/01 00:00:00 ");
    EXPECT_EQ(logPrefix(981173106), "2001/02/03 04:05:06 ");
    EXPECT_EQ(logPrefix(1796608479), "2026/12/07 01:54:39 ");
  }
  // POSIX counts hours west of UTC as positive, so the minus means east.
  TimeZone tz("XST-9");  // nine hours east of UTC
  EXPECT_EQ(logPrefix(0), "1970/01/01 09:00:00 ");
}

TEST_F(LogTest, EachMessageIsOneLineWithOneNewline) {
  std::mutex m;
  std::vector<std::string> lines;
  setLogSinks({[&](std::string_view line) {
    std::lock_guard lk(m);
    lines.emplace_back(line);
  }});
  logLine("plain");
  logLine("ends in newline\n");
  // An empty message still makes a line.
  logLine("");
  logPrintf("listening on %s, retry in %v (%q)", "127.0.0.1:0", std::chrono::milliseconds(1500), "a b");
  setLogSinks(saved_);
  ASSERT_EQ(lines.size(), 4u);
  const char* want[] = {"plain\n", "ends in newline\n", "\n", "listening on 127.0.0.1:0, retry in 1.5s (\"a b\")\n"};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_TRUE(std::regex_match(lines[i], kLine)) << lines[i];
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
}

TEST_F(LogTest, CaptureCollectsMessagesAndRestoresTheSinks) {
  std::vector<std::string> outer;
  setLogSinks({[&](std::string_view line) { outer.emplace_back(line); }});
  {
    LogCapture a;
    logLine("one");
    {
      // The inner capture takes the place of the outer one, so "two 2" never reaches a. Leaving
      // the scope puts a back, and leaving the next one puts back the sink that gets "after".
      LogCapture b;
      logPrintf("two %d", 2);
      EXPECT_EQ(b.messages(), std::vector<std::string>{"two 2"});
      EXPECT_TRUE(b.contains("wo 2"));
      EXPECT_FALSE(b.contains("one"));
    }
    logLine("three\n");
    EXPECT_EQ(a.messages(), (std::vector<std::string>{"one", "three"}));
  }
  logLine("after");
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0].substr(20), "after\n");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  setLogSinks({streamSink(f)});
  constexpr int kThreads = 8, kEach = 300;
  const std::string body(200, 'x');
  {
    // The threads join at the end of this scope, so no one is writing when the sinks are restored
    // and the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) logPrintf("thread %d line %d %s", t, i, body);
      });
    }
    // Sinks are swapped while others write.
    threads.emplace_back([&] {
      // Each swap makes a new sink for the same stream, so lines must stay whole even between
      // writers that hold different sinks.
      for (int i = 0; i < 50; i++) setLogSinks({streamSink(f)});
    });
  }
  setLogSinks(saved_);
  std::rewind(f);
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  // Closed here because streamSink, unlike ownedStreamSink, leaves the stream to the caller.
  std::fclose(f);
  size_t count = 0, at = 0;
  while (at < all.size()) {
    size_t nl = all.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(at, nl + 1 - at);
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{200}\n)")))
        << line;
    count++;
    at = nl + 1;
  }
  // 8 * 300 = 2400: no line was lost during the swaps.
  EXPECT_EQ(count, size_t{kThreads * kEach});
}

TEST_F(LogTest, OwnedStreamClosesWithItsLastSink) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // If the write end were still open, a blocking read would hang; this way it returns -1 and the
  // check below reports it.
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  // The stream takes over fds[1], so the test itself closes just the read end.
  std::FILE* w = ::fdopen(fds[1], "w");
  ASSERT_NE(w, nullptr);
  setLogSinks({ownedStreamSink(w)});
  logLine("to the pipe");
  setLogSinks(saved_);  // the last copy goes, and with it the stream
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  // A pipe gives 0, end of file, once its last write end is closed.
  EXPECT_EQ(n, 0) << "the write end is still open";
  ::close(fds[0]);
  EXPECT_TRUE(std::regex_match(got, kLine)) << got;
  EXPECT_EQ(got.substr(20), "to the pipe\n");
}

}  // namespace
}  // namespace quor
