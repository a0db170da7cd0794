// The capture runner's rules that need no encoder: the back-off series, the playout-delay
// settings and payloads, how a program's end is described, the process starter (real
// child programs: the standard-error tail, standard input, kill) and the screen-state rule.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <signal.h>

#include "common/log.h"
#include "common/sync.h"
#include "host/video/capture.h"
#include "host/video/playout.h"

namespace quor::video {
namespace {

using namespace std::chrono_literals;

// nextFailures turns the length of a run into a count of failures in a row, and backoffDelay turns
// that count into a wait. The wait doubles from 250 ms at count 0 up to 4 s at count 4 and stays
// there.
TEST(Backoff, SeriesAfterShortAndLongRuns) {
  // Three runs of 2 s in a row wait 0.5 s, 1 s, 2 s; then 4 s, 4 s ...
  int64_t f = 0;
  std::vector<std::chrono::nanoseconds> waits;
  // Six runs take the count from 1 to 6, two steps past the point where the wait stops growing.
  for (int i = 0; i < 6; i++) {
    f = nextFailures(f, 2s);
    waits.push_back(backoffDelay(f));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s, 4s, 4s, 4s}));
  // A run of 11 s is no failure: 250 ms.
  f = nextFailures(f, 11s);
  // One long run clears the whole count, here from 6 to 0, and does not merely lower it by one.
  EXPECT_EQ(f, 0);
  EXPECT_EQ(backoffDelay(f), 250ms);
  // Exactly 10 s is still short; a run that could not be started counts as a failure.
  EXPECT_EQ(nextFailures(0, 10s), 1);
  EXPECT_EQ(nextFailures(3, std::nullopt), 4);
}

// Three variables decide the outcome: ZERO set to 0 switches the feature off, ADAPT set to 0
// selects "cap", or "zero" if ZERO is 1, and MAX_MS replaces the 200 ms default. A fraction is cut
// to whole milliseconds, so 0.5 gives 0, and text that is no number keeps the default.
TEST(Playout, SettingsFromTheEnvironment) {
  struct {
    std::map<std::string, std::string> vars;
    bool enabled;
    const char* mode;
    int64_t maxMs;
  } cases[] = {
      {{}, true, "adapt", 200},
      {{{"QUOR_PLAYOUT_ZERO", "0"}}, false, "adapt", 200},
      {{{"QUOR_PLAYOUT_ZERO", "1"}, {"QUOR_PLAYOUT_ADAPT", "0"}}, true, "zero", 200},
      {{{"QUOR_PLAYOUT_ADAPT", "0"}}, true, "cap", 200},
      {{{"QUOR_PLAYOUT_MAX_MS", "45"}}, true, "adapt", 45},
      {{{"QUOR_PLAYOUT_MAX_MS", "0.5"}}, true, "adapt", 0},
      {{{"QUOR_PLAYOUT_MAX_MS", "abc"}}, true, "adapt", 200},
  };
  for (auto& c : cases) {
    // The lookup is passed in as a function, so the test never touches the process environment. A
    // variable that is not in the map reads as an empty string.
    auto s = readPlayoutSettings([&](const std::string& k) {
      auto it = c.vars.find(k);
      return it == c.vars.end() ? std::string() : it->second;
    });
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.maxMs, c.maxMs);
  }
}

TEST(Playout, CappedByModeAndLossAge) {
  // Far from zero, so that the loss times computed from it remain valid and distinct from 0, which
  // means that no loss was ever reported.
  const int64_t now = 1'000'000'000'000'000'000;
  const int64_t sec = 1'000'000'000;
  // The first one keeps its default mode, which therefore has to behave as "adapt".
  PlayoutSettings adapt, cap, zero;
  cap.mode = "cap";
  zero.mode = "zero";
  EXPECT_FALSE(playoutCapped(adapt, now, 0)) << "no loss ever";
  EXPECT_TRUE(playoutCapped(adapt, now, now - 14 * sec));
  // A loss counts for less than 15 s: at exactly 15 s the cap is already lifted.
  EXPECT_FALSE(playoutCapped(adapt, now, now - 15 * sec));
  // Mode "cap" applies without any loss, and mode "zero" below refuses the cap even for a loss at
  // this very moment.
  EXPECT_TRUE(playoutCapped(cap, now, 0));
  EXPECT_FALSE(playoutCapped(zero, now, now));
}

// The three bytes hold two 12-bit numbers, the minimum and the maximum delay, in units of 10 ms.
// The minimum is always 0 here. 45 ms is cut to 4 units, and 40950 ms gives 4095, the largest
// number that fits, spread over the last two bytes as 0x0F and 0xFF.
TEST(Playout, Payloads) {
  EXPECT_EQ(playoutZeroPayload(), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(playoutCappedPayload(200), (std::vector<uint8_t>{0, 0, 20}));
  EXPECT_EQ(playoutCappedPayload(45), (std::vector<uint8_t>{0, 0, 4}));
  EXPECT_EQ(playoutCappedPayload(0), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(playoutCappedPayload(40950), (std::vector<uint8_t>{0, 0x0F, 0xFF}));
  EXPECT_TRUE(playoutCappedPayload(40960).empty()) << "4096 units do not fit 12 bits";
}

// The interceptor writes the extension of the stream's negotiated id into each packet,
// capped while losses are recent, and logs each switch once.
TEST(Playout, InterceptorFollowsLossReportsOnNegotiatedVideoStreams) {
  // The test and the interceptor share this time: storing into it plays the part of a loss report.
  auto lossAt = std::make_shared<LossTime>(0);
  // The first call returns a factory and the second call makes the interceptor.
  auto made = playoutInterceptor(PlayoutSettings{}, lossAt)();
  ASSERT_TRUE(made);
  std::vector<rtc::RtpHeader> seen;
  // Takes the place of the next writer in the chain and keeps each header as the interceptor
  // passed it on.
  rtc::RtpWriter record = [&](const rtc::RtpHeader& h, std::span<const uint8_t>, const rtc::Attributes&) -> Result<size_t> {
    seen.push_back(h);
    return size_t{0};
  };
  rtc::StreamInfo video;
  video.mimeType = "video/H264";
  // The stream's own id, 3, is what the interceptor must write under and what the checks below
  // read.
  video.headerExtensions = {{kPlayoutDelayURI, 3}};
  rtc::RtpWriter w = (*made)->bindLocalStream(video, record);
  const std::vector<uint8_t> payload{1, 2, 3};
  LogCapture log;
  auto send = [&] { ASSERT_TRUE(w(rtc::RtpHeader{}, payload, rtc::Attributes{})); };
  send();
  lossAt->store(steadyNanos());
  send();
  send();
  // The loss is now exactly as old as the hold time and only gets older until the packet is sent,
  // so the cap must be gone without any sleeping.
  lossAt->store(steadyNanos() - kPlayoutLossHoldNs);
  send();
  ASSERT_EQ(seen.size(), 4u);
  auto ext = [&](size_t i) {
    auto e = seen[i].getExtension(3);
    // A missing extension gives a value that no expected payload equals, so the test fails cleanly
    // instead of reading an empty optional.
    return e ? std::vector<uint8_t>(e->begin(), e->end()) : std::vector<uint8_t>{0xFF};
  };
  EXPECT_EQ(ext(0), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(ext(1), (std::vector<uint8_t>{0, 0, 20}));
  EXPECT_EQ(ext(2), (std::vector<uint8_t>{0, 0, 20}));
  EXPECT_EQ(ext(3), (std::vector<uint8_t>{0, 0, 0}));
  // Four packets give two lines: the first packet is at zero already and the third repeats the
  // capped state, so neither is a switch.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "playout: the phone reports losses -- it may buffer up to 200 ms to wait for resends",
                                "playout: no losses for 15s -- back to zero buffering"}));

  // Sound, and video that did not negotiate the extension, pass untouched.
  rtc::StreamInfo audio = video;
  audio.mimeType = "audio/opus";
  rtc::StreamInfo plain;
  plain.mimeType = "video/H264";
  for (const auto& info : {audio, plain}) {
    seen.clear();
    rtc::RtpWriter other = (*made)->bindLocalStream(info, record);
    ASSERT_TRUE(other(rtc::RtpHeader{}, payload, rtc::Attributes{}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].getExtension(3)) << info.mimeType;
  }
}

TEST(ExitWhy, Texts) {
  using platform::ChildExit;
  // The fields are whether the program exited by itself, its exit code, the signal and an error
  // from waiting. Small codes are shown in decimal and the large Windows status codes in
  // hexadecimal, with an explanation only for those that are known.
  struct {
    ChildExit e;
    const char* want;
  } cases[] = {
      {{true, 0, 0, ""}, "exit 0"},
      {{true, 3, 0, ""}, "exit 3"},
      {{true, 0xC0000005, 0, ""}, "exit 0xC0000005: it crashed (access violation)"},
      {{true, 0xC000001D, 0, ""}, "exit 0xC000001D: an instruction this processor does not have"},
      {{true, 0xC0000135, 0, ""}, "exit 0xC0000135: a DLL it needs is missing"},
      {{true, 0xC0000139, 0, ""}, "exit 0xC0000139: a function it needs is missing from a DLL"},
      {{true, 0xC0000409, 0, ""}, "exit 0xC0000409"},
      {{true, 0x8000000A, 0, ""}, "exit 0x8000000A"},
      {{false, 0, 9, ""}, "signal: killed"},
      {{false, 0, 0, "wait: no child processes"}, "wait: no child processes"},
  };
  for (auto& c : cases) EXPECT_EQ(exitWhy(c.e), c.want);
}

// The result carries its own ": " in front, or is empty, so a caller can append it to a message
// without checking. The cut at 160 characters does not count that prefix.
TEST(FirstLine, SkipsBlankLinesTrimsAndCuts) {
  EXPECT_EQ(firstLine(""), "");
  EXPECT_EQ(firstLine("\n  \r\n"), "");
  EXPECT_EQ(firstLine("\n\t boom here \r\nnext"), ": boom here");
  EXPECT_EQ(firstLine(std::string(200, 'x')), ": " + std::string(160, 'x'));
}

// Starts a real shell script and hands the child over to ffproc::watch. It throws when the start
// fails, because a gtest ASSERT cannot be used in a function that returns a value.
std::shared_ptr<ffproc> sh(const std::string& script, bool withStdin = false, bool debug = false) {
  platform::ChildOptions o;
  o.pipeStdin = withStdin;
  auto c = platform::startChild("/bin/sh", {"-c", script}, o);
  if (!c) throw std::runtime_error(c.error().text());
  return ffproc::watch(std::move(*c), debug);
}

TEST(Ffproc, KeepsTheLastEightStderrLinesAndLogsThemWhenAsked) {
  LogCapture log;
  // Eleven pieces reach standard error, ten full lines and one without a newline. Keeping eight
  // drops line1 to line3, and the unfinished last piece still counts as a line.
  auto p = sh("for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i >&2; done; echo to-stdout; printf 'no newline' >&2; exit 4",
              false, true);
  ASSERT_TRUE(p->exited().waitFor(10s));
  EXPECT_EQ(p->tail(), "line4 | line5 | line6 | line7 | line8 | line9 | line10 | no newline");
  EXPECT_EQ(exitWhy(*p->exitStatus()), "exit 4");
  // line1 has already left the tail, so finding it here shows that the log gets the lines as they
  // come and not from the tail.
  EXPECT_TRUE(log.contains("ffmpeg: line1"));
  EXPECT_FALSE(log.contains("to-stdout")) << "standard output is not connected";
}

TEST(Ffproc, NoStderrAndQuietWithoutDebug) {
  LogCapture log;
  auto p = sh("echo only-stdout; exit 0");
  ASSERT_TRUE(p->exited().waitFor(10s));
  // A placeholder instead of an empty string, so that a message built from the tail still says
  // something.
  EXPECT_EQ(p->tail(), "(no stderr)");
  EXPECT_TRUE(p->exitStatus()->success());
  EXPECT_TRUE(log.messages().empty());
}

TEST(Ffproc, StandardInputReachesTheProgram) {
  auto p = sh("read a; echo got:$a >&2; read b; echo then:$b >&2", true);
  ASSERT_TRUE(p->hasStdin());
  // Each write ends in a newline because the shell's read waits for one, and the script exits only
  // after both lines have arrived.
  ASSERT_TRUE(p->writeStdin("one\n"));
  ASSERT_TRUE(p->writeStdin("two\n"));
  ASSERT_TRUE(p->exited().waitFor(10s));
  EXPECT_EQ(p->tail(), "got:one | then:two");
  // Closing after the program has ended is allowed, and from then on a write is refused.
  p->closeStdin();
  EXPECT_FALSE(p->hasStdin());
  EXPECT_FALSE(p->writeStdin("late\n"));
}

TEST(Ffproc, WritingToAnEncoderThatHasExitedIsAnErrorNotTheEndOfTheAgent) {
  auto p = sh("exit 0", true);
  // Waiting first makes sure the reading end is closed. Otherwise the write could still land in
  // the pipe's buffer and succeed.
  ASSERT_TRUE(p->exited().waitFor(10s));
  // The pipe's reader is gone: the write fails with EPIPE instead of raising SIGPIPE.
  auto r = p->writeStdin(std::string(1 << 16, 'k'));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("broken pipe"), std::string::npos) << r.error().text();
}

TEST(Ffproc, ClosingStdinEndsAReader) {
  // cat ends only at the end of its input, so the script gets to its echo only if closeStdin
  // really closes the last writing end.
  auto p = sh("cat >/dev/null; echo eof >&2", true);
  p->closeStdin();
  ASSERT_TRUE(p->exited().waitFor(10s));
  EXPECT_EQ(p->tail(), "eof");
}

TEST(Ffproc, KillAnyNumberOfTimesAndWithoutStdin) {
  // exec replaces the shell with sleep, so the kill hits the process that is running and leaves no
  // orphan behind.
  auto p = sh("exec sleep 30");
  EXPECT_FALSE(p->hasStdin());
  EXPECT_FALSE(p->writeStdin("x"));
  p->kill();
  p->kill();
  ASSERT_TRUE(p->exited().waitFor(10s));
  EXPECT_EQ(exitWhy(*p->exitStatus()), "signal: killed");
  p->kill();  // after it was reaped: nothing happens
}

TEST(Ffproc, DroppingTheLastOwnerEndsTheProcess) {
  auto p = sh("exec sleep 30");
  // The id has to be read before the reset, since no owner is left to ask afterwards.
  int64_t pid = p->pid();
  ASSERT_GT(pid, 0);
  p.reset();
  // The process is gone once its id no longer names a live child of ours.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that was not
    // yet reaped still exists, so this also checks the reaping. The 10 s deadline is shorter than
    // the 30 s sleep, so the program's natural end cannot pass the test.
    gone = ::kill(static_cast<pid_t>(pid), 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(StartFFmpeg, RefusedDesktopStartsNothing) {
  int starts = 0;
  FFmpegHost host;
  // The second value says whether this screen may be captured. Being false, it must stop
  // startFFmpeg before the starter is called.
  host.captureState = [] { return CaptureState{"locked", false}; };
  host.start = [&](const Config&, const std::vector<std::string>&, bool, const std::string&)
      -> Result<std::shared_ptr<ffproc>> {
    starts++;
    return fail("not reached");
  };
  auto r = startFFmpeg(Config{}, {}, false, host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the screen is one system mode may not show (locked)");
  EXPECT_EQ(starts, 0);
}

TEST(StartFFmpeg, StarterGetsTheDesktopAndTheStdinFlag) {
  std::string seenDesktop;
  bool seenStdin = false;
  FFmpegHost host;
  host.captureState = [] { return CaptureState{"prompt", true}; };
  host.captureDesktop = [] { return std::string("Winlogon"); };
  host.start = [&](const Config&, const std::vector<std::string>&, bool withStdin, const std::string& desktop)
      -> Result<std::shared_ptr<ffproc>> {
    seenDesktop = desktop;
    seenStdin = withStdin;
    return fail("stand-in");
  };
  EXPECT_FALSE(startFFmpeg(Config{}, {}, true, host));
  EXPECT_EQ(seenDesktop, "Winlogon");
  EXPECT_TRUE(seenStdin);
  // The ordinary starter starts on the named desktop (system mode); a program that cannot
  // start there is an error that names it.
  Config missing;
  missing.FFmpeg = "/nonexistent/ffmpeg";
  auto r = startCapture(missing, {}, false, "Winlogon");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("/nonexistent/ffmpeg"), std::string::npos) << r.error().text();
}

TEST(StartFFmpeg, MissingProgramIsAnError) {
  Config cfg;
  cfg.FFmpeg = "/nonexistent/ffmpeg";
  // No host is given, so this goes through the default one and really tries to start the program.
  auto r = startFFmpeg(cfg, {"-version"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "fork/exec /nonexistent/ffmpeg: no such file or directory");
}

TEST(NoteScreen, FirstOkIsSilentAndChangesAreTold) {
  std::vector<std::string> told;
  CaptureSetup s;
  s.onScreen = [&](const std::string& st) { told.push_back(st); };
  // The capture is only constructed, never started: noteScreen is called directly with the states.
  capture c(s);
  c.noteScreen("ok");
  c.noteScreen("ok");
  EXPECT_TRUE(told.empty()) << "the first ok of a capture is silent";
  c.noteScreen("protected");
  c.noteScreen("protected");
  // This "ok" is told because another state came before it. Repeated states are dropped, so the
  // seven calls give four messages.
  c.noteScreen("ok");
  c.noteScreen("locked");
  c.noteScreen("ok");
  EXPECT_EQ(told, (std::vector<std::string>{"protected", "ok", "locked", "ok"}));
  EXPECT_EQ(c.screen(), "ok");
}

TEST(NoteScreen, AFirstStateOtherThanOkIsTold) {
  std::vector<std::string> told;
  CaptureSetup s;
  s.onScreen = [&](const std::string& st) { told.push_back(st); };
  capture c(s);
  c.noteScreen("signin");
  EXPECT_EQ(told, (std::vector<std::string>{"signin"}));
}

TEST(SetLevel, StoresTheRateAndCollapsesRequests) {
  std::vector<int64_t> rates;
  CaptureSetup s;
  // Takes the place of the pacer and records each rate it is given.
  s.pace = [&](int64_t k) { rates.push_back(k); };
  capture c(s);
  c.setLevel("med");
  c.setLevel("bogus");
  c.setLevel("min");
  // The unknown name in between neither changed the level nor prevented the valid one after it.
  EXPECT_EQ(c.level(), "min");
  EXPECT_EQ(rates, (std::vector<int64_t>{4000, 900})) << "an unknown level leaves the pacer alone";
}

}  // namespace
}  // namespace quor::video
