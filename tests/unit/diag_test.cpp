// The diagnostic reports' own logic: the level a probe request names, the candidates and
// table cells of the encoder probe and the lab, the latency's flip threshold and figures,
// the latency run's command line, and the touch probe's report on machines whose touch
// arrives as touch, as clicks, or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "host/diag/encprobe.h"
#include "host/diag/lab.h"
#include "host/diag/latency.h"
#include "host/diag/touchprobe.h"
#include "host/input/touch.h"

namespace quor::diag {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The request is trimmed and matched without regard to case, so "MED " finds med. An empty request
// falls back to hi silently, while an unknown one falls back with a note that quotes the trimmed
// text in the caller's own case: " High " is quoted as "High".
TEST(EncodeProbe, LevelFromTheRequest) {
  struct Case {
    const char* asked;
    const char* level;
    const char* note;
  } cases[] = {
      {"lo", "lo", ""},
      {"MED ", "med", ""},
      {"  Min\t", "min", ""},
      {"", "hi", ""},
      {"ultra", "hi", "no rung named \"ultra\"; measuring hi instead\n"},
      {" High ", "hi", "no rung named \"High\"; measuring hi instead\n"},
  };
  for (const auto& c : cases) {
    ProbeLevel p = probeLevel(c.asked);
    EXPECT_EQ(p.name, c.level) << c.asked;
    EXPECT_EQ(p.note, c.note) << c.asked;
    // The reference figure comes from the level table itself, so the level column above must hold
    // names that findLevel knows; the result is dereferenced unchecked.
    EXPECT_EQ(p.level.FPS, video::findLevel(c.level)->FPS) << c.asked;
  }
}

// An encoder setting of auto resolves to x264 here, and an explicit family passes through
// unchanged. The header prints the size the level yields on that screen, not the level's nominal
// one: lo on 2560x1440 gives 1920x1080, but hi on 1280x800 stays at 1280x800.
TEST(EncodeProbe, HeaderAndFamily) {
  Config cfg;
  cfg.Encoder = "auto";
  EXPECT_EQ(probeFamily(cfg), "x264");
  cfg.Encoder = "mfhw";
  EXPECT_EQ(probeFamily(cfg), "mfhw");
  EXPECT_EQ(probeHeader("x264", {2560, 1440}, probeLevel("lo"), "1.0.49"),
            "encoder x264 on 2560x1440, level lo (1920x1080, 20 fps, cap 1500 kbps), agent 1.0.49\n");
  EXPECT_EQ(probeHeader("nvenc", {1280, 800}, probeLevel("hi"), "1.0.49"),
            "encoder nvenc on 1280x800, level hi (1280x800, 60 fps, cap 8000 kbps), agent 1.0.49\n");
}

// Each family starts with the same two rows, cbr then vbr, and adds its own alternatives after
// them. Order matters as much as wording, because the checks further down pick rows by index.
TEST(EncodeProbe, CandidatesPerFamily) {
  const video::Level hi = *video::findLevel("hi");
  auto labels = [&](std::string_view family) {
    std::vector<std::string> out;
    for (const auto& c : rateCandidates(family, hi)) out.push_back(c.label);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(labels("x264"), (V{"cbr  (shipping)", "vbr  (candidate)", "alt  crf 23"}));
  EXPECT_EQ(labels("nvenc"), (V{"cbr  (shipping)", "vbr  (candidate)", "alt  cq 21"}));
  EXPECT_EQ(labels("qsv"), (V{"cbr  (shipping)", "vbr  (candidate)", "alt  plain vbr, avg 1/4", "alt  icq 22 (NO cap)"}));
  EXPECT_EQ(labels("mf"), (V{"cbr  (shipping)", "vbr  (candidate)", "alt  quality 70", "alt  ld_vbr, avg 1/4"}));
  EXPECT_EQ(labels("mfhw"), labels("mf"));
  // The shipping and candidate rows are the capture's own rate arguments.
  EXPECT_EQ(rateCandidates("x264", hi)[0].args, video::rateArgs("x264", hi, "cbr"));
  EXPECT_EQ(rateCandidates("x264", hi)[1].args, video::rateArgs("x264", hi, "vbr"));
  // Row 3 of the qsv list is the icq one, as the label check above fixes. A new qsv row placed
  // before it would make this look at other arguments.
  auto icq = rateCandidates("qsv", hi)[3].args;
  EXPECT_EQ(std::find(icq.begin(), icq.end(), "-maxrate"), icq.end()) << "the uncapped mode has no peak";
}

TEST(EncodeProbe, ClipsAndScores) {
  EXPECT_EQ(clipFilter(Clip::Still, {1280, 720, false}), "scale=1280:720");
  // The crop is 240 pixels shorter than the frame, and its top edge moves by 240 times the
  // fraction of the current second. At t=1.5 the offset is 120; at t=2 it jumps back to 0. The
  // offset therefore stays below 240 and the crop stays inside the picture.
  EXPECT_EQ(clipFilter(Clip::Scroll, {1280, 720, false}), "crop=iw:ih-240:0:240*(t-floor(t)),scale=1280:720");
  // A looped still image has no end of its own, so the -t 3 placed before -i is what bounds the
  // clip: 3 s at med's 30 fps make 90 frames.
  EXPECT_EQ(clipArgs("/t/frame.png", *video::findLevel("med")),
            (std::vector<std::string>{"-loop", "1", "-framerate", "30", "-t", "3", "-i", "/t/frame.png"}));
  // The score is the figure after All:, not the per-plane Y, U and V values on the same line.
  // Output without such a figure yields an empty result rather than a zero score, which would read
  // as a very bad picture.
  EXPECT_EQ(ssimFigure("[Parsed_ssim_2 @ 0x1] SSIM Y:0.990 (20.1) U:0.99 V:0.99 All:0.987654 (19.1)\n"), 0.987654);
  EXPECT_EQ(ssimFigure("All:0.5 (3)\nmore\nAll:1.000000 (inf)"), 1.0) << "the last figure counts";
  EXPECT_FALSE(ssimFigure("Conversion failed!"));
}

// With an ffmpeg path that does not exist the probe cannot get its source picture. The header must
// still come out, so the reader sees what was to be measured, and the report ends after the error
// instead of listing a failure per candidate.
TEST(EncodeProbe, UngrabbableDesktopEndsTheReport) {
  Config cfg;
  cfg.Encoder = "x264";
  cfg.FFmpeg = "/nonexistent/ffmpeg";
  video::ProbeEnv env;
  env.cmdline.screen = {1280, 800};
  env.cmdline.getenv = [](const std::string&) { return std::string(); };
  std::string r = encodeProbe(cfg, "Lo ", env, {}, "1.0.49");
  EXPECT_TRUE(r.starts_with("encoder x264 on 1280x800, level lo (1280x800, 20 fps, cap 1500 kbps), agent 1.0.49\n"
                            "could not grab a desktop frame: "))
      << r;
  // Two line ends mean one header line and one error line, so no table follows and the error text
  // itself brings no extra line break.
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 2) << r;
}

// The threshold is four times the 90th percentile of the last 30 still-frame figures, with 4000 as
// its floor and as the answer for fewer than 10 samples. Ten samples of 300 would give 1200 and
// are lifted to 4000; ten of 2000 give 8000.
TEST(Latency, FlipThreshold) {
  struct Case {
    std::vector<int64_t> still;
    int64_t want;
  } cases[] = {
      {{}, 4000},
      {std::vector<int64_t>(9, 5000), 4000},    // fewer than 10 still frames
      {std::vector<int64_t>(10, 300), 4000},    // never below 4000
      {std::vector<int64_t>(10, 2000), 8000},   // 4 x the 90th percentile
      {[] {
         // The last 30 samples are 29 times 1500 and one 9000, so the 90th percentile is 1500 and
         // the threshold 6000. Were all 40 counted, the ten old values of 100000 would hold the
         // 90th percentile and push the threshold to 400000.
         std::vector<int64_t> v(40, 100000);    // an old burst drops out of the last 30
         std::fill(v.begin() + 10, v.end(), 1500);
         v.back() = 9000;                        // one outlier sits above the 90th percentile
         return v;
       }(),
       6000},
  };
  for (const auto& c : cases) EXPECT_EQ(flipThreshold(c.still), c.want) << c.still.size();
}

TEST(Latency, Figures) {
  std::vector<std::chrono::nanoseconds> s;
  // Sorted, the twelve samples are 33 34 35 36 37 38 39 40 41 44 51 90. With an even count the
  // median is the lower of the two middle values, 38 and not 39 or their mean, and the 95th
  // percentile falls on the last one, 90.
  for (int ms : {40, 35, 51, 33, 38, 90, 36, 41, 39, 37, 34, 44}) s.push_back(std::chrono::milliseconds(ms));
  LatencyFigures f = latencyFigures(s);
  EXPECT_EQ(f.median, 38ms);
  EXPECT_EQ(f.p95, 90ms);
  // Figures are rounded to the nearest millisecond, not cut off: the middle sample of 33.4 ms
  // reports as 33 and the top one of 33.6 ms as 34. The input is unsorted, so the function has to
  // order it itself.
  std::vector<std::chrono::nanoseconds> odd{33'400us, 33'600us, 12ms};
  EXPECT_EQ(latencyFigures(odd).median, 33ms);
  EXPECT_EQ(latencyFigures(odd).p95, 34ms);
}

// The region run: the window's corner only, no pointer, no keyframe of the encoder's own.
TEST(Latency, RegionCommandLine) {
  Config cfg;
  // The monitor index shows up as output_idx=1 in the ddagrab branch below; the X11 branch takes
  // its source from DISPLAY instead.
  cfg.Monitor = 1;
  video::CmdlineEnv env;
  env.screen = {2560, 1440};
  env.getenv = [](const std::string& k) { return k == "DISPLAY" ? std::string(":7") : std::string(); };
  auto args = latencyArgs(cfg, "x264", *video::findLevel("hi"), {}, env, "rtp://127.0.0.1:5000?pkt_size=1200");
  // Returns the argument that follows the first occurrence of a flag. A flag that is absent or
  // stands last gives "(none)", so a missing option shows as a readable mismatch instead of a read
  // past the end.
  auto at = [&](const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string("(none)") : *(it + 1);
  };
  // At 60 fps a group of 100000 frames lasts almost 28 minutes, so no periodic keyframe lands in a
  // short run and disturbs its timing.
  EXPECT_EQ(at("-g"), "100000");
  // The lookup above sees just the first -g, so the count is needed to show that no second one
  // follows and overrides it.
  EXPECT_EQ(std::count(args.begin(), args.end(), "-g"), 1);
  // The branch is chosen from the arguments actually built, not from a platform macro, so the test
  // follows whichever capture source the command line uses.
  const bool windows = std::find_if(args.begin(), args.end(), [](const std::string& a) {
                         return a.find("ddagrab=") != std::string::npos;
                       }) != args.end();
  if (windows) {
    auto src = *std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("ddagrab="); });
    EXPECT_EQ(src, "ddagrab=output_idx=1:framerate=60:draw_mouse=0:video_size=640x352:offset_x=0:offset_y=0");
  } else {
    EXPECT_EQ(at("-video_size"), "640x352");
    EXPECT_EQ(at("-draw_mouse"), "0");
    EXPECT_EQ(at("-i"), ":7");
  }
  // ffmpeg applies output options to the output named after them, so the address has to come last.
  EXPECT_EQ(args.back(), "rtp://127.0.0.1:5000?pkt_size=1200");
}

// The rows depend on three inputs. A hardware encoder adds the H.265 row, the x264 ultrafast row
// needs more than 2 logical CPUs, and the family decides which Media Foundation or preset rows
// appear.
TEST(Lab, Candidates) {
  auto labels = [](std::string_view family, bool hw, int64_t cpus) {
    std::vector<std::string> out;
    for (const auto& c : labCandidates(family, {}, hw, cpus)) out.push_back(c.label);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(labels("x264", false, 2), (V{"shipping (x264)", "mf + GPU conversion"}));
  EXPECT_EQ(labels("x264", false, 8), (V{"shipping (x264)", "mf + GPU conversion", "x264 ultrafast, zerolatency"}));
  EXPECT_EQ(labels("nvenc", true, 16), (V{"shipping (nvenc)", "nvenc preset p4", "nvenc preset p6", "shipping, as H.265"}));
  EXPECT_EQ(labels("mfhw", true, 4),
            (V{"shipping (mfhw)", "mf + GPU conversion", "mfhw (hardware transform)", "mfhw + GPU conversion",
               "mfhw + GPU, quality 85", "mfhw + GPU, quality 90", "shipping, as H.265"}));
  // Rows are addressed by position from the mfhw list above: index 4 is the quality 85 row and the
  // last one is H.265. This ties each label to the options that are really measured under it.
  auto c = labCandidates("mfhw", {}, true, 4);
  EXPECT_TRUE(c[4].opts.GPUConvert);
  EXPECT_EQ(c[4].opts.Quality, 85);
  EXPECT_TRUE(c.back().opts.HEVC);
  EXPECT_FALSE(c.front().opts.HEVC);
  // The preset rows do not depend on the hardware flag: with it false, index 2 is still p6.
  EXPECT_EQ(labCandidates("nvenc", {}, false, 2)[2].opts.Preset, "p6");
}

// The transform's name is read from either of two log forms, and both put it in single quotes. The
// quoted h264_mf in an unknown encoder message must not be mistaken for a name, so that input
// gives an empty string.
TEST(Lab, TransformNames) {
  EXPECT_EQ(mftNameIn("[h264_mf @ 0x1] MFT name: 'H264 Encoder MFT'\n"), "H264 Encoder MFT");
  EXPECT_EQ(mftNameIn("[h264_mf @ 0x1] MFT_FRIENDLY_NAME_Attribute='NVIDIA H.264 Encoder MFT'\n"),
            "NVIDIA H.264 Encoder MFT");
  EXPECT_EQ(mftNameIn("Unknown encoder 'h264_mf'\n"), "");
}

// The report's layout on a machine where the lab's parts answer as given.
TEST(Lab, ReportLayout) {
  // The lab reaches the machine through the function members set below, so fixed answers make the
  // text predictable. The picture quality part still runs ffmpeg, and the path that does not exist
  // makes it end in a grab failure.
  LabHost h;
  h.cfg.Encoder = "x264";
  h.cfg.FFmpeg = "/nonexistent/ffmpeg";
  h.env.cmdline.screen = {1280, 800};
  h.env.cmdline.getenv = [](const std::string&) { return std::string(); };
  h.version = "1.0.49";
  // Two CPUs keep the x264 ultrafast row out, which leaves the shipping row that succeeds and the
  // mf row that fails.
  h.cpus = 2;
  // Each candidate is measured at 60 fps and at a lower rate, and the answer depends on the rate
  // so that swapped columns would show. The 12.25 is printed as 12.2 because that value is exact
  // in binary and the tie goes to the even digit.
  h.measure = [](std::string_view family, const video::Level& lv, std::chrono::nanoseconds window,
                 const video::encOpts&) -> Result<video::LiveResult> {
    EXPECT_EQ(window, 4s);
    if (family == "mf") return fail("ffmpeg exited: Unknown encoder 'h264_mf'");
    return video::LiveResult{lv.FPS == 60 ? 59.5 : 30.0, lv.FPS == 60 ? 12.25 : 6.5};
  };
  // Latency is taken at the 60 fps level alone, and its failure text differs from that of measure,
  // so the report shows which of the two parts failed.
  h.latency = [](std::string_view family, const video::Level& lv, const video::encOpts&) -> Result<LatencyFigures> {
    EXPECT_EQ(lv.FPS, 60);
    if (family == "mf") return fail("no frame within 20 s");
    return LatencyFigures{38ms, 61ms};
  };
  h.mft = [](bool) -> Result<std::string> { return fail("Unknown encoder 'h264_mf'"); };
  h.qsv = [] { return std::string("unavailable: Unknown encoder 'h264_qsv'"); };
  h.fidelity = []() -> Result<std::string> { return fail("nothing is converted on the GPU"); };
  std::string r = encoderLab(h);
  EXPECT_TRUE(r.starts_with("screen 1280x800, 2 logical CPUs, shipping encoder x264, agent 1.0.49\n"
                            "Media Foundation H.264 transforms: default Unknown encoder 'h264_mf', hardware Unknown "
                            "encoder 'h264_mf'\n"
                            "Quick Sync: unavailable: Unknown encoder 'h264_qsv'\n"))
      << r;
  EXPECT_TRUE(contains(r, "  shipping (x264)                59.5 fps, 12.2%            30.0 fps,  6.5%            "
                          "  38 /   61 ms\n"))
      << r;
  // A failed measurement fills its own cell with the reason and does not end the report: the
  // latency cell, the picture quality part and the colour conversion line still follow.
  EXPECT_TRUE(contains(r, "  mf + GPU conversion            failed: ffmpeg exited: Unknown encoder 'h264_mf'"));
  EXPECT_TRUE(contains(r, "failed: no frame within 20 s\n"));
  EXPECT_TRUE(contains(r, "\npicture quality at 60 fps, 3 s clips of a desktop frame:\n  could not grab a desktop frame: "));
  EXPECT_TRUE(r.ends_with("\nGPU against processor colour conversion of this desktop: not measured: nothing is "
                          "converted on the GPU (above 45 = the same picture)\n"))
      << r;
}

// ---- The touch probe ----

// A machine's touch: which engines take contacts, and how the contacts they take reach
// the test window (as touch, as clicks, or not at all).
enum class Arrives { AsTouch, AsClicks, Nowhere };

// The state that the fake touch device writes and the fake window reads, so a contact can be
// accepted by the engine and still not reach the window. The mutex guards delivery and the
// window's calls; the tests set the options before the probe runs.
struct Desk {
  std::mutex m;
  platform::TouchCounts counts;
  Arrives arrives = Arrives::AsTouch;
  bool windowOpen = false;
  int windowsOpened = 0;
  // Counts one contact by its flag bits: 0x10000 is down, 0x20000 update and 0x40000 up. With no
  // window open the contact is dropped without an error, as the injecting side learns nothing from
  // its return code.
  void deliver(uint32_t flags) {
    std::lock_guard lk(m);
    if (!windowOpen || arrives == Arrives::Nowhere) return;
    const bool down = flags & 0x10000, update = flags & 0x20000, up = flags & 0x40000;
    // A converted tap shows as one click and one non-touch press on the way down. Moves and lifts
    // leave no trace, so the touch counters stay at zero.
    if (arrives == Arrives::AsClicks) {
      if (down) counts.clicks++, counts.nonTouchPresses++;
      return;
    }
    if (down) counts.touchPresses++;
    if (update) counts.touchMoves++;
    if (up) counts.touchLifts++;
  }
};

// A touch device with two independent engines. initError switches off the per-thread one, both its
// initialisation and its injection, while synthetic switches on the pointer device. Both deliver
// into the same Desk.
class DeskTouch final : public platform::TouchDevice {
 public:
  explicit DeskTouch(Desk& d) : desk_(d) {}
  std::optional<std::string> initError;
  bool synthetic = false;
  std::optional<uint32_t> onlyDown;  // a new contact with other flags is refused
  // Keeps each requested mode in order, refused ones included, so a test can check which mode the
  // probe left in force at the end.
  std::vector<uint32_t> initModes;

  Result<void> initTouchHere(uint32_t mode) override {
    initModes.push_back(mode);
    if (initError) return fail(*initError);
    return {};
  }
  // 0xC5 has bits 0x01 and 0x80 set and bit 0x02 clear, which the report prints as integrated
  // touch true, stack ready true and external touch false.
  platform::TouchStack touchStack() override { return {initError ? 0u : 0xC5u, initError ? 0u : 10u}; }
  bool hasSynthetic() override { return synthetic; }
  Result<void> injectClassic(std::span<const platform::PointerTouchInfo> f) override {
    if (initError) return fail(*initError);
    for (const auto& e : f) {
      // The restriction applies to contacts going down; updates and lifts pass whatever their
      // flags. The whole frame is checked before the loop below delivers anything, so a refused
      // frame leaves no partial counts.
      if (onlyDown && (e.Info.PointerFlags & 0x10000) && e.Info.PointerFlags != *onlyDown) {
        return fail("InjectTouchInput: The parameter is incorrect.");
      }
    }
    for (const auto& e : f) desk_.deliver(e.Info.PointerFlags);
    return {};
  }
  Result<void> createSynthDevice() override {
    if (!synthetic) return fail(platform::kNoSynthetic);
    return {};
  }
  Result<void> injectSynth(std::span<const platform::PointerTypeInfo> f) override {
    for (const auto& e : f) desk_.deliver(e.Touch.Info.PointerFlags);
    return {};
  }
  void destroySynthDevice() override {}

 private:
  Desk& desk_;
};

// The window's lifetime is what opens and closes the Desk to contacts: the constructor sets
// windowOpen and the destructor clears it. The counts live in the Desk, so they outlast the window
// until reset clears them.
class DeskWindow final : public platform::TouchTestWindow {
 public:
  explicit DeskWindow(Desk& d) : desk_(d) {
    std::lock_guard lk(desk_.m);
    desk_.windowOpen = true;
    desk_.windowsOpened++;
  }
  ~DeskWindow() override {
    std::lock_guard lk(desk_.m);
    desk_.windowOpen = false;
  }
  // Nothing to wait for: delivery updates the counts within the inject call itself.
  void pump(std::chrono::milliseconds) override {}
  platform::TouchCounts counts() override {
    std::lock_guard lk(desk_.m);
    return desk_.counts;
  }
  void reset() override {
    std::lock_guard lk(desk_.m);
    desk_.counts = {};
  }

 private:
  Desk& desk_;
};

// Member order matters: dev holds a reference to desk, and the service is built on dev, so they
// must be destroyed in the reverse order. The service stays in the rig after run so that a test
// can inspect the variant left active.
struct ProbeRig {
  Desk desk;
  DeskTouch dev{desk};
  std::unique_ptr<input::TouchService> touch;
  TouchProbeResult run(bool adopt) {
    touch = std::make_unique<input::TouchService>(dev, [] { return Result<platform::ScreenSize>(platform::ScreenSize{1000, 600}); }, false);
    TouchProbeHost h;
    h.touch = touch.get();
    h.screen = [] { return Result<platform::ScreenSize>(platform::ScreenSize{1000, 600}); };
    h.open = [this](const std::string& title, int x, int y, int w, int hgt) -> Result<std::unique_ptr<platform::TouchTestWindow>> {
      EXPECT_EQ(title, "Halvoran touch check - closes by itself");
      // On the 1000x600 screen the 260 pixel wide window is centred across, (1000-260)/2 = 370.
      // Its top is at 120, above the 220 that centring would give.
      EXPECT_EQ(std::vector<int>({x, y, w, hgt}), std::vector<int>({370, 120, 260, 160}));
      return std::unique_ptr<platform::TouchTestWindow>(new DeskWindow(desk));
    };
    h.facts = [] { return std::string("  pid 1 in Windows session 1\n"); };
    return touchProbe(h, adopt);
  }
};

TEST(TouchProbe, NoDigitizerAndNoSyntheticDeviceKeepClicks) {
  ProbeRig rig;
  rig.dev.initError = platform::kNoDigitizer;
  TouchProbeResult r = rig.run(true);
  EXPECT_FALSE(r.works);
  EXPECT_EQ(r.text,
            "SM_DIGITIZER=0x0  max touch points=0\n"
            "  integrated touch: false\n  external touch:   false\n  stack ready:      false\n"
            "InjectTouchInput unavailable: this machine has no touch digitizer, so Windows will not accept injected "
            "touch\n"
            "CreateSyntheticPointerDevice refused: this Windows build has no CreateSyntheticPointerDevice (needs 1809 "
            "or newer)\n"
            "The agent will keep turning taps into clicks on this machine.\n");
  // With neither engine available there is nothing to inject, so the probe must not flash a test
  // window at the user, even when it was asked to adopt.
  EXPECT_EQ(rig.desk.windowsOpened, 0);
}

TEST(TouchProbe, SyntheticTouchThatArrivesPasses) {
  ProbeRig rig;
  // The per-thread engine would work here too, so the engine line in the report also shows that
  // the synthetic device is preferred when both exist.
  rig.dev.synthetic = true;
  TouchProbeResult r = rig.run(false);
  EXPECT_TRUE(r.works) << r.text;
  EXPECT_TRUE(r.text.starts_with("SM_DIGITIZER=0xC5  max touch points=10\n  integrated touch: true\n  external touch:   "
                                 "false\n  stack ready:      true\n"
                                 "engine in use: CreateSyntheticPointerDevice (Windows 10 1809 engine)\n"
                                 "  pid 1 in Windows session 1\n"))
      << r.text;
  // The window's counts are not cleared between tap and drag: the tap gives 1 press, and the drag
  // brings the total to 2 presses and 2 lifts. Since the text ends right after this check, no
  // variant table follows a pass.
  EXPECT_TRUE(r.text.ends_with(
      "\nthe engine as shipped\neffect check (a tap and a drag into a test window): engine CreateSyntheticPointerDevice "
      "(Windows 10 1809 engine); tap: inject ok/ok, window saw 1 touch press, 0 click; drag: inject ok, window saw 2 "
      "touch presses total, 6 touch moves, 2 touch lifts, 0 non-touch presses\n"
      "TOUCH TEST PASSED - taps and drags arrive as real touch\n"))
      << r.text;
}

// Contacts the per-thread engine accepts but the window sees as clicks: every variant is
// accepted, none arrives, the synthetic device is missing, and the report says taps
// become clicks.
TEST(TouchProbe, TouchConvertedToClicksFails) {
  for (bool adopt : {false, true}) {
    ProbeRig rig;
    rig.desk.arrives = Arrives::AsClicks;
    TouchProbeResult r = rig.run(adopt);
    EXPECT_FALSE(r.works);
    EXPECT_TRUE(contains(r.text, "engine in use: InjectTouchInput (Windows 8 per-thread context)\n"
                                 "  synthetic pointer device unavailable: this Windows build has no "
                                 "CreateSyntheticPointerDevice (needs 1809 or newer)\n"))
        << r.text;
    // One click after the tap and two non-touch presses after the drag, because the drag's own
    // press is converted as well. Injection reports ok throughout, so the verdict has to rest on
    // the counts.
    EXPECT_TRUE(contains(r.text, "window saw 0 touch press, 1 click; drag: inject ok, window saw 0 touch presses total, 0 "
                                 "touch moves, 0 touch lifts, 2 non-touch presses\n"
                                 "TOUCH TEST FAILED - Windows accepted the contacts but they did NOT arrive\n"))
        << r.text;
    EXPECT_TRUE(contains(r.text, "\nat 40,24 (a corner, not the middle)\n"
                                 "  runtime shape, context untouched   accepted (return code only)\n"
                                 "\nnow re-initialising per variant (a second init may itself be refused):\n"
                                 "  MSDN sample (indirect feedback)    accepted (return code only)\n"))
        << r.text;
    EXPECT_TRUE(contains(r.text, "  no feedback, no mask               accepted (return code only)\n"
                                 "\nCreateSyntheticPointerDevice (the Windows 10 1809 engine):\n"
                                 "  refused: this Windows build has no CreateSyntheticPointerDevice (needs 1809 or "
                                 "newer)\n"))
        << r.text;
    EXPECT_EQ(contains(r.text, "\nadopted MSDN sample (indirect feedback)\neffect check"), adopt) << r.text;
    // The adopting run repeats the effect check with the adopted variant in a window of its own,
    // hence two windows; the reporting run opens one.
    EXPECT_EQ(rig.desk.windowsOpened, adopt ? 2 : 1);
    EXPECT_TRUE(r.text.ends_with("\nNo form of injected touch arrives on this machine. Taps become clicks instead, so "
                                 "touch\nmode still works, the way it would on any machine without real touch.\n"));
    // The last initialisation is the active variant's again.
    EXPECT_EQ(rig.dev.initModes.back(), adopt ? input::kTouchVariants[0].InitMode : input::kDefaultVariant.InitMode);
  }
}

// A per-thread engine that refuses the shipped contact shape (with the NEW flag) but
// takes the sample's: the server's probe adopts the first row that was accepted and
// passes; the command line's only reports.
TEST(TouchProbe, AdoptsTheFirstVariantThatWorks) {
  for (bool adopt : {false, true}) {
    ProbeRig rig;
    // 0x10006 is down together with in range (0x2) and in contact (0x4). A shape that also carries
    // NEW (0x1) makes 0x10007 and is refused.
    rig.dev.onlyDown = 0x10006;
    TouchProbeResult r = rig.run(adopt);
    // Both runs find accepted variants, but an accepted return code is not a pass. The reporting
    // run therefore fails, and the adopting one passes through its second effect check.
    EXPECT_EQ(r.works, adopt) << r.text;
    EXPECT_TRUE(contains(r.text, "window saw 0 touch press, 0 click; drag: inject InjectTouchInput: The parameter is "
                                 "incorrect., window saw 0 touch presses total"))
        << r.text;
    EXPECT_TRUE(contains(r.text, "  runtime shape, context untouched   refused: InjectTouchInput: The parameter is "
                                 "incorrect.\n"))
        << r.text;
    EXPECT_TRUE(contains(r.text, "  with NEW flag                      refused: InjectTouchInput: The parameter is "
                                 "incorrect.\n"))
        << r.text;
    if (adopt) {
      EXPECT_TRUE(r.text.ends_with("\nadopted MSDN sample (indirect feedback)\neffect check (a tap and a drag into a "
                                   "test window): engine InjectTouchInput (Windows 8 per-thread context); tap: inject "
                                   "ok/ok, window saw 1 touch press, 0 click; drag: inject ok, window saw 2 touch "
                                   "presses total, 6 touch moves, 2 touch lifts, 0 non-touch presses\n"
                                   "TOUCH TEST PASSED - taps and drags arrive as real touch\n"))
          << r.text;
      // The adopted shape stays for the process's later touches.
      EXPECT_EQ(rig.touch->variant().Name, input::kTouchVariants[0].Name);
      // A down through the service uses the adopted shape; with the default one the device would
      // refuse it.
      EXPECT_TRUE(rig.touch->injectTouchPhase(0, 0, 0.5, 0.5));
    } else {
      EXPECT_TRUE(contains(r.text, "\nNo form of injected touch arrives on this machine."));
      // Trying the variants must not leak into the service: without adoption the default variant
      // is active again.
      EXPECT_EQ(rig.touch->variant().Name, input::kDefaultVariant.Name);
    }
  }
  // The first two calls differ in the fourth figure of the drag alone, where 3 passes and 2 fails,
  // so together they fix the lower limit.
  EXPECT_TRUE(touchEffectPassed({1, 0, 0, 0, 0}, {2, 0, 0, 3, 2}));
  EXPECT_FALSE(touchEffectPassed({1, 0, 0, 0, 0}, {2, 0, 0, 2, 2}));
  EXPECT_FALSE(touchEffectPassed({0, 0, 0, 0, 0}, {2, 0, 0, 3, 2})) << "the tap itself must arrive as touch";
}

}  // namespace
}  // namespace quor::diag
