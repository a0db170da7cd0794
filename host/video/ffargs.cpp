/*
 * Puts together the ffmpeg command line for one encoder family, level and set of options.
 * buildFFmpegArgsOpt fixes the order: general and input options, the capture input, one filter
 * chain, the codec, rate control, then the bitstream filters and the RTP output. The capture input
 * decides whether frames sit in GPU or system memory, and that steers the filter chain and the
 * colour tags, so it has to be known first. Environment switches are read through the getenv
 * handed in.
 */
#include "host/video/ffargs.h"

#include <algorithm>

#include "common/gofmt.h"
#include "host/video/families.h"

namespace quor::video {

namespace {

using Args = std::vector<std::string>;

// The start of every command line: quiet, and no input buffering or probing, so the
// first frame leaves as soon as it is grabbed.
const Args kHead{"-hide_banner", "-loglevel", "warning", "-nostats", "-fflags", "nobuffer",
                 "-probesize", "32", "-analyzeduration", "0"};

// The filter instance that keyframes on command enable for one frame; it starts disabled.
constexpr std::string_view kKeyframeFilter = "metadata@kf=mode=add:key=lavfi.scd.time:value=1:enable=0";
// scd_metadata makes ffmpeg force a keyframe on a frame that carries lavfi.scd.time, the key
// kKeyframeFilter adds; the filter has to keep that key for this to work.
const Args kKeyframeOnCommand{"-force_key_frames", "scd_metadata", "-stats_period", "0.02"};

// The -cq value of an H.265 run (H.264 runs keep their own).
constexpr std::string_view kHevcCq = "22";

// Smallest rate-control buffer in kbit/s; otherwise one eighth of a second.
constexpr int64_t kMinBufferKbit = 200;
constexpr int64_t kBufferFraction = 8;

// BT.709 primaries and matrix, sRGB transfer, limited range.
constexpr std::string_view kColourTags =
    "colour_primaries=1:transfer_characteristics=13:matrix_coefficients=1:video_full_range_flag=0";

bool knownFamily(std::string_view f) {
  return std::find(kEncoderCandidates.begin(), kEncoderCandidates.end(), f) != kEncoderCandidates.end() ||
         std::find(kExtraEncoders.begin(), kExtraEncoders.end(), f) != kExtraEncoders.end();
}

std::string normaliseFamily(std::string_view f) { return std::string(knownFamily(f) ? f : kFallbackFamily); }

bool isMF(std::string_view f) { return f == "mf" || f == "mfhw"; }

void append(Args& to, const Args& from) { to.insert(to.end(), from.begin(), from.end()); }

std::string joinChain(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "," + std::string(b);
}

// NVENC's scaling choice; frames already in system memory can only be scaled there.
std::string nvencScaleMode(const CmdlineEnv& env, bool gpuFrames) { return gpuFrames ? env.knobs.nvencScale : "cpu"; }

// The chain of the families that encode from system memory, ending in pixel format f.
std::string systemMemoryChain(const OutputSize& s, std::string_view f, bool gpuConvert, bool gpuFrames) {
  // GPU conversion needs GPU frames; with frames in system memory the option has no effect here
  // and the processor chain is used.
  if (gpuFrames && gpuConvert) {
    std::string head = s.scaled ? gofmt("scale_d3d11=%d:%d:format=nv12", s.width, s.height) : "scale_d3d11=format=nv12";
    return head + ",hwdownload,format=nv12,scale=in_range=pc:out_range=tv,format=" + std::string(f);
  }
  // Scaled to 1280x720 from GPU frames for nv12, this gives
  // hwdownload,format=bgra,scale=1280:720:out_color_matrix=bt709:out_range=tv,format=nv12.
  std::string chain = gpuFrames ? "hwdownload,format=bgra,scale=" : "scale=";
  if (s.scaled) chain += gofmt("%d:%d:", s.width, s.height);
  return chain + "out_color_matrix=bt709:out_range=tv,format=" + std::string(f);
}

// NVENC takes GPU frames as they are; only scaling needs a chain.
std::string nvencChain(const OutputSize& s, const CmdlineEnv& env, bool gpuFrames) {
  if (!s.scaled) return "";
  std::string mode = nvencScaleMode(env, gpuFrames);
  // There are three ways: "cpu" scales on the processor, after a download if the frames are on the
  // GPU; "gpu" keeps the frames on the GPU to the end; any other value scales on the GPU and then
  // downloads to convert the range.
  if (mode == "cpu") {
    return gofmt("%sscale=%d:%d:out_color_matrix=bt601:out_range=tv,format=nv12",
                 gpuFrames ? "hwdownload,format=bgra," : "", s.width, s.height);
  }
  if (mode == "gpu") return gofmt("scale_d3d11=%d:%d:format=nv12", s.width, s.height);
  return gofmt("scale_d3d11=%d:%d:format=nv12,hwdownload,format=nv12,scale=in_range=pc:out_range=tv,format=nv12",
               s.width, s.height);
}

Args codecArgs(std::string_view family, const encOpts& opts, const CmdlineEnv& env) {
  if (family == "nvenc") {
    return {"-c:v", "h264_nvenc", "-preset", opts.Preset.empty() ? "p1" : opts.Preset, "-tune", "ull",
            "-zerolatency", "1", "-delay", "0", "-profile:v", "high", "-forced-idr", "1"};
  }
  if (family == "qsv") {
    return {"-c:v", "h264_qsv", "-preset", "veryfast", "-profile:v", "high", "-low_power", "1",
            "-async_depth", "1", "-forced_idr", "1"};
  }
  Args a;
  if (family == "mf") a = {"-c:v", "h264_mf", "-scenario", "display_remoting"};
  else if (family == "mfhw") a = {"-c:v", "h264_mf", "-hw_encoding", "1", "-profile:v", "100", "-scenario", "display_remoting"};
  else {
    return {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high",
            "-pix_fmt", "yuv420p", "-x264-params", "sliced-threads=1"};
  }
  // The Media Foundation families alone get this far; the others have returned.
  if (env.knobs.mfLowDelay) append(a, {"-flags", "+low_delay"});
  return a;
}

// H.265: the H.265 encoder of the same make, no H.264 profile; NVENC asks for "main".
Args hevcCodecArgs(std::string_view family, const Args& in) {
  Args out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == "-profile:v") {
      // Skips the profile's value along with its name, since the H.264 profiles don't fit H.265:
      // mfhw loses "100", and NVENC gets "main" in place of "high".
      i++;
      if (family == "nvenc") append(out, {"-profile:v", "main"});
      continue;
    }
    // h264_qsv and libx264 pass through unchanged, so opts.HEVC has to stay off for those
    // families; encoderTail would pick the H.265 metadata filter for an H.264 stream.
    if (in[i] == "h264_mf") out.push_back("hevc_mf");
    else if (in[i] == "h264_nvenc") out.push_back("hevc_nvenc");
    else out.push_back(in[i]);
  }
  return out;
}

std::string kbit(int64_t k) { return gofmt("%dk", k); }

// "-maxrate", R, "-bufsize", B.
Args peakArgs(const Level& level) {
  // 8000 kbit/s gives a buffer of 1000k; 1000 kbit/s would give 125 and is raised to 200k.
  return {"-maxrate", kbit(level.Kbps), "-bufsize", kbit(std::max(level.Kbps / kBufferFraction, kMinBufferKbit))};
}

// NVENC's colour tags are wrong for unscaled frames and for its processor scaling.
bool colourTagFor(std::string_view family, const OutputSize& s, const CmdlineEnv& env, bool gpuFrames) {
  if (family != "nvenc") return true;
  // The processor scaling in nvencChain writes BT.601 while kColourTags says BT.709, so such a
  // stream must not be tagged.
  return s.scaled && nvencScaleMode(env, gpuFrames) != "cpu";
}

}  // namespace

EncoderKnobs readEncoderKnobs(const GetEnv& getenv) {
  return {getenv("QUOR_NVENC_SCALE"), getenv("QUOR_MF_LOWDELAY") == "1", getenv("QUOR_GPU_CONVERT") == "1"};
}

std::vector<std::string> devArgs(const std::string& name, const GetEnv& getenv) {
  std::vector<std::string> words;
  std::string v = getenv(name), word;
  // Words are split at white space without regard to quotes, so one argument can't contain a
  // space.
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

CaptureInput captureInput(const Config& cfg, const Level& level, const CmdlineEnv& env) {
  CaptureSpec spec{cfg.Monitor, level.FPS, env.screen, env.getenv("QUOR_TEST_SOURCE") == "testsrc",
                   env.getenv("DISPLAY"), env.grab};
  return env.captureInput(spec);
}

FilterAndCodec videoFilterAndCodecOpt(std::string_view family, const Level& level, const encOpts& opts,
                                      bool gpuFrames, const CmdlineEnv& env) {
  // Normalised here as well, because the chains for the GPU check in encoders.cpp are asked for
  // directly, without buildFFmpegArgsOpt.
  std::string fam = normaliseFamily(family);
  OutputSize s = scaledSize(level, env.screen);
  FilterAndCodec out;
  if (fam == "nvenc") out.chain = nvencChain(s, env, gpuFrames);
  else out.chain = systemMemoryChain(s, fam == "x264" ? "yuv420p" : "nv12", opts.GPUConvert, gpuFrames);
  out.codec = codecArgs(fam, opts, env);
  if (opts.HEVC) out.codec = hevcCodecArgs(fam, out.codec);
  return out;
}

// QUOR_RATE wins over the configuration, and that over the family's default; a value other than
// "cbr" or "vbr" is ignored in both places.
std::string rateModeFor(const Config& cfg, std::string_view family, const GetEnv& getenv) {
  std::string forced = getenv("QUOR_RATE");
  if (forced == "cbr" || forced == "vbr") return forced;
  if (cfg.RateMode == "cbr" || cfg.RateMode == "vbr") return cfg.RateMode;
  return family == "nvenc" ? "vbr" : "cbr";
}

std::vector<std::string> rateArgs(std::string_view family, const Level& level, std::string_view mode) {
  const std::string r = kbit(level.Kbps);
  Args a;
  // At 8000 kbit/s in "vbr" the target is 8000k for NVENC, 4000k for qsv and 2000k for Media
  // Foundation, while x264 gets a quality and no target. The peak stays 8000k in each case.
  if (mode == "cbr") {
    if (isMF(family)) a = {"-rate_control", "cbr", "-b:v", r};
    else if (family == "nvenc") a = {"-rc", "cbr", "-b:v", r};
    else a = {"-b:v", r};
  } else if (family == "nvenc") {
    a = {"-rc", "vbr", "-cq", "19", "-b:v", r};
  } else if (family == "qsv") {
    a = {"-global_quality", "22", "-b:v", kbit(level.Kbps / 2)};
  } else if (isMF(family)) {
    a = {"-rate_control", "pc_vbr", "-b:v", kbit(level.Kbps / 4)};
  } else {
    a = {"-crf", "20"};
  }
  append(a, peakArgs(level));
  return a;
}

std::vector<std::string> qualityArgs(const Level& level, int64_t quality) {
  Args a{"-rate_control", "quality", "-quality", gofmt("%d", quality)};
  append(a, peakArgs(level));
  return a;
}

std::vector<std::string> encoderTail(const Level& level, std::string_view url, bool colourTag, bool hevc,
                                     const GetEnv& getenv) {
  // dump_extra repeats the parameter sets in the stream for the receiver; it comes after the
  // metadata filter so that the repeated headers carry the colour tags.
  std::string bsf = "dump_extra";
  if (colourTag) bsf = gofmt("%s=%s,dump_extra", hevc ? "hevc_metadata" : "h264_metadata", kColourTags);
  return {"-g", gofmt("%d", gopFrames(level, getenv)), "-bf", "0", "-bsf:v", bsf, "-an", "-f", "rtp", std::string(url)};
}

std::vector<std::string> buildFFmpegArgsOpt(const Config& cfg, const Level& level, std::string_view family,
                                            std::string_view url, const encOpts& opts, const CmdlineEnv& env) {
  const std::string fam = normaliseFamily(family);
  const bool commandKeyframes = env.kfMode == "command";
  Args a = kHead;
  // These words have to stand before the capture input, as ffmpeg applies options to the file that
  // follows them.
  append(a, devArgs("QUOR_FF_IN", env.getenv));

  CaptureInput in = captureInput(cfg, level, env);
  append(a, in.args);

  FilterAndCodec fc = videoFilterAndCodecOpt(fam, level, opts, in.gpuFrames, env);
  std::string chain = joinChain(in.chainHead, fc.chain);
  // In command mode the chain is never empty, so NVENC's unscaled frames pass through a filter as
  // well.
  if (commandKeyframes) chain = joinChain(chain, kKeyframeFilter);
  if (!chain.empty()) append(a, {"-vf", chain});
  append(a, fc.codec);
  if (commandKeyframes) append(a, kKeyframeOnCommand);

  // A constant quality replaces the rate mode, so QUOR_RATE and RateMode have no effect then.
  if (opts.Quality > 0 && isMF(fam)) {
    append(a, qualityArgs(level, opts.Quality));
  } else {
    Args rate = rateArgs(fam, level, rateModeFor(cfg, fam, env.getenv));
    // Only NVENC's "vbr" arguments hold "-cq"; its 19 becomes 22 for H.265. The bound i + 1 keeps
    // the value's index inside the list.
    for (size_t i = 0; opts.HEVC && i + 1 < rate.size(); i++) {
      if (rate[i] == "-cq") rate[i + 1] = kHevcCq;
    }
    append(a, rate);
  }
  append(a, {"-fps_mode", "passthrough"});
  // ffmpeg takes the last of a repeated option, so these words can override the codec and rate
  // arguments, while the options of encoderTail override them.
  append(a, devArgs("QUOR_FF_OUT", env.getenv));

  bool tag = colourTagFor(fam, scaledSize(level, env.screen), env, in.gpuFrames);
  append(a, encoderTail(level, url, tag, opts.HEVC, env.getenv));
  return a;
}

}  // namespace quor::video
