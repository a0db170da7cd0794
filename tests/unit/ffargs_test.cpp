// The encoder command lines: every family's arguments, scaling, rate control, H.265,
// keyframes on command, the tuning knobs, and the Windows and Linux capture inputs.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "host/video/ffargs.h"

namespace quor::video {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Splits on whitespace, so expected command lines can be written as one string. An expected
// argument that itself holds a space can't be written this way.
Args words(const std::string& s) {
  Args out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The returned function owns its copy of the map, so it stays usable after the caller's variables
// are gone. A missing name reads as an empty string, which makes an unset variable and an empty
// one look alike to the code under test.
GetEnv lookup(Env vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Meant for names in the table; lookups that must fail go to findLevel directly.
Level level(std::string_view name) { return findLevel(name).value(); }

// Serves both as the output given to the builder and as the last argument expected from it.
const std::string kUrl = "rtp://127.0.0.1:50000?pkt_size=1200&rtcpport=50000";
// Ends in a space because the pieces are joined as text before words() splits them. Without it the
// last value would run into the next option.
const std::string kHead = "-hide_banner -loglevel warning -nostats -fflags nobuffer -probesize 32 -analyzeduration 0 ";
// The bitstream filters expected where H.264 output gets colour tags. The tags go in front of
// dump_extra, and an untagged stream has dump_extra alone.
const std::string kTag =
    "h264_metadata=colour_primaries=1:transfer_characteristics=13:matrix_coefficients=1:video_full_range_flag=0,"
    "dump_extra";

// A Windows command line on a screen, with environment variables and knobs.
struct Machine {
  // The defaults describe a 1920x1080 Windows screen with no variables set, which is what an empty
  // pair of braces means in the tables below. The order of parameters matters there, since the
  // cases fill them by position.
  Machine(platform::ScreenSize s = {1920, 1080}, Env v = {}, std::string kf = {}, CaptureInputFn in = windowsCaptureInput,
          std::string g = {})
      : screen(s), vars(std::move(v)), kfMode(std::move(kf)), input(in), grab(std::move(g)) {}

  platform::ScreenSize screen;
  Env vars;
  // With "command" the expected lines gain a metadata filter, -force_key_frames and -stats_period;
  // empty leaves all three out.
  std::string kfMode;
  // Chooses the platform whose capture input is built, so the Windows and Linux command lines can
  // both be tested on one machine.
  CaptureInputFn input;
  // "gdi" switches Windows capture from ddagrab to gdigrab. Empty and "dda" both give ddagrab.
  std::string grab;

  CmdlineEnv env() const {
    CmdlineEnv e;
    e.getenv = lookup(vars);
    // The knobs are read through the same lookup as everything else, so a variable in vars, such
    // as QUOR_NVENC_SCALE, takes effect here without touching the process environment.
    e.knobs = readEncoderKnobs(e.getenv);
    e.screen = screen;
    e.kfMode = kfMode;
    e.captureInput = input;
    e.grab = grab;
    return e;
  }
};

// Builds the full argument list for one machine, level and family. Leaving out the options and the
// configuration tests their defaults.
Args build(const Machine& m, std::string_view levelName, std::string_view family, encOpts opts = {},
           Config cfg = {}) {
  return buildFFmpegArgsOpt(cfg, level(levelName), family, kUrl, opts, m.env());
}

TEST(Levels, TableNamesAndLookup) {
  // The two lists differ on purpose: the text is in alphabetical order, while kLevelNames runs
  // from the highest bitrate to the lowest.
  EXPECT_EQ(levelNames(), "hi, lo, med, min");
  EXPECT_EQ(kLevelNames, (std::array<std::string_view, 4>{"hi", "med", "lo", "min"}));
  struct {
    const char* name;
    // A height of 0 sets no limit, so the screen keeps its size; 1080 is an upper bound and not a
    // fixed output height.
    int64_t height, fps, kbps;
  } table[] = {{"hi", 0, 60, 8000}, {"med", 0, 30, 4000}, {"lo", 1080, 20, 1500}, {"min", 1080, 15, 900}};
  for (const auto& t : table) {
    auto l = findLevel(t.name);
    ASSERT_TRUE(l) << t.name;
    EXPECT_EQ(l->Height, t.height);
    EXPECT_EQ(l->FPS, t.fps);
    EXPECT_EQ(l->Kbps, t.kbps);
  }
  // Lookup is case sensitive, and an empty name is refused instead of giving a default level.
  EXPECT_FALSE(findLevel("HI"));
  EXPECT_FALSE(findLevel(""));
}

// The height is cut to the level's limit and the width follows the aspect ratio, kept even because
// 4:2:0 video halves both dimensions. 2558x2160 gives 2558 * 1080 / 2160 = 1279, which becomes
// 1280; 1920x1081 gives 1918.2, which becomes 1918. Smaller screens are never enlarged in these
// rows, and a size of 0x0 passes through unscaled.
TEST(Levels, ScaledSize) {
  struct {
    const char* level;
    int w, h;
    int64_t outW, outH;
    bool scaled;
  } table[] = {
      {"lo", 3840, 2160, 1920, 1080, true},   {"lo", 1920, 1080, 1920, 1080, false},
      {"lo", 2560, 1440, 1920, 1080, true},   {"min", 2558, 2160, 1280, 1080, true},  // 1279 rounds up
      {"lo", 1920, 1081, 1918, 1080, true},   {"hi", 3840, 2160, 3840, 2160, false},
      {"lo", 1280, 720, 1280, 720, false},    {"lo", 0, 0, 0, 0, false},
  };
  for (const auto& t : table) {
    auto s = scaledSize(level(t.level), {t.w, t.h});
    EXPECT_EQ(s.width, t.outW) << t.level << " " << t.w << "x" << t.h;
    EXPECT_EQ(s.height, t.outH) << t.level << " " << t.w << "x" << t.h;
    EXPECT_EQ(s.scaled, t.scaled) << t.level << " " << t.w << "x" << t.h;
  }
}

TEST(Levels, GopFrames) {
  struct {
    const char* gopSec;
    const char* level;
    int64_t frames;
  } table[] = {
      {"", "med", 300},      {"0.01", "min", 1},  {"abc", "min", 150}, {"0", "min", 150},
      {"-1", "min", 150},    {"2", "lo", 40},     {"1.55", "med", 46}, {"+2", "lo", 40},
      {" 2", "lo", 200},     {"inf", "lo", 200},  {"nan", "lo", 200},  {"1e400", "lo", 200},
      {"1e300", "lo", 2147483647},
  };
  for (const auto& t : table) {
    EXPECT_EQ(gopFrames(level(t.level), lookup({{"QUOR_GOP_SEC", t.gopSec}})), t.frames) << "'" << t.gopSec << "'";
  }
}

// At 1920x1080 this needs no -vf at all: ddagrab delivers frames in GPU memory and NVENC takes
// them from there. The colour tags are missing as well, because nothing here converts the colours
// before the encoder.
TEST(Cmdline, WorkedExampleNvencMedium) {
  EXPECT_EQ(build({}, "med", "nvenc"),
            words(kHead +
                  "-f lavfi -i ddagrab=output_idx=0:framerate=30:draw_mouse=1 -c:v h264_nvenc -preset p1 -tune ull "
                  "-zerolatency 1 -delay 0 -profile:v high -forced-idr 1 -rc vbr -cq 19 -b:v 4000k -maxrate 4000k "
                  "-bufsize 500k -fps_mode passthrough -g 300 -bf 0 -bsf:v dump_extra -an -f rtp " +
                  kUrl));
}

// Whole command lines, argument by argument.
struct FullCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique within its group.
  const char* name;
  Machine machine;
  const char* level;
  const char* family;
  encOpts opts;
  Config cfg;
  // Compared after words() has split it, so the amount of spacing doesn't matter but the order of
  // arguments does.
  std::string want;
};

// One test body shared by the Windows, WindowsGdi and Linux groups below; a new command line needs
// only a new case.
class FullCmdline : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullCmdline, Exact) {
  const auto& c = GetParam();
  EXPECT_EQ(build(c.machine, c.level, c.family, c.opts, c.cfg), words(c.want));
}

// Changes only the monitor, which appears in the command line as output_idx: monitor(1) gives
// output_idx=1.
Config monitor(int64_t m) {
  Config c;
  c.Monitor = m;
  return c;
}

// Sets the rate mode as the configuration would, which ranks below the QUOR_RATE variable.
Config rateMode(std::string mode) {
  Config c;
  c.RateMode = std::move(mode);
  return c;
}

// GPU conversion, preset, quality, H.265.
encOpts opts(bool gpu, std::string preset, int64_t quality, bool hevc) { return encOpts{gpu, std::move(preset), quality, hevc}; }

// Keeps a space at the end because rate control or keyframe options are appended to it directly.
// libx264 works in system memory, so the chains before it end in yuv420p after any download from
// the GPU.
const std::string kX264Codec =
    "-c:v libx264 -preset ultrafast -tune zerolatency -profile:v high -pix_fmt yuv420p -x264-params sliced-threads=1 ";

// ddagrab frames live in GPU memory, so x264, mf and qsv need hwdownload before the software
// scaler, even when the size stays the same. With command keyframes the filter named kf starts
// with enable=0 and does nothing until it is switched on; it then sets lavfi.scd.time, which
// -force_key_frames scd_metadata turns into a keyframe. That filter gives even unscaled NVENC a
// -vf. The test source makes frames in system memory, so hwupload comes first to put them where
// ddagrab's would be.
INSTANTIATE_TEST_SUITE_P(
    Windows, FullCmdline,
    ::testing::Values(
        FullCase{"x264_scaled_cbr_second_monitor", {{2560, 1440}}, "lo", "x264", {}, monitor(1),
                 kHead + "-f lavfi -i ddagrab=output_idx=1:framerate=20:draw_mouse=1 "
                         "-vf hwdownload,format=bgra,scale=1920:1080:out_color_matrix=bt709:out_range=tv,format=yuv420p " +
                     kX264Codec + "-b:v 1500k -maxrate 1500k -bufsize 200k -fps_mode passthrough -g 200 -bf 0 -bsf:v " +
                     kTag + " -an -f rtp " + kUrl},
        FullCase{"unknown_family_is_x264", {}, "hi", "vaapi", {}, {},
                 kHead + "-f lavfi -i ddagrab=output_idx=0:framerate=60:draw_mouse=1 "
                         "-vf hwdownload,format=bgra,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p " +
                     kX264Codec + "-b:v 8000k -maxrate 8000k -bufsize 1000k -fps_mode passthrough -g 600 -bf 0 -bsf:v " +
                     kTag + " -an -f rtp " + kUrl},
        FullCase{"mf_constant_quality_ignores_rate_mode", {{1920, 1080}, {{"QUOR_RATE", "vbr"}, {"QUOR_MF_LOWDELAY", "1"}}},
                 "min", "mf", opts(false, "", 50, false), {},
                 kHead + "-f lavfi -i ddagrab=output_idx=0:framerate=15:draw_mouse=1 "
                         "-vf hwdownload,format=bgra,scale=out_color_matrix=bt709:out_range=tv,format=nv12 "
                         "-c:v h264_mf -scenario display_remoting -flags +low_delay "
                         "-rate_control quality -quality 50 -maxrate 900k -bufsize 200k -fps_mode passthrough "
                         "-g 150 -bf 0 -bsf:v " +
                     kTag + " -an -f rtp " + kUrl},
        FullCase{"mfhw_hevc_gpu_convert_scaled", {{3840, 2160}}, "lo", "mfhw", opts(true, "", 0, true), {},
                 kHead + "-f lavfi -i ddagrab=output_idx=0:framerate=20:draw_mouse=1 "
                         "-vf scale_d3d11=1920:1080:format=nv12,hwdownload,format=nv12,scale=in_range=pc:out_range=tv,"
                         "format=nv12 -c:v hevc_mf -hw_encoding 1 -scenario display_remoting "
                         "-rate_control cbr -b:v 1500k -maxrate 1500k -bufsize 200k -fps_mode passthrough -g 200 -bf 0 "
                         "-bsf:v hevc_metadata=colour_primaries=1:transfer_characteristics=13:matrix_coefficients=1:"
                         "video_full_range_flag=0,dump_extra -an -f rtp " +
                     kUrl},
        FullCase{"nvenc_hevc_vbr_scaled", {{2560, 1440}}, "lo", "nvenc", opts(false, "p4", 0, true), {},
                 kHead + "-f lavfi -i ddagrab=output_idx=0:framerate=20:draw_mouse=1 "
                         "-vf scale_d3d11=1920:1080:format=nv12,hwdownload,format=nv12,scale=in_range=pc:out_range=tv,"
                         "format=nv12 -c:v hevc_nvenc -preset p4 -tune ull -zerolatency 1 -delay 0 -profile:v main "
                         "-forced-idr 1 -rc vbr -cq 22 -b:v 1500k -maxrate 1500k -bufsize 200k -fps_mode passthrough "
                         "-g 200 -bf 0 -bsf:v hevc_metadata=colour_primaries=1:transfer_characteristics=13:"
                         "matrix_coefficients=1:video_full_range_flag=0,dump_extra -an -f rtp " +
                     kUrl},
        FullCase{"qsv_vbr_from_config_with_gop_and_dev_args",
                 {{1920, 1080}, {{"QUOR_GOP_SEC", "2"}, {"QUOR_FF_IN", " -thread_queue_size\t64 "}, {"QUOR_FF_OUT", "-t 5"}}},
                 "med", "qsv", {}, rateMode("vbr"),
                 kHead + "-thread_queue_size 64 -f lavfi -i ddagrab=output_idx=0:framerate=30:draw_mouse=1 "
                         "-vf hwdownload,format=bgra,scale=out_color_matrix=bt709:out_range=tv,format=nv12 "
                         "-c:v h264_qsv -preset veryfast -profile:v high -low_power 1 -async_depth 1 -forced_idr 1 "
                         "-global_quality 22 -b:v 2000k -maxrate 4000k -bufsize 500k -fps_mode passthrough -t 5 "
                         "-g 60 -bf 0 -bsf:v " +
                     kTag + " -an -f rtp " + kUrl},
        FullCase{"nvenc_command_keyframes_unscaled", {{1920, 1080}, {}, "command"}, "hi", "nvenc", {}, {},
                 kHead + "-f lavfi -i ddagrab=output_idx=0:framerate=60:draw_mouse=1 "
                         "-vf metadata@kf=mode=add:key=lavfi.scd.time:value=1:enable=0 "
                         "-c:v h264_nvenc -preset p1 -tune ull -zerolatency 1 -delay 0 -profile:v high -forced-idr 1 "
                         "-force_key_frames scd_metadata -stats_period 0.02 "
                         "-rc vbr -cq 19 -b:v 8000k -maxrate 8000k -bufsize 1000k -fps_mode passthrough -g 600 -bf 0 "
                         "-bsf:v dump_extra -an -f rtp " +
                     kUrl},
        FullCase{"test_source_x264_command_keyframes", {{1920, 1080}, {{"QUOR_TEST_SOURCE", "testsrc"}}, "command"},
                 "med", "x264", {}, {},
                 kHead + "-init_hw_device d3d11va=lab -filter_hw_device lab -re -f lavfi "
                         "-i testsrc2=size=1920x1080:rate=30,format=bgra "
                         "-vf hwupload,hwdownload,format=bgra,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p,"
                         "metadata@kf=mode=add:key=lavfi.scd.time:value=1:enable=0 " +
                     kX264Codec +
                     "-force_key_frames scd_metadata -stats_period 0.02 -b:v 4000k -maxrate 4000k -bufsize 500k "
                     "-fps_mode passthrough -g 300 -bf 0 -bsf:v " +
                     kTag + " -an -f rtp " + kUrl},
        FullCase{"test_source_nvenc_unscaled_chain_is_upload_only", {{1920, 1080}, {{"QUOR_TEST_SOURCE", "testsrc"}}},
                 "med", "nvenc", {}, {},
                 kHead + "-init_hw_device d3d11va=lab -filter_hw_device lab -re -f lavfi "
                         "-i testsrc2=size=1920x1080:rate=30,format=bgra -vf hwupload "
                         "-c:v h264_nvenc -preset p1 -tune ull -zerolatency 1 -delay 0 -profile:v high -forced-idr 1 "
                         "-rc vbr -cq 19 -b:v 4000k -maxrate 4000k -bufsize 500k -fps_mode passthrough -g 300 -bf 0 "
                         "-bsf:v dump_extra -an -f rtp " +
                     kUrl}),
    [](const auto& p) { return std::string(p.param.name); });

// Where Desktop Duplication is refused the same desktop comes through GDI into system
// memory: the chains lose their GPU steps, everything else of the level stays.
const std::string kGdi = "gdi";

// gdigrab already delivers system memory, so hwdownload and scale_d3d11 must not appear, even
// where GPU conversion or GPU scaling was asked for. The test source then needs neither a D3D11
// device nor hwupload. Rate control, GOP and codec arguments match the ddagrab cases of the same
// level. The last case names "dda" and has to give the same line as leaving the method empty.
INSTANTIATE_TEST_SUITE_P(
    WindowsGdi, FullCmdline,
    ::testing::Values(
        FullCase{"worked_example_nvenc_medium", {{1920, 1080}, {}, "", windowsCaptureInput, kGdi}, "med", "nvenc", {}, {},
                 kHead + "-f gdigrab -framerate 30 -draw_mouse 1 -offset_x 0 -offset_y 0 -video_size 1920x1080 "
                         "-i desktop -c:v h264_nvenc -preset p1 -tune ull -zerolatency 1 -delay 0 -profile:v high "
                         "-forced-idr 1 -rc vbr -cq 19 -b:v 4000k -maxrate 4000k -bufsize 500k -fps_mode passthrough "
                         "-g 300 -bf 0 -bsf:v dump_extra -an -f rtp " +
                     kUrl},
        FullCase{"x264_scaled_cbr_second_monitor", {{2560, 1440}, {}, "", windowsCaptureInput, kGdi}, "lo", "x264", {},
                 monitor(1),
                 kHead + "-f gdigrab -framerate 20 -draw_mouse 1 -offset_x 0 -offset_y 0 -video_size 2560x1440 "
                         "-i desktop -vf scale=1920:1080:out_color_matrix=bt709:out_range=tv,format=yuv420p " +
                     kX264Codec + "-b:v 1500k -maxrate 1500k -bufsize 200k -fps_mode passthrough -g 200 -bf 0 -bsf:v " +
                     kTag + " -an -f rtp " + kUrl},
        FullCase{"mfhw_hevc_gpu_convert_falls_to_the_processor", {{3840, 2160}, {}, "", windowsCaptureInput, kGdi}, "lo",
                 "mfhw", opts(true, "", 0, true), {},
                 kHead + "-f gdigrab -framerate 20 -draw_mouse 1 -offset_x 0 -offset_y 0 -video_size 3840x2160 "
                         "-i desktop -vf scale=1920:1080:out_color_matrix=bt709:out_range=tv,format=nv12 "
                         "-c:v hevc_mf -hw_encoding 1 -scenario display_remoting "
                         "-rate_control cbr -b:v 1500k -maxrate 1500k -bufsize 200k -fps_mode passthrough -g 200 -bf 0 "
                         "-bsf:v hevc_metadata=colour_primaries=1:transfer_characteristics=13:matrix_coefficients=1:"
                         "video_full_range_flag=0,dump_extra -an -f rtp " +
                     kUrl},
        FullCase{"nvenc_gpu_scaling_asked_scales_on_the_processor",
                 {{2560, 1440}, {{"QUOR_NVENC_SCALE", "gpu"}}, "command", windowsCaptureInput, kGdi}, "min", "nvenc", {},
                 {},
                 kHead + "-f gdigrab -framerate 15 -draw_mouse 1 -offset_x 0 -offset_y 0 -video_size 2560x1440 "
                         "-i desktop -vf scale=1920:1080:out_color_matrix=bt601:out_range=tv,format=nv12,"
                         "metadata@kf=mode=add:key=lavfi.scd.time:value=1:enable=0 "
                         "-c:v h264_nvenc -preset p1 -tune ull -zerolatency 1 -delay 0 -profile:v high -forced-idr 1 "
                         "-force_key_frames scd_metadata -stats_period 0.02 "
                         "-rc vbr -cq 19 -b:v 900k -maxrate 900k -bufsize 200k -fps_mode passthrough -g 150 -bf 0 "
                         "-bsf:v dump_extra -an -f rtp " +
                     kUrl},
        FullCase{"test_source_stays_in_system_memory",
                 {{1920, 1080}, {{"QUOR_TEST_SOURCE", "testsrc"}}, "", windowsCaptureInput, kGdi}, "med", "x264", {}, {},
                 kHead + "-re -f lavfi -i testsrc2=size=1920x1080:rate=30,format=bgra "
                         "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p " +
                     kX264Codec + "-b:v 4000k -maxrate 4000k -bufsize 500k -fps_mode passthrough -g 300 -bf 0 -bsf:v " +
                     kTag + " -an -f rtp " + kUrl},
        FullCase{"desktop_duplication_named", {{1920, 1080}, {}, "", windowsCaptureInput, "dda"}, "med", "nvenc", {}, {},
                 kHead + "-f lavfi -i ddagrab=output_idx=0:framerate=30:draw_mouse=1 -c:v h264_nvenc -preset p1 "
                         "-tune ull -zerolatency 1 -delay 0 -profile:v high -forced-idr 1 -rc vbr -cq 19 -b:v 4000k "
                         "-maxrate 4000k -bufsize 500k -fps_mode passthrough -g 300 -bf 0 -bsf:v dump_extra -an -f rtp " +
                     kUrl}),
    [](const auto& p) { return std::string(p.param.name); });

// Only the capture input and the filters differ from Windows; codec and rate arguments stay the
// same. DISPLAY picks the X server, with :0 when it isn't set. x11grab frames are in system
// memory, so requests for GPU conversion or GPU scaling have no effect and scaling runs on the
// processor. NVENC output scaled that way uses the bt601 matrix and carries no colour tags.
INSTANTIATE_TEST_SUITE_P(
    Linux, FullCmdline,
    ::testing::Values(
        FullCase{"x264_x11grab",
                 {{1280, 720}, {{"DISPLAY", ":7"}}, "", linuxCaptureInput},
                 "med", "x264", {}, {},
                 kHead + "-f x11grab -draw_mouse 1 -framerate 30 -video_size 1280x720 -i :7 "
                         "-vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p " +
                     kX264Codec + "-b:v 4000k -maxrate 4000k -bufsize 500k -fps_mode passthrough -g 300 -bf 0 -bsf:v " +
                     kTag + " -an -f rtp " + kUrl},
        FullCase{"x264_test_source_scaled_gpu_convert_ignored",
                 {{2560, 1440}, {{"QUOR_TEST_SOURCE", "testsrc"}}, "", linuxCaptureInput},
                 "lo", "x264", opts(true, "", 0, false), {},
                 kHead + "-re -f lavfi -i testsrc2=size=2560x1440:rate=20,format=bgra "
                         "-vf scale=1920:1080:out_color_matrix=bt709:out_range=tv,format=yuv420p " +
                     kX264Codec + "-b:v 1500k -maxrate 1500k -bufsize 200k -fps_mode passthrough -g 200 -bf 0 -bsf:v " +
                     kTag + " -an -f rtp " + kUrl},
        FullCase{"nvenc_scaled_on_the_processor_untagged",
                 {{2560, 1440}, {{"QUOR_NVENC_SCALE", "gpu"}}, "", linuxCaptureInput},
                 "min", "nvenc", {}, {},
                 kHead + "-f x11grab -draw_mouse 1 -framerate 15 -video_size 2560x1440 -i :0 "
                         "-vf scale=1920:1080:out_color_matrix=bt601:out_range=tv,format=nv12 "
                         "-c:v h264_nvenc -preset p1 -tune ull -zerolatency 1 -delay 0 -profile:v high -forced-idr 1 "
                         "-rc vbr -cq 19 -b:v 900k -maxrate 900k -bufsize 200k -fps_mode passthrough -g 150 -bf 0 "
                         "-bsf:v dump_extra -an -f rtp " +
                     kUrl}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Cmdline, FilterChains) {
  // The knob steers only NVENC. By default it scales on the GPU, downloads the frame and corrects
  // the range from full to limited; "gpu" skips the download, and "cpu" downloads first and scales
  // in software. The other families follow gpuConvert instead, so "cpu" in the mfhw row changes
  // nothing. An unscaled GPU conversion leaves the size out and gives only the format.
  struct {
    const char* name;
    const char* family;
    const char* level;
    platform::ScreenSize screen;
    bool gpuConvert;
    const char* nvencScale;
    std::string chain;
  } table[] = {
      {"nvenc unscaled", "nvenc", "lo", {1920, 1080}, false, "", ""},
      {"nvenc scaled", "nvenc", "lo", {2560, 1440}, false, "",
       "scale_d3d11=1920:1080:format=nv12,hwdownload,format=nv12,scale=in_range=pc:out_range=tv,format=nv12"},
      {"nvenc scaled cpu", "nvenc", "lo", {2560, 1440}, false, "cpu",
       "hwdownload,format=bgra,scale=1920:1080:out_color_matrix=bt601:out_range=tv,format=nv12"},
      {"nvenc scaled gpu", "nvenc", "lo", {2560, 1440}, true, "gpu", "scale_d3d11=1920:1080:format=nv12"},
      {"qsv gpu unscaled", "qsv", "hi", {2560, 1440}, true, "",
       "scale_d3d11=format=nv12,hwdownload,format=nv12,scale=in_range=pc:out_range=tv,format=nv12"},
      {"x264 gpu scaled", "x264", "min", {3840, 2160}, true, "",
       "scale_d3d11=1920:1080:format=nv12,hwdownload,format=nv12,scale=in_range=pc:out_range=tv,format=yuv420p"},
      {"mfhw cpu scaled", "mfhw", "lo", {3840, 2160}, false, "cpu",
       "hwdownload,format=bgra,scale=1920:1080:out_color_matrix=bt709:out_range=tv,format=nv12"},
  };
  for (const auto& t : table) {
    // An empty nvencScale acts as if the variable weren't set, since lookup() returns an empty
    // string either way.
    Machine m{t.screen, {{"QUOR_NVENC_SCALE", t.nvencScale}}};
    auto fc = videoFilterAndCodecOpt(t.family, level(t.level), opts(t.gpuConvert, "", 0, false), true, m.env());
    EXPECT_EQ(fc.chain, t.chain) << t.name;
  }
}

// NVENC's colour tags depend on how it scales; every other family is always tagged.
TEST(Cmdline, ColourTags) {
  // Level lo stops at 1080 lines, so 2560x1440 is scaled and 1920x1080 is not. NVENC is tagged
  // only when its scaling starts on the GPU, which leaves the unscaled and "cpu" rows untagged.
  struct {
    const char* family;
    platform::ScreenSize screen;
    const char* nvencScale;
    bool tagged;
  } table[] = {
      {"nvenc", {1920, 1080}, "", false},  {"nvenc", {2560, 1440}, "", true},
      {"nvenc", {2560, 1440}, "cpu", false}, {"nvenc", {2560, 1440}, "gpu", true},
      {"x264", {1920, 1080}, "cpu", true},  {"mf", {1920, 1080}, "", true},
  };
  for (const auto& t : table) {
    Machine m{t.screen, {{"QUOR_NVENC_SCALE", t.nvencScale}}};
    Args a = build(m, "lo", t.family);
    auto bsf = std::find(a.begin(), a.end(), "-bsf:v");
    ASSERT_NE(bsf, a.end());
    // The argument after -bsf:v is the whole filter list. If it is exactly dump_extra there are no
    // tags; anything longer has the metadata filter in front.
    EXPECT_EQ(bsf[1] != "dump_extra", t.tagged) << t.family << " " << t.screen.width << " " << t.nvencScale;
  }
}

// The forced value from QUOR_RATE comes first, then the configuration, then the family's default,
// which is vbr for NVENC and cbr for the x264 and mf rows. An unknown mode such as "crf" falls
// back to that default rather than causing an error.
TEST(Cmdline, RateModes) {
  struct {
    const char* forced;
    const char* configured;
    const char* family;
    const char* mode;
  } table[] = {
      {"", "", "nvenc", "vbr"},   {"", "", "x264", "cbr"},    {"", "", "mf", "cbr"},
      {"", "vbr", "x264", "vbr"}, {"", "cbr", "nvenc", "cbr"}, {"cbr", "vbr", "nvenc", "cbr"},
      {"vbr", "", "qsv", "vbr"},  {"CBR", "", "x264", "cbr"},  {"", "crf", "nvenc", "vbr"},
  };
  for (const auto& t : table) {
    EXPECT_EQ(rateModeFor(rateMode(t.configured), t.family, lookup({{"QUOR_RATE", t.forced}})), t.mode)
        << t.forced << "/" << t.configured << "/" << t.family;
  }
}

// The buffer is an eighth of the bitrate, 8000k giving 1000k and 4000k giving 500k, but not less
// than 200k: 1500 / 8 is about 187 and 900 / 8 about 112, so both become 200k. In vbr the target
// depends on the family. NVENC keeps the full rate, qsv takes half (900k to 450k), mf takes a
// quarter (1500k to 375k), and x264 uses -crf with no -b:v. The cap stays at the level's rate in
// all rows.
TEST(Cmdline, RateArgs) {
  struct {
    const char* family;
    const char* level;
    const char* mode;
    const char* want;
  } table[] = {
      {"mf", "hi", "cbr", "-rate_control cbr -b:v 8000k -maxrate 8000k -bufsize 1000k"},
      {"mfhw", "min", "cbr", "-rate_control cbr -b:v 900k -maxrate 900k -bufsize 200k"},
      {"nvenc", "med", "cbr", "-rc cbr -b:v 4000k -maxrate 4000k -bufsize 500k"},
      {"x264", "lo", "cbr", "-b:v 1500k -maxrate 1500k -bufsize 200k"},
      {"qsv", "hi", "cbr", "-b:v 8000k -maxrate 8000k -bufsize 1000k"},
      {"nvenc", "lo", "vbr", "-rc vbr -cq 19 -b:v 1500k -maxrate 1500k -bufsize 200k"},
      {"qsv", "min", "vbr", "-global_quality 22 -b:v 450k -maxrate 900k -bufsize 200k"},
      {"mf", "lo", "vbr", "-rate_control pc_vbr -b:v 375k -maxrate 1500k -bufsize 200k"},
      {"x264", "hi", "vbr", "-crf 20 -maxrate 8000k -bufsize 1000k"},
  };
  for (const auto& t : table) {
    EXPECT_EQ(rateArgs(t.family, level(t.level), t.mode), words(t.want)) << t.family << " " << t.mode;
  }
  // Constant quality has no target bitrate, but the level's cap and buffer still apply.
  EXPECT_EQ(qualityArgs(level("hi"), 70), words("-rate_control quality -quality 70 -maxrate 8000k -bufsize 1000k"));
}

TEST(Cmdline, QualityOnlyForMediaFoundation) {
  // x264 drops the requested quality without an error, and -b:v shows that its usual rate control
  // is still in place.
  Args x264 = build({}, "med", "x264", opts(false, "", 50, false));
  EXPECT_EQ(std::find(x264.begin(), x264.end(), "-quality"), x264.end());
  EXPECT_NE(std::find(x264.begin(), x264.end(), "-b:v"), x264.end());
  Args mfhw = build({}, "med", "mfhw", opts(false, "", 50, false));
  EXPECT_NE(std::find(mfhw.begin(), mfhw.end(), "-quality"), mfhw.end());
}

TEST(Cmdline, HevcCodecRewrite) {
  // NVENC and both Media Foundation families change encoder name, and NVENC's profile goes from
  // high to main, since HEVC has no high profile. qsv and x264 keep their H.264 encoders here and
  // lose only -profile:v.
  struct {
    const char* family;
    const char* want;
  } table[] = {
      {"nvenc", "-c:v hevc_nvenc -preset p1 -tune ull -zerolatency 1 -delay 0 -profile:v main -forced-idr 1"},
      {"mfhw", "-c:v hevc_mf -hw_encoding 1 -scenario display_remoting"},
      {"mf", "-c:v hevc_mf -scenario display_remoting"},
      {"qsv", "-c:v h264_qsv -preset veryfast -low_power 1 -async_depth 1 -forced_idr 1"},
      {"x264", "-c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -x264-params sliced-threads=1"},
  };
  for (const auto& t : table) {
    auto fc = videoFilterAndCodecOpt(t.family, level("hi"), opts(false, "", 0, true), true, Machine{}.env());
    EXPECT_EQ(fc.codec, words(t.want)) << t.family;
  }
}

// ffmpeg applies options to the file that follows them, so position decides what a developer
// argument affects. QUOR_FF_IN has to come before the capture input, and QUOR_FF_OUT between the
// rate options and -g. Tabs and newlines separate arguments just as spaces do.
TEST(Cmdline, DevArgsPlacement) {
  Machine m({1920, 1080}, {{"QUOR_FF_IN", "-a b"}, {"QUOR_FF_OUT", "-c\n d"}});
  Args a = build(m, "med", "x264");
  auto analyze = std::find(a.begin(), a.end(), "-analyzeduration");
  ASSERT_NE(analyze, a.end());
  // Four arguments from the value of -analyzeduration on: the two developer words must sit between
  // that 0 and the -f that opens the input.
  EXPECT_EQ(Args(analyze + 1, analyze + 5), words("0 -a b -f"));
  auto g = std::find(a.begin(), a.end(), "-g");
  ASSERT_NE(g, a.end());
  // The three arguments before -g: the value of -fps_mode, then the two developer words in their
  // given order.
  EXPECT_EQ(Args(g - 3, g), words("passthrough -c d"));
  EXPECT_TRUE(devArgs("QUOR_FF_IN", lookup({})).empty());
  // A value of blanks alone must give no arguments. An empty one left in the list would reach
  // ffmpeg as the name of an output file.
  EXPECT_TRUE(devArgs("QUOR_FF_IN", lookup({{"QUOR_FF_IN", " \t "}})).empty());
}

}  // namespace
}  // namespace quor::video
