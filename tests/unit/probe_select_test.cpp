// Encoder probing and selection without ffmpeg: a stand-in probe answers for each family,
// so the rules can be checked exactly: the search order and its notes, the start-up
// choice with its log lines and fallback, the encoder options, the PSNR verdict of the
// GPU conversion check, the H.265 probe and the codec of a session.
#include <gtest/gtest.h>

#include "tests/fakes/xvfb.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "host/video/encoders.h"
#include "host/video/encsettings.h"
#include "host/video/families.h"

namespace quor::video {
namespace {

using namespace std::chrono_literals;

// What the stand-in probe answers for a family: frames, or an error text.
struct Answer {
  int64_t frames = 0;
  std::string error;
};

// One recorded probe. Of the level only the frame rate is kept, which is enough to tell which
// level was asked for.
struct ProbeCall {
  std::string family;
  int64_t levelFps = 0;
  std::chrono::nanoseconds limit{};
  encOpts opts;
};

// Answers each family from a fixed table and records the calls in order, so a test can check both
// what was chosen and what was tried on the way.
class FakeProbe {
 public:
  explicit FakeProbe(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {}
  ProbeFn fn() {
    // The returned function holds a pointer to this object, so the FakeProbe must outlive every
    // use of it.
    return [this](std::string_view family, const Level& level, std::chrono::nanoseconds limit, const encOpts& opts)
               -> Result<int64_t> {
      // Recorded before the answer is looked up, so a probe the test did not expect shows up in
      // calls too.
      calls.push_back({std::string(family), level.FPS, limit, opts});
      auto it = answers_.find(std::string(family));
      // A family without an entry fails instead of passing, so a search can't end on it by
      // accident.
      if (it == answers_.end()) return fail("not answered");
      if (!it->second.error.empty()) return fail(it->second.error);
      return it->second.frames;
    };
  }
  // Repeats are kept, which lets a test see that a family was probed twice.
  std::vector<std::string> families() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.family);
    return out;
  }
  std::vector<ProbeCall> calls;

 private:
  std::map<std::string, Answer> answers_;
};

// The start-up decisions are values now; nothing process-wide to reset between tests.
class ProcessWide : public ::testing::Test {};

struct SearchCase {
  const char* name;
  std::map<std::string, Answer> answers;
  std::string chosen;
  // One note for each family probed, in probing order; families after the chosen one have none.
  std::vector<std::string> notes;
};
// GoogleTest finds this by the argument's namespace and prints the case's name; otherwise it would
// dump the bytes of the struct.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class Search : public ::testing::TestWithParam<SearchCase> {};

TEST_P(Search, ProbesInOrderAndStopsAtTheFirstThatPasses) {
  const auto& c = GetParam();
  FakeProbe probe(c.answers);
  encOpts opts;
  // An arbitrary value that must turn up unchanged in each probe, to show that the caller's
  // options are passed through.
  opts.Quality = 70;
  ProbeChoice got = probeEncoder(kEncoderCandidates, 1500ms, opts, probe.fn());
  EXPECT_EQ(got.family, c.chosen);
  EXPECT_EQ(got.notes, c.notes);
  // This is what proves that the search stops: in the first case x264 would pass with 50 frames,
  // yet there is one note and so one call. The assertion also fails if a probe left no note.
  ASSERT_EQ(probe.calls.size(), c.notes.size());
  for (const auto& call : probe.calls) {
    EXPECT_EQ(call.levelFps, 20) << "probes run at level lo";
    EXPECT_EQ(call.limit, 1500ms);
    EXPECT_EQ(call.opts.Quality, 70);
  }
}

// A family passes from five frames on, so four fail and five succeed. An error text takes the
// place of the frame count in the note, and an empty family name means that nothing passed.
INSTANTIATE_TEST_SUITE_P(
    Table, Search,
    ::testing::Values(
        SearchCase{"first_family_passes_and_ends_the_search",
                   {{"nvenc", {5, ""}}, {"x264", {50, ""}}},
                   "nvenc",
                   {"nvenc: 5 frames OK"}},
        SearchCase{"four_frames_are_not_enough",
                   {{"nvenc", {0, "ffmpeg exited: Cannot load libcuda.so.1"}},
                    {"qsv", {4, ""}},
                    {"mf", {0, ""}},
                    {"x264", {5, ""}}},
                   "x264",
                   {"nvenc: ffmpeg exited: Cannot load libcuda.so.1", "qsv: only 4 frames", "mf: only 0 frames",
                    "x264: 5 frames OK"}},
        SearchCase{"nothing_passes",
                   {{"nvenc", {0, "a"}}, {"qsv", {0, "b"}}, {"mf", {3, ""}}, {"x264", {4, ""}}},
                   "",
                   {"nvenc: a", "qsv: b", "mf: only 3 frames", "x264: only 4 frames"}}));

class Selection_ : public ProcessWide {};

// The configured family gets one probe with its own time limit. When it passes, the config stays
// as it is and nothing is logged.
TEST_F(Selection_, ConfiguredFamilyThatWorksIsKeptWithoutASearch) {
  FakeProbe probe({{"qsv", {5, ""}}});
  Config cfg;
  cfg.Encoder = "qsv";
  LogCapture log;
  auto r = selectEncoder(cfg, {probe.fn()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Selection::Chosen);
  EXPECT_EQ(cfg.Encoder, "qsv");
  EXPECT_EQ(probe.families(), std::vector<std::string>{"qsv"});
  EXPECT_EQ(probe.calls[0].limit, kSelectProbeTime);
  EXPECT_TRUE(log.messages().empty());
}

// A configured family that fails costs one log line and is followed by the full search, which
// writes its result back into cfg.Encoder. The line prints <nil> where the probe gave no error but
// too few frames.
TEST_F(Selection_, ConfiguredFamilyThatFailsGivesWayToTheSearch) {
  struct Case {
    const char* name;
    Answer configured;
    std::string line;
  } cases[] = {
      {"too_few_frames", {4, ""},
       "encoder: qsv is set in the config but does not work here (<nil>, 4 frames); choosing instead"},
      {"error", {0, "ffmpeg exited: unsupported"},
       "encoder: qsv is set in the config but does not work here (ffmpeg exited: unsupported, 0 frames); choosing "
       "instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProbe probe({{"qsv", c.configured}, {"nvenc", {0, "no"}}, {"mf", {0, "no"}}, {"x264", {9, ""}}});
    Config cfg;
    cfg.Encoder = "qsv";
    LogCapture log;
    auto r = selectEncoder(cfg, {probe.fn()});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(cfg.Encoder, "x264");
    // qsv appears twice: first as the configured family, then at its usual place in the search,
    // which does not skip it.
    EXPECT_EQ(probe.families(), (std::vector<std::string>{"qsv", "nvenc", "qsv", "mf", "x264"}));
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.line);
    // The notes are joined with blanks inside brackets. Only the qsv note differs between the two
    // cases: its error text, or the frame count when there was no error.
    EXPECT_EQ(lines[1], "encoder: x264 ([nvenc: no qsv: " + std::string(c.configured.error.empty() ? "only 4 frames"
                                                                                                  : c.configured.error) +
                            " mf: no x264: 9 frames OK])");
  }
}

// With no family configured there is no first probe and no complaint about the config, so the
// search's own line is the only one logged.
TEST_F(Selection_, EmptyCountsAsAutomatic) {
  FakeProbe probe({{"nvenc", {0, "no"}}, {"qsv", {0, "no"}}, {"mf", {6, ""}}});
  Config cfg;
  cfg.Encoder = "";
  LogCapture log;
  ASSERT_TRUE(selectEncoder(cfg, {probe.fn()}).has_value());
  EXPECT_EQ(cfg.Encoder, "mf");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"encoder: mf ([nvenc: no qsv: no mf: 6 frames OK])"});
}

// After the last round the host receives the notes and its answer decides the outcome: true gives
// Restart, false an error that carries the notes.
TEST_F(Selection_, NothingWorks) {
  for (bool switchedBack : {false, true}) {
    SCOPED_TRACE(switchedBack);
    FakeProbe probe({{"nvenc", {0, "a"}}, {"qsv", {0, "b"}}, {"mf", {0, "c"}}, {"x264", {1, ""}}});
    Config cfg;
    // Optional, so that a callback never made differs from one made with an empty list.
    std::optional<std::vector<std::string>> handed;
    std::vector<std::chrono::nanoseconds> paused;
    // The members are set by position: the probe, the handover of the notes, and the pause. The
    // pause only records its length, so the seven seconds of waiting cost the test nothing.
    SelectHost host{probe.fn(),
                    [&](const std::vector<std::string>& notes) {
                      handed = notes;
                      return switchedBack;
                    },
                    [&](std::chrono::nanoseconds d) { paused.push_back(d); }};
    LogCapture log;
    auto r = selectEncoder(cfg, host);
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(*handed, (std::vector<std::string>{"nvenc: a", "qsv: b", "mf: c", "x264: only 1 frames"}));
    EXPECT_EQ(paused, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s})) << "three more rounds, each after a longer pause";
    // One first round and three repeats of four families each: 4 x 4 = 16. That leaves no room for
    // a separate probe of a configured family, so a default Config counts as automatic.
    EXPECT_EQ(probe.calls.size(), 16u);
    EXPECT_TRUE(log.contains("encoder: no family worked ([nvenc: a qsv: b mf: c x264: only 1 frames]); probing again "
                             "in 4s (3 of 3)"));
    if (switchedBack) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, Selection::Restart);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "no working video encoder: [nvenc: a qsv: b mf: c x264: only 1 frames]");
    }
  }
}

// A machine too busy to give ffmpeg frames in the first windows: a later round finds the
// family, and the agent comes up with it.
TEST_F(Selection_, ABusyMachineIsProbedAgainUntilAFamilyWorks) {
  int calls = 0;
  ProbeFn busyThenFree = [&](std::string_view family, const Level&, std::chrono::nanoseconds, const encOpts&) -> Result<int64_t> {
    ++calls;
    // Calls 1 to 8, two full rounds, fail. In the third round nvenc, qsv and mf give 0 frames,
    // which is still too few, and x264 passes with 30.
    if (calls <= 2 * static_cast<int>(kEncoderCandidates.size())) return fail("x11grab: not enough frames");
    return family == "x264" ? 30 : 0;
  };
  std::vector<std::chrono::nanoseconds> paused;
  // The handover returns false, so a selection that gave up would end in an error here and not in
  // Restart.
  SelectHost host{busyThenFree, [](const std::vector<std::string>&) { return false; },
                  [&](std::chrono::nanoseconds d) { paused.push_back(d); }};
  Config cfg;
  LogCapture log;
  auto r = selectEncoder(cfg, host);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, Selection::Chosen);
  EXPECT_EQ(cfg.Encoder, "x264");
  // Two pauses and no third: the round after the 2 s pause succeeds and ends the waiting.
  EXPECT_EQ(paused, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_TRUE(log.contains("encoder: no family worked ([nvenc: x11grab: not enough frames qsv: x11grab: not enough "
                           "frames mf: x11grab: not enough frames x264: x11grab: not enough frames]); probing again in "
                           "1s (1 of 3)"));
}

class EncoderOptions : public ProcessWide {};

// A quality from 1 to 100 is applied for mf and mfhw. Outside that range, or for another family,
// Quality stays 0 and nothing is logged about it.
TEST_F(EncoderOptions, ConstantQualityOnlyForMediaFoundationInRange) {
  struct Case {
    const char* family;
    int64_t quality;
    int64_t applied;
  } cases[] = {{"mf", 50, 50}, {"mfhw", 100, 100}, {"mf", 1, 1}, {"mf", 0, 0}, {"mf", 101, 0}, {"x264", 50, 0},
               {"nvenc", 50, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.quality));
    Config cfg;
    cfg.Encoder = c.family;
    cfg.MFQuality = c.quality;
    LogCapture log;
    // Neither the config nor the second argument asks for GPU conversion, so this check has no
    // part in the result; it fails only because it has to return something.
    encOpts o = applyEncoderOptions(cfg, false, [](const encOpts&) { return Result<void>(fail("never asked")); });
    EXPECT_EQ(o.Quality, c.applied);
    EXPECT_EQ(log.contains("encoder: constant quality"), c.applied != 0);
  }
}

// Either the config or the environment can ask for the conversion, and only then is the check run.
// If it fails, the option is turned off and the log gives the reason, so encoding goes on with
// conversion on the processor.
TEST_F(EncoderOptions, GPUConversionOnlyAfterItsCheck) {
  struct Case {
    const char* name;
    bool inConfig;
    bool inEnv;
    std::optional<std::string> checkError;  // nothing: the check passes
    bool checked;
    bool on;
    const char* line;
  } cases[] = {
      {"not_asked", false, false, std::nullopt, false, false, nullptr},
      {"config_check_passes", true, false, std::nullopt, true, true, "encoder: GPU colour conversion checked and on"},
      {"env_check_passes", false, true, std::nullopt, true, true, "encoder: GPU colour conversion checked and on"},
      {"check_fails", true, false, "it delivered no picture (no frame within 15 s)", true, false,
       "encoder: GPU colour conversion requested but it delivered no picture (no frame within 15 s); converting on "
       "the processor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Encoder = "x264";
    cfg.GPUConvert = c.inConfig;
    // Set by the callback itself, so the test can tell a check that passed from one that was never
    // made.
    bool checked = false;
    LogCapture log;
    encOpts o = applyEncoderOptions(cfg, c.inEnv, [&](const encOpts&) -> Result<void> {
      checked = true;
      if (c.checkError) return fail(*c.checkError);
      return {};
    });
    EXPECT_EQ(checked, c.checked);
    EXPECT_EQ(o.GPUConvert, c.on);
    // A case without a line expects silence: not asking for the conversion is normal and not worth
    // a log entry.
    if (c.line) EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
    else EXPECT_TRUE(log.messages().empty());
  }
}

struct PsnrCase {
  const char* name;
  std::string output;
  std::optional<std::string> error;  // nothing: the pictures match
};
void PrintTo(const PsnrCase& c, std::ostream* os) { *os << c.name; }

class Psnr : public ::testing::TestWithParam<PsnrCase> {};
// The verdict rests on the last "average:" figure in the output. No value in the error field means
// the pictures are close enough.
TEST_P(Psnr, Verdict) {
  auto r = psnrVerdict(GetParam().output);
  if (!GetParam().error) {
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error().text();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), *GetParam().error);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Table, Psnr,
    ::testing::Values(
        PsnrCase{"identical_pictures", "[Parsed_psnr_0 @ 0x1] PSNR y:inf u:inf v:inf average:inf min:inf max:inf\n",
                 std::nullopt},
        PsnrCase{"exactly_45", "PSNR y:46.1 u:44.0 v:44.2 average:45.00 min:45.00 max:45.00\n", std::nullopt},
        PsnrCase{"just_below", "PSNR y:45.3 u:44.0 v:44.2 average:44.9 min:44.9 max:44.9\n",
                 "its picture differs from the processor's (PSNR 44.9 dB)"},
        PsnrCase{"the_last_figure_counts", "average:50.0\nmore\nPSNR average:12.34 min:1\n",
                 "its picture differs from the processor's (PSNR 12.3 dB)"},
        PsnrCase{"no_figure", "Input #0, rawvideo\n  Stream #0:0: Video\nInvalid argument\n",
                 "no PSNR: Invalid argument"},
        PsnrCase{"unreadable_figure", "PSNR average:1.2.3 min:1\n", "PSNR \"1.2.3\" unreadable"}));

class Hevc : public ProcessWide {};

// Three conditions come in turn: the config says "auto" in any case, the family is nvenc or mfhw,
// and a probe gives at least five frames. Each way out logs one line. A value such as "on" counts
// as off.
TEST_F(Hevc, OnlyHardwareFamiliesAskedForAutoAreProbed) {
  struct Case {
    const char* name;
    std::string hevc;
    std::string family;
    std::optional<Answer> answer;  // nothing: no probe is expected
    bool available;
    std::string line;
  } cases[] = {
      {"nvenc_works_any_case", "AUTO", "nvenc", Answer{5, ""}, true,
       "hevc: nvenc's HEVC encoder works (5 frames); offered to phones that decode it in hardware"},
      {"mfhw_too_few", "auto", "mfhw", Answer{4, ""}, false, "hevc: mfhw's HEVC encoder gave only 4 frames; H.264 only"},
      {"nvenc_error", "Auto", "nvenc", Answer{0, "ffmpeg exited: x"}, false,
       "hevc: nvenc's HEVC encoder does not work here (ffmpeg exited: x); H.264 only"},
      {"software_family", "auto", "qsv", std::nullopt, false,
       "hevc: not on this machine (encoder qsv is not a hardware one)"},
      {"switched_off", "", "nvenc", std::nullopt, false, "hevc: off (the config does not switch it on)"},
      {"other_value", "on", "nvenc", std::nullopt, false, "hevc: off (the config does not switch it on)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Answer> answers;
    // Without an expected answer the table stays empty, so a probe made anyway would fail as well
    // as being counted below.
    if (c.answer) answers[c.family] = *c.answer;
    FakeProbe probe(answers);
    Config cfg;
    cfg.Encoder = c.family;
    cfg.HEVC = c.hevc;
    encOpts opts;
    // Set beforehand to show that the probe adds HEVC to the options already chosen and does not
    // start from fresh ones.
    opts.GPUConvert = true;
    LogCapture log;
    EXPECT_EQ(probeHEVC(cfg, opts, probe.fn()), c.available);
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
    // Must stop the test on a mismatch, because the checks below read calls[0].
    ASSERT_EQ(probe.calls.size(), c.answer ? 1u : 0u);
    if (c.answer) {
      EXPECT_TRUE(probe.calls[0].opts.HEVC);
      EXPECT_TRUE(probe.calls[0].opts.GPUConvert) << "the chosen options are kept";
      EXPECT_EQ(probe.calls[0].limit, kSelectProbeTime);
    }
  }
}

// H.265 is used only when the phone asked for it, the encoder can make it and the offer lists it;
// if one of these is missing the session falls back to H.264 without an error.
TEST(SessionCodec, H265NeedsTheAskTheEncoderAndTheOffer) {
  // The codec name is in lower case here on purpose, since offers are matched without regard to
  // case.
  const std::string h265Offer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 98\r\na=rtpmap:96 H264/90000\r\n"
                                "a=rtpmap:98 h265/90000\r\n";
  const std::string h264Offer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";
  struct Case {
    const char* name;
    std::string asked;
    std::string sdp;
    bool hevc;
    const char* codec;
  } cases[] = {
      {"all_three", "h265", h265Offer, true, "h265"},
      {"not_asked", "h264", h265Offer, true, "h264"},
      {"asked_empty", "", h265Offer, true, "h264"},
      {"not_encodable", "h265", h265Offer, false, "h264"},
      {"not_offered", "h265", h264Offer, true, "h264"},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionCodec(c.asked, c.sdp, c.hevc), c.codec) << c.name;
}

// An rtpmap line counts when its codec is H265 in any case at a clock rate of 90000. Blanks around
// the line, either kind of line ending and a further "/1" do no harm, but another rate or another
// attribute does not count.
TEST(SessionCodec, OfferLinesThatCountAsH265) {
  struct Case {
    const char* sdp;
    bool h265;
  } cases[] = {
      {"a=rtpmap:98 H265/90000", true},
      {"  a=rtpmap:98 H265/90000  \r\n", true},
      {"v=0\na=rtpmap:100 h265/90000/1\n", true},
      {"a=rtpmap:98 H265/48000", false},
      {"a=fmtp:98 H265/90000", false},
      {"a=rtpmap:98H265/90000", false},  // no blank before the codec name
      {"a=rtpmap:", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(offerHasH265(c.sdp), c.h265) << c.sdp;
}

}  // namespace
TEST(FFmpegVersion, VersionAndLicenceFromTheVersionOutput) {
  struct Case {
    const char* name;
    std::string out;
    const char* version;
    const char* licence;
  } cases[] = {
      {"debian", "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026\nconfiguration: --prefix=/usr --enable-gpl "
                 "--enable-libx264\nlibavutil 57. 28.100\n",
       "5.1.9", "gpl"},
      {"n_prefix_two_numbers", "ffmpeg version n7.1 Copyright\nconfiguration: --enable-nonfree --enable-gpl\n", "7.1",
       "nonfree"},
      {"lgpl", "ffmpeg version 6.0 Copyright\nconfiguration: --enable-shared\n", "6.0", "lgpl"},
      {"a_git_build_then_a_number", "ffmpeg version N-1234-gabc\nffmpeg version 4.4.2\n", "4.4.2", "lgpl"},
      {"four_numbers_keep_three", "ffmpeg version 1.2.3.4\n", "1.2.3", "lgpl"},
      {"no_version", "something else\n", "", "lgpl"},
  };
  for (const auto& c : cases) {
    FFmpegVersion v = parseFFmpegVersion(c.out);
    EXPECT_EQ(v.version, c.version) << c.name;
    EXPECT_EQ(v.licence, c.licence) << c.name;
  }
}

TEST(FFmpegVersion, ReadFromTheRealProgramOrNothing) {
  auto ffmpeg = quor::testing::findProgram("ffmpeg");
  // An assertion and not an expectation, because the next line dereferences the result.
  ASSERT_TRUE(ffmpeg) << "ffmpeg is installed by scripts/deps";
  FFmpegVersion real = readFFmpegVersion(*ffmpeg, std::chrono::seconds(10));
  EXPECT_FALSE(real.version.empty()) << "the Debian ffmpeg prints its version";
  // Debian builds ffmpeg with --enable-gpl, so a real run must show more than the lgpl default.
  EXPECT_EQ(real.licence, "gpl");
  // An empty path and a program that doesn't exist both leave the two fields empty. The empty
  // licence matters: the parser never returns one in the table above, so it marks a program that
  // could not be read.
  FFmpegVersion none = readFFmpegVersion("", std::chrono::seconds(10));
  EXPECT_TRUE(none.version.empty() && none.licence.empty());
  FFmpegVersion missing = readFFmpegVersion("/nonexistent/ffmpeg", std::chrono::seconds(10));
  EXPECT_TRUE(missing.version.empty() && missing.licence.empty());
}

}  // namespace quor::video
