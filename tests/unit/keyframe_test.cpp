// Keyframes on request: recognising the first packet of a keyframe in H.264 and H.265
// payloads, the timing rules that drop requests that come too soon, the controller that
// learns how far ahead to place a keyframe, and the probe of the encoder program.
#include <gtest/gtest.h>

#include <vector>

#include "host/video/keyframe.h"
#include "host/video/levels.h"
#include "tests/fakes/temp_dir.h"

namespace quor::video {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A default TimePoint is the clock's epoch, 1000 hours before at(0ms), so a time that was never
// set can't pass for a recent one.
const TimePoint kT0 = Clock::time_point{} + std::chrono::hours(1000);
TimePoint at(std::chrono::milliseconds ms) { return kT0 + ms; }

// One table row for either codec. The name becomes part of the test's name, so it must be unique
// within its table and hold just letters, digits and underscores.
struct StartCase {
  const char* name;
  Bytes payload;
  bool key;
};

// GoogleTest finds this by argument type and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class H264Start : public ::testing::TestWithParam<StartCase> {};
TEST_P(H264Start, Detects) { EXPECT_EQ(isKeyframeStart(GetParam().payload), GetParam().key); }
// The unit type is the low five bits of the first byte: 0x65 and 0x25 both give 5, an IDR slice,
// whatever their priority bits. 0x78 gives 24, an aggregate: one header byte and a two-byte size
// come before the first inner unit, so its type is at index 3 and three bytes are too few. 0x7C
// gives 28, a fragment: the second byte holds the start bit 0x80 and the real type, so 0x85 starts
// an IDR while 0x05 continues one and 0x45 ends one.
INSTANTIATE_TEST_SUITE_P(
    Table, H264Start,
    ::testing::Values(StartCase{"empty", {}, false}, StartCase{"idr", {0x65, 0x88}, true},
                      StartCase{"idr_low_priority", {0x25}, true}, StartCase{"sps", {0x67, 0x42}, true},
                      StartCase{"pps", {0x68, 0xCE}, false}, StartCase{"non_idr_slice", {0x41, 0x9A}, false},
                      StartCase{"sei", {0x06, 0x05}, false},
                      StartCase{"stap_a_sps_first", {0x78, 0x00, 0x04, 0x67, 0x42}, true},
                      StartCase{"stap_a_idr_first", {0x78, 0x00, 0x04, 0x65}, true},
                      StartCase{"stap_a_pps_first", {0x78, 0x00, 0x02, 0x68, 0xCE}, false},
                      StartCase{"stap_a_too_short", {0x78, 0x00, 0x04}, false},
                      StartCase{"fu_a_idr_start", {0x7C, 0x85, 0x00}, true},
                      StartCase{"fu_a_idr_continues", {0x7C, 0x05, 0x00}, false},
                      StartCase{"fu_a_idr_end", {0x7C, 0x45, 0x00}, false},
                      StartCase{"fu_a_non_idr_start", {0x7C, 0x81, 0x00}, false},
                      StartCase{"fu_a_one_byte", {0x7C}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// H.265 unit headers: the type sits in bits 1-6 of the first of two bytes.
uint8_t h265(uint8_t type) { return static_cast<uint8_t>(type << 1); }

class H265Start : public ::testing::TestWithParam<StartCase> {};
TEST_P(H265Start, Detects) { EXPECT_EQ(isKeyframeStartH265(GetParam().payload), GetParam().key); }
// An aggregate (48) has two header bytes and a two-byte size, so the first inner unit is at index
// 4. A fragment (49) keeps the start bit and a six-bit type in its third byte, and counts just
// when it starts a keyframe picture: 0x80 | 32 is a parameter set and gives false. Unlike in
// H.264, a whole PPS does count. The last row reads as type 50, since 0x65 shifted right by one is
// 50.
INSTANTIATE_TEST_SUITE_P(
    Table, H265Start,
    ::testing::Values(StartCase{"one_byte", {h265(19)}, false}, StartCase{"bla_16", {h265(16), 1}, true},
                      StartCase{"idr_w_radl_19", {h265(19), 1}, true}, StartCase{"cra_21", {h265(21), 1}, true},
                      StartCase{"reserved_irap_22", {h265(22), 1}, false}, StartCase{"trail_r", {h265(1), 1}, false},
                      StartCase{"vps", {h265(32), 1}, true}, StartCase{"sps", {h265(33), 1}, true},
                      StartCase{"pps", {h265(34), 1}, true}, StartCase{"sei", {h265(39), 1}, false},
                      StartCase{"ap_vps_first", {h265(48), 1, 0x00, 0x10, h265(32), 1}, true},
                      StartCase{"ap_trail_first", {h265(48), 1, 0x00, 0x10, h265(1), 1}, false},
                      StartCase{"ap_too_short", {h265(48), 1, 0x00, 0x10}, false},
                      StartCase{"fu_idr_start", {h265(49), 1, 0x80 | 19}, true},
                      StartCase{"fu_idr_continues", {h265(49), 1, 19}, false},
                      StartCase{"fu_trail_start", {h265(49), 1, 0x80 | 1}, false},
                      StartCase{"fu_vps_start_is_not_a_picture", {h265(49), 1, 0x80 | 32}, false},
                      StartCase{"fu_two_bytes", {h265(49), 1}, false},
                      StartCase{"h264_idr_byte_is_not_h265", {0x65, 0x88}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(KeyframeWait, DoublesPerStrikeUpToFourSeconds) {
  const std::vector<std::chrono::nanoseconds> want{1s, 2s, 4s, 4s, 4s};
  for (size_t s = 0; s < want.size(); s++) EXPECT_EQ(keyframeWait(static_cast<int64_t>(s)), want[s]) << s;
  // Doubling a second 1000 times would overflow, so the cap has to hold for large counts too.
  EXPECT_EQ(keyframeWait(1000), 4s);
}

// Times are milliseconds after kT0. The rows sit on both sides of a limit, such as 1999 and 2000,
// so a change from "at least" to "more than" is caught.
struct DueCase {
  const char* name;
  int lastKFms;     // when the latest run started
  int lastSeenMs;   // when a keyframe start was last seen
  int nowMs;
  bool broken;
  // Keyframes already made in the present series; each one doubles the wait, up to the cap.
  int64_t strikes;
  bool due;
};

void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }

class KeyframeDue : public ::testing::TestWithParam<DueCase> {};
TEST_P(KeyframeDue, Decides) {
  const DueCase& c = GetParam();
  EXPECT_EQ(keyframeDue(at(std::chrono::milliseconds(c.nowMs)), at(std::chrono::milliseconds(c.lastKFms)),
                        at(std::chrono::milliseconds(c.lastSeenMs)), c.broken, c.strikes),
            c.due);
}
// With a keyframe seen after the run started, the wait counts from that sighting: 1 s doubled per
// strike, or 400 ms doubled per strike when broken, both capped at 4 s. Three strikes while broken
// give 400 * 8 = 3200 ms; a fourth would give 6400 and is cut to 4000. If the last sighting is not
// later than the run's start, the 2 s grace applies instead, even when broken: in the third row
// 1000 ms have passed, more than 400, and the answer is still no.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyframeDue,
    ::testing::Values(
        // No keyframe since the latest run started: its own keyframe gets 2 s.
        DueCase{"restart_keyframe_pending_1999ms", 10000, 5000, 11999, false, 0, false},
        DueCase{"restart_keyframe_missing_2s", 10000, 5000, 12000, false, 0, true},
        DueCase{"seen_at_run_start_counts_as_not_after", 10000, 10000, 11000, true, 0, false},
        DueCase{"seen_999ms_ago", 0, 1000, 1999, false, 0, false},
        DueCase{"seen_1s_ago", 0, 1000, 2000, false, 0, true},
        DueCase{"one_strike_waits_2s", 0, 1000, 2999, false, 1, false},
        DueCase{"one_strike_after_2s", 0, 1000, 3000, false, 1, true},
        DueCase{"three_strikes_wait_4s", 0, 1000, 4999, false, 3, false},
        DueCase{"broken_after_400ms", 0, 1000, 1400, true, 0, true},
        DueCase{"broken_399ms", 0, 1000, 1399, true, 0, false},
        DueCase{"broken_half_second", 0, 1000, 1500, true, 0, true},
        DueCase{"not_broken_half_second", 0, 1000, 1500, false, 0, false},
        DueCase{"broken_three_strikes_3200ms", 0, 1000, 4200, true, 3, true},
        DueCase{"broken_three_strikes_3199ms", 0, 1000, 4199, true, 3, false},
        DueCase{"broken_four_strikes_capped_4s", 0, 1000, 4999, true, 4, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(KfTiming, RestartModeDropsTheSecondRequestUntilTheNewRunsKeyframe) {
  kfTiming t;
  t.lastKF = at(0ms);
  t.lastKFSeen = at(100ms);
  // 5100 - 100 gives the 5 s in the text. This request also becomes the first strike of a series.
  auto first = t.request(at(5100ms), false);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "keyframe: new one (still asked for 5s after the last)");
  t.lastKF = at(5150ms);  // the loop started a fresh run
  EXPECT_FALSE(t.request(at(5400ms), false)) << "no keyframe seen since the run started and 2 s have not passed";
  // 7150 - 5150 is exactly the 2 s grace. The request made at 5100 is less than 5 s old, so this
  // is the second in a row, and two strikes make the next wait 4 s.
  auto late = t.request(at(7150ms), false);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late,
            "keyframe: new one (the restart's keyframe had not left after 2s; 2 in a row, the next waits up to 4s)");
}

TEST(KfTiming, StrikesLengthenTheWaitAndResetAfterFiveSeconds) {
  kfTiming t;
  t.lastKFSeen = at(1000ms);
  ASSERT_TRUE(t.request(at(6000ms), false));  // strike 1
  t.seen(at(6100ms));
  ASSERT_TRUE(t.request(at(8100ms), false));  // 2 s after the last seen: strike 2
  t.seen(at(8200ms));
  // 12100 - 8200 is 3.9 s, just short of the 4 s that two strikes demand.
  EXPECT_FALSE(t.request(at(12100ms), false)) << "a third within 5 s waits 4 s after the last seen keyframe";
  // Two clocks matter here: 4 s since the keyframe seen at 8200 allows the request, and 4.1 s
  // since the one made at 8100 keeps the series going.
  auto third = t.request(at(12200ms), false);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "keyframe: new one (still asked for 4s after the last; 3 in a row, the next waits up to 4s)");
  t.seen(at(12300ms));
  // The series has expired, so the line names no count, and the wait is back to 1 s. The 5.9 s
  // runs from the sighting at 12300, not from the request at 12200.
  auto reset = t.request(at(18200ms), false);  // 6 s after the last one made
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, "keyframe: new one (still asked for 5.9s after the last)");
}

TEST(KfTiming, BrokenIsHonouredSoonerAndClearedByAKeyframe) {
  kfTiming t;
  t.lastKFSeen = at(1000ms);
  // 500 ms is under the healthy wait of 1 s but over the broken wait of 400 ms, so the flag alone
  // decides between these two calls.
  EXPECT_FALSE(t.request(at(1500ms), false));
  auto line = t.request(at(1500ms), true);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "keyframe: new one (a packet the phone needs was refused, 500ms after the last)");
  t.seen(at(1600ms));
  EXPECT_FALSE(t.broken);
  // Shows that the flag is really gone: one strike makes a healthy stream wait 2 s, so 900 ms is
  // too soon, while a broken one would wait just 800 ms.
  EXPECT_FALSE(t.request(at(2500ms), false));
}

TEST(KfEpisode, CountsOnlyWithinFiveSeconds) {
  kfEpisode e;
  // A fresh episode has no strikes. The count is judged when it is read: it stands while the last
  // keyframe made is under 5 s old and reads as 0 from exactly 5 s on.
  EXPECT_EQ(e.current(at(0ms)), 0);
  e.made = at(0ms);
  e.strikes = 2;
  EXPECT_EQ(e.current(at(4999ms)), 2);
  EXPECT_EQ(e.current(at(5000ms)), 0);
}

// The walk a session's level and a keyframe command's frame rate share.
TEST(LevelWithin, WalksDownToTheCeiling) {
  // The walk goes down and never up: "lo" stays "lo" under a ceiling of 60. An unknown name starts
  // from the top, so "bogus" at 30 ends at "med" as "hi" does. "min" is the bottom and is returned
  // even for a ceiling of 10.
  struct {
    const char* asked;
    int64_t ceiling;
    const char* want;
  } cases[] = {
      {"hi", 60, "hi"},   {"hi", 30, "med"},  {"med", 60, "med"},    {"hi", 20, "lo"},      {"hi", 15, "min"},
      {"hi", 10, "min"},  {"lo", 60, "lo"},   {"bogus", 60, "hi"},   {"bogus", 30, "med"},  {"min", 60, "min"},
  };
  for (auto& c : cases) EXPECT_EQ(levelWithin(c.asked, c.ceiling), c.want) << c.asked << " @" << c.ceiling;
}

TEST(KfController, StartingMargins) {
  struct {
    const char* family;
    int64_t fps;
    int64_t margin;
  } cases[] = {{"nvenc", 30, 6}, {"nvenc", 60, 10}, {"mf", 30, 16}, {"mfhw", 30, 8}, {"x264", 20, 4}, {"qsv", 15, 4}};
  for (auto& c : cases) {
    // A new memory for each case, so that no case starts from a margin another one learned.
    kfMemory mem;
    kfController k(c.family, c.fps, mem);
    EXPECT_EQ(k.margin(), c.margin) << c.family << "/" << c.fps;
    EXPECT_EQ(k.floor(), 2);
    EXPECT_EQ(k.key(), std::string(c.family) + "/" + std::to_string(c.fps));
  }
}

TEST(KfController, OneRequestAtATimeAMissRaisesAndHitsLower) {
  kfMemory mem;
  kfController k("nvenc", 30, mem);
  auto r = k.request(at(0ms), 100, 30);
  EXPECT_TRUE(r.asked);
  // The current frame plus the margin: 100 + 6.
  EXPECT_EQ(r.frame, 106);
  // Due 6/30 s + 0.3 s = 500 ms later.
  EXPECT_FALSE(k.request(at(499ms), 110, 30).asked);
  // The first request is now overdue, and asking again is what records the miss. The failed margin
  // 6 puts the floor at 7, the margin grows by 4 to 10, and the new target is 115 + 10 = 125.
  auto again = k.request(at(500ms), 115, 30);  // a miss
  EXPECT_TRUE(again.asked);
  EXPECT_EQ(k.floor(), 7);
  EXPECT_EQ(k.margin(), 10);
  EXPECT_EQ(again.frame, 125);
  k.saw(at(499ms));  // before it was asked: not this one
  EXPECT_EQ(k.summary(), "keyframes on request: 2 asked, 0 landed, 1 missed; now aiming 10 frames ahead");
  k.saw(at(600ms));
  // The keyframe at 600 ms was the first hit and these are the second and third. Each request is
  // answered 10 ms later, so the next one finds nothing outstanding and counts no miss.
  for (int i = 1; i < 3; i++) {
    ASSERT_TRUE(k.request(at(std::chrono::milliseconds(1000 * i)), 200, 30).asked);
    k.saw(at(std::chrono::milliseconds(1000 * i + 10)));
  }
  EXPECT_EQ(k.margin(), 9) << "three hits in a row lower the margin by one";
  EXPECT_EQ(k.summary(), "keyframes on request: 4 asked, 3 landed, 1 missed; now aiming 9 frames ahead");
}

TEST(KfController, MarginNeverPassesSixtyNorFallsBelowTheFloor) {
  kfMemory mem;
  kfController k("mf", 60, mem);
  TimePoint t = at(0ms);
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(k.request(t, 0, 60).asked);
    // Even the largest margin is due after 60/60 + 0.3 = 1.3 s, so ten seconds later the request
    // is certainly overdue and the next call counts a miss.
    t += 10s;  // every one missed
  }
  EXPECT_EQ(k.margin(), 60);
  EXPECT_EQ(k.floor(), 61) << "the margin that failed last is forbidden too";
  // Nine hits would lower the margin three times. The floor, one above the cap, stops that, and
  // the margin stays at the cap instead of rising to the floor.
  for (int i = 0; i < 9; i++) {
    k.request(t, 0, 60);
    k.saw(t);
    t += 10s;
  }
  EXPECT_EQ(k.margin(), 60) << "the floor forbids margins that failed";
}

TEST(KfController, RemembersMarginsOnlyAfterALanding) {
  kfMemory mem;
  {
    // The controller lives in an inner scope while the memory stays outside, so what is read back
    // below comes from the memory alone.
    kfController k("nvenc", 30, mem);
    EXPECT_EQ(k.summary(), "");
    k.request(at(0ms), 0, 30);
    k.request(at(1s), 0, 30);  // miss: margin 10, floor 7
    k.remember();
    EXPECT_FALSE(mem.get("nvenc/30")) << "nothing landed";
    // A sighting at the same instant as the request counts as its landing, which is what lets
    // remember() store the margin.
    k.saw(at(1s));
    k.remember();
  }
  auto m = mem.get("nvenc/30");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->margin, 10);
  EXPECT_EQ(m->floor, 7);
  kfController next("nvenc", 30, mem);
  EXPECT_EQ(next.margin(), 10);
  EXPECT_EQ(next.floor(), 7);
  // Memory is kept per family and frame rate. The margin of 10 proves nothing here, as it is also
  // the starting value for nvenc at 60; the floor of 2 instead of 7 shows that nothing was carried
  // over.
  kfController other("nvenc", 60, mem);
  EXPECT_EQ(other.margin(), 10);
  EXPECT_EQ(other.floor(), 2);
}

// The frame number goes into a condition that is true for that one frame, and the newline ends the
// command.
TEST(KeyframeCommand, Text) { EXPECT_EQ(keyframeCommand(106), "cmetadata@kf -1 enable eq(n,106)\n"); }

TEST(KfMode, LogLines) {
  // The two arguments are the mode names that keyframeProbe returns.
  EXPECT_EQ(kfModeLine("command"), "keyframes: on request, made by the running encoder");
  EXPECT_EQ(kfModeLine("restart"),
            "keyframes: on request, by starting a fresh encoder (this ffmpeg cannot be told at run time)");
}

// The probe against stand-in programs: one that takes the options, one that refuses
// them, one that hangs and one that is not there.
TEST(KeyframeProbe, Outcomes) {
  testing::TempDir dir;
  // Writes a small shell program and marks it executable; without that permission it could not be
  // started, and each case would report the same failure.
  auto script = [&](const char* name, const char* body) {
    auto p = dir.write(name, std::string("#!/bin/sh\n") + body + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  };
  // The one outcome that allows commands to the running encoder. The failures below all fall back
  // to "restart" with a reason.
  auto ok = keyframeProbe(script("ok", "exit 0"), 10s);
  EXPECT_EQ(ok.mode, "command");
  EXPECT_EQ(ok.reason, "");

  // The reason is the exit code and the message from the error stream; the blank line before it
  // and the spaces around it are dropped.
  auto refused = keyframeProbe(script("refuses", "echo '' >&2; echo '  Invalid keyframe spec scd_metadata  ' >&2; exit 8"), 10s);
  EXPECT_EQ(refused.mode, "restart");
  EXPECT_EQ(refused.reason, "exit 8: Invalid keyframe spec scd_metadata");

  // The shell kills itself, so there is a signal to report and no exit code.
  auto crashed = keyframeProbe(script("crashes", "kill -SEGV $$"), 10s);
  EXPECT_EQ(crashed.mode, "restart");
  EXPECT_EQ(crashed.reason, "signal: segmentation fault");

  // exec puts sleep in the shell's own process, so ending that one process leaves no child running
  // on.
  auto hang = keyframeProbe(script("hangs", "exec sleep 30"), 200ms);
  EXPECT_EQ(hang.mode, "restart");
  EXPECT_EQ(hang.reason, "no answer in 200ms");

  auto missing = keyframeProbe((dir / "absent").string(), 10s);
  EXPECT_EQ(missing.mode, "restart");
  EXPECT_EQ(missing.reason, "it could not be started: fork/exec " + (dir / "absent").string() +
                                ": no such file or directory");
}

}  // namespace
}  // namespace quor::video
