/*
 * Finds out by short real ffmpeg runs what this machine can encode, and writes the result into the
 * configuration and the encoder options. Encoders are tried through a ProbeFn, which returns a
 * count of complete frames or an error; fewer than kMinProbeFrames is a failure too. selectEncoder
 * has to come first, because applyEncoderOptions and probeHEVC act on the cfg.Encoder it leaves
 * behind. The GPU check also compares pictures: runFF writes one raw picture per conversion chain
 * to a temporary folder, and psnrVerdict reads a third run's comparison of the two.
 */
#include "host/video/encoders.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/duration.h"
#include "common/log.h"
#include "common/strings.h"
#include "host/video/capacity.h"
#include "host/video/encsettings.h"
#include "host/video/families.h"
#include "platform/child.h"

namespace quor::video {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// The level every probe encodes at.
constexpr std::string_view kProbeLevel = "lo";
// The GPU conversion check: a live run at "lo" for 1 s must deliver this frame rate.
constexpr nanoseconds kGPUCheckWindow = 1s;
constexpr double kGPUCheckMinFps = 5;
// Each grab or comparison of the check may take this long.
constexpr nanoseconds kGrabLimit = 30s;
// A GPU-converted picture is the processor's when its PSNR reaches this (dB).
constexpr double kSamePicturePSNR = 45;
// How much of a failed grab's output goes into its error.
constexpr size_t kGrabOutputCut = 50;
// runFF keeps at most this much output.
constexpr size_t kMaxRunOutput = 1 << 20;

Level probeLevel() { return *findLevel(kProbeLevel); }

bool isFamily(std::string_view name) {
  auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), name) != list.end(); };
  return in(kEncoderCandidates) || in(kExtraEncoders);
}

}  // namespace

Result<int64_t> probeOneOpt(const Config& cfg, std::string_view family, const Level& level, nanoseconds limit,
                            const encOpts& opts, const ProbeEnv& env) {
  // The clock starts before ffmpeg does, so the encoder's start-up time counts against limit.
  const Deadline end = deadlineIn(limit);
  auto run = countedRun::start(cfg, family, level, opts, env);
  if (!run) return fail(run.error());
  int64_t count = 0;
  while (SteadyClock::now() < end) {
    // Waiting in slices of kProbeReadDeadline (300 ms) lets the loop notice a dead encoder early:
    // one that exits at once ends a 1.5 s probe after about 300 ms.
    Deadline read = std::min(end, SteadyClock::now() + kProbeReadDeadline);
    if ((*run)->nextFrame(read)) {
      count++;
      continue;
    }
    // Time ran out: the count is the result even at zero, so an encoder that runs but sends
    // nothing yields 0 and no error.
    if (SteadyClock::now() >= end) break;
    // The exit is looked at only after a read came back empty, so frames still queued when the
    // process ended are counted first.
    if ((*run)->exited()) {
      if (count > 0) return count;
      return fail(gofmt("ffmpeg exited: %s", (*run)->tail()));
    }
  }
  return count;
}

ProbeFn realProbe(const Config& cfg, const ProbeEnv& env) {
  // cfg and env are captured by copy: selectEncoder's later changes to the configuration do not
  // reach the probe, which takes its family from the argument.
  return [cfg, env](std::string_view family, const Level& level, nanoseconds limit, const encOpts& opts) {
    return probeOneOpt(cfg, family, level, limit, opts, env);
  };
}

// With nvenc failing and qsv sending 40 frames, the notes are nvenc's error and "qsv: 40 frames
// OK", and mf and x264 are not started.
ProbeChoice probeEncoder(std::span<const std::string_view> families, nanoseconds limit, const encOpts& opts,
                         const ProbeFn& probe) {
  ProbeChoice out;
  for (std::string_view family : families) {
    auto n = probe(family, probeLevel(), limit, opts);
    if (!n) {
      out.notes.push_back(gofmt("%s: %v", family, n.error()));
    } else if (*n >= kMinProbeFrames) {
      out.notes.push_back(gofmt("%s: %d frames OK", family, *n));
      out.family = family;
      return out;
    } else {
      out.notes.push_back(gofmt("%s: only %d frames", family, *n));
    }
  }
  return out;
}

void encoderReport(platform::ScreenSize screen, const encOpts& opts, const ProbeFn& probe,
                   const std::function<void(const std::string&)>& out) {
  out(gofmt("screen %dx%d\n", screen.width, screen.height));
  // Unlike probeEncoder this goes on after a success, so the four candidates can take about 8 s
  // together; mfhw is not in the list.
  for (std::string_view family : kEncoderCandidates) {
    auto n = probe(family, probeLevel(), kReportProbeTime, opts);
    if (!n) out(gofmt("  %-6s unusable (%v)\n", family, n.error()));
    else if (*n >= kMinProbeFrames) out(gofmt("  %-6s WORKS (%d frames in 2 s)\n", family, *n));
    else out(gofmt("  %-6s unusable (only %d frames)\n", family, *n));
  }
}

Result<Selection> selectEncoder(Config& cfg, const SelectHost& host) {
  if (cfg.Encoder.empty()) cfg.Encoder = "auto";
  // A name in neither family list skips the probe and is kept as configured; buildFFmpegArgsOpt
  // builds its command line for x264.
  if (cfg.Encoder != "auto" && isFamily(cfg.Encoder)) {
    auto n = host.probe(cfg.Encoder, probeLevel(), kSelectProbeTime, encOpts{});
    if (!n || *n < kMinProbeFrames) {
      // A probe without an error reads as Go prints a nil error.
      std::string why = n ? "<nil>" : n.error().text();
      logPrintf("encoder: %s is set in the config but does not work here (%v, %d frames); choosing instead",
                cfg.Encoder, why, n.value_or(0));
      cfg.Encoder = "auto";
    }
  }
  if (cfg.Encoder != "auto") return Selection::Chosen;
  ProbeChoice c = probeEncoder(kEncoderCandidates, kSelectProbeTime, encOpts{}, host.probe);
  std::chrono::nanoseconds pause = kFirstProbePause;
  // The first search is followed by up to three more, after pauses of 1, 2 and 4 s. c is replaced
  // each time, so the notes in the final error are the last round's.
  for (int round = 1; c.family.empty() && round <= kProbeRounds; ++round, pause *= 2) {
    logPrintf("encoder: no family worked (%v); probing again in %s (%d of %d)", c.notes,
              formatDuration(pause), round, kProbeRounds);
    host.pause(pause);
    c = probeEncoder(kEncoderCandidates, kSelectProbeTime, encOpts{}, host.probe);
  }
  if (c.family.empty()) {
    // The fallback is asked only after the last round, and an empty function counts as a refusal.
    // Nothing in this function moves cfg.Encoder off "auto" before a Restart.
    if (host.fallBack && host.fallBack(c.notes)) return Selection::Restart;
    return fail(gofmt("no working video encoder: %v", c.notes));
  }
  cfg.Encoder = c.family;
  logPrintf("encoder: %s (%v)", c.family, c.notes);
  return Selection::Chosen;
}

encOpts applyEncoderOptions(const Config& cfg, bool gpuConvertAsked,
                            const std::function<Result<void>(const encOpts&)>& verifyGPU) {
  encOpts o;
  // Outside 1 to 100, or with another family, Quality keeps its default. It is set before the GPU
  // check so that verifyGPU runs with the same quality.
  if (cfg.MFQuality >= 1 && cfg.MFQuality <= 100 && (cfg.Encoder == "mf" || cfg.Encoder == "mfhw")) {
    o.Quality = cfg.MFQuality;
    logPrintf("encoder: constant quality %d", o.Quality);
  }
  if (cfg.GPUConvert || gpuConvertAsked) {
    auto ok = verifyGPU(o);
    if (!ok) {
      logPrintf("encoder: GPU colour conversion requested but %v; converting on the processor", ok.error());
      o.GPUConvert = false;
    } else {
      o.GPUConvert = true;
      logLine("encoder: GPU colour conversion checked and on");
    }
  }
  return o;
}

Result<void> psnrVerdict(std::string_view output) {
  // The last "average:" figure: digits and points, or "inf".
  std::string figure;
  // Each later figure overwrites the one before; an "average:" with nothing readable behind it
  // leaves the earlier one. "average:48.21 min:40" yields "48.21", which passes.
  for (size_t at = output.find("average:"); at != std::string_view::npos; at = output.find("average:", at + 1)) {
    size_t i = at + std::string_view("average:").size();
    size_t j = i;
    while (j < output.size() && (std::isdigit(static_cast<unsigned char>(output[j])) || output[j] == '.')) j++;
    // The psnr filter prints "inf" for identical pictures, since their error is zero.
    if (j == i && output.substr(i, 3) == "inf") j = i + 3;
    if (j > i) figure = output.substr(i, j - i);
  }
  if (figure.empty()) {
    std::string_view rest = trimSpace(output);
    size_t nl = rest.rfind('\n');
    std::string_view last = nl == std::string_view::npos ? rest : trimSpace(rest.substr(nl + 1));
    return fail(gofmt("no PSNR: %s", last));
  }
  if (figure == "inf") return {};
  char* endp = nullptr;
  double v = std::strtod(figure.c_str(), &endp);
  // strtod must use up the whole figure: "48.2.1" would stop after "48.2" and is refused.
  if (endp != figure.c_str() + figure.size() || !std::isfinite(v)) return fail(gofmt("PSNR %q unreadable", figure));
  if (v < kSamePicturePSNR) return fail(gofmt("its picture differs from the processor's (PSNR %.1f dB)", v));
  return {};
}

FFRun runFF(const std::string& ffmpeg, const std::vector<std::string>& args, nanoseconds limit) {
  platform::ChildOptions copts;
  copts.mergeStdout = true;
  auto child = platform::startChild(ffmpeg, args, copts);
  if (!child) return {"", child.error()};
  auto out = std::make_shared<std::string>();
  auto done = std::make_shared<Signal>();
  // The output is drained on its own thread so that a full pipe can't block the child while this
  // thread waits with a limit. The raw child pointer stays valid because the thread is joined
  // before child goes.
  std::thread reader([c = child->get(), out, done] {
    std::array<char, 4096> buf;
    for (;;) {
      auto n = c->readErr(buf);
      if (!n || *n == 0) break;
      // Past the cap the bytes are dropped but reading goes on, or the child would block on
      // writing.
      if (out->size() < kMaxRunOutput) out->append(buf.data(), std::min(*n, kMaxRunOutput - out->size()));
    }
    done->close();
  });
  bool inTime = done->waitFor(limit);
  // The kill must come before the join: it ends the child's output, which lets the reader's last
  // read return.
  if (!inTime) (*child)->kill();
  reader.join();
  platform::ChildExit e = (*child)->wait();
  // A timeout is reported ahead of the exit status, which for a killed child would only describe
  // the kill.
  if (!inTime) return {*out, Error(gofmt("timed out after %s", limit))};
  if (!e.success()) return {*out, Error(exitWhy(e))};
  return {*out, std::nullopt};
}

namespace {

// The chain that converts a full-size frame for Media Foundation, on the processor or the GPU.
std::string mfChain(bool gpu, const ProbeEnv& env) {
  // gpuFrames is true for both chains, because ddagrab delivers GPU frames. The processor chain
  // downloads BGRA and converts it, the GPU chain converts with scale_d3d11 before the download;
  // both end in nv12, so the two files have the same layout.
  encOpts o;
  o.GPUConvert = gpu;
  return videoFilterAndCodecOpt("mf", *findLevel("hi"), o, true, env.cmdline).chain;
}

Result<void> grabFrame(const Config& cfg, const std::filesystem::path& file, const std::string& chain) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                gofmt("ddagrab=output_idx=%d:framerate=1,%s", cfg.Monitor, chain),
                                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "nv12", file.string()};
  FFRun r = runFF(cfg.FFmpeg, args, kGrabLimit);
  if (!r.err) return {};
  std::string cut(trimSpace(r.out));
  if (cut.size() > kGrabOutputCut) cut.resize(kGrabOutputCut);
  return fail(gofmt("%s: %v %s", file.filename().string(), *r.err, cut));
}

// A folder of its own under the system's temp folder, removed when this goes.
struct TempFolder {
  std::filesystem::path path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

Result<std::filesystem::path> makeTempFolder(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  for (int i = 0; i < 100; i++) {
    auto p = base / gofmt("%s%d-%d", prefix, SteadyClock::now().time_since_epoch().count() % 1000000007, i);
    // create_directory is false for a folder that already exists, so one made by another process
    // is never taken over; the next i gives a new name.
    if (std::filesystem::create_directory(p, ec)) return p;
  }
  return fail(gofmt("cannot make a %s folder", prefix));
}

}  // namespace

Result<void> verifyGPUConvert(const Config& cfg, const ProbeEnv& env, const encOpts& opts) {
  encOpts o = opts;
  o.GPUConvert = true;
  o.HEVC = false;
  auto live = measureLive(cfg, cfg.Encoder, probeLevel(), kGPUCheckWindow, o, env);
  if (!live) return fail(gofmt("it delivered no picture (%v)", live.error()));
  if (live->fps < kGPUCheckMinFps) return fail(gofmt("it delivered no picture (%v)", gofmt("%.1f fps", live->fps)));

  auto dir = makeTempFolder("quor-gpucheck-");
  if (!dir) return fail(dir.error());
  TempFolder keep{*dir};
  const auto cpu = *dir / "cpu.nv12", gpu = *dir / "gpu.nv12";
  if (auto r = grabFrame(cfg, cpu, mfChain(false, env)); !r) return r;
  if (auto r = grabFrame(cfg, gpu, mfChain(true, env)); !r) return r;

  const std::string size = gofmt("%dx%d", env.cmdline.screen.width, env.cmdline.screen.height);
  // Raw files have no header, so the size is stated for both. There is no "-loglevel error" here,
  // unlike in grabFrame: the psnr filter logs its summary at info level, and psnrVerdict needs
  // that line.
  FFRun cmp = runFF(cfg.FFmpeg,
                    {"-hide_banner", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", size, "-i", cpu.string(), "-f",
                     "rawvideo", "-pix_fmt", "nv12", "-s", size, "-i", gpu.string(), "-lavfi", "psnr", "-f", "null",
                     "-"},
                    kGrabLimit);
  if (cmp.err) return fail(gofmt("its picture could not be compared (%v)", *cmp.err));
  return psnrVerdict(cmp.out);
}

bool probeHEVC(const Config& cfg, const encOpts& opts, const ProbeFn& probe) {
  const bool autoAsked = asciiLower(cfg.HEVC) == "auto";
  if (autoAsked && (cfg.Encoder == "nvenc" || cfg.Encoder == "mfhw")) {
    encOpts o = opts;
    o.HEVC = true;
    auto n = probe(cfg.Encoder, probeLevel(), kSelectProbeTime, o);
    if (!n) {
      logPrintf("hevc: %s's HEVC encoder does not work here (%v); H.264 only", cfg.Encoder, n.error());
    } else if (*n >= kMinProbeFrames) {
      logPrintf("hevc: %s's HEVC encoder works (%d frames); offered to phones that decode it in hardware",
                cfg.Encoder, *n);
      return true;
    } else {
      logPrintf("hevc: %s's HEVC encoder gave only %d frames; H.264 only", cfg.Encoder, *n);
    }
    return false;
  }
  if (autoAsked) logPrintf("hevc: not on this machine (encoder %s is not a hardware one)", cfg.Encoder);
  else logLine("hevc: off (the config does not switch it on)");
  return false;
}

FFmpegVersion parseFFmpegVersion(std::string_view out) {
  FFmpegVersion v;
  constexpr std::string_view kMark = "ffmpeg version ";
  // A mark without at least two numbers after it is skipped and the next is tried. "n5.1.9-full"
  // gives "5.1.9"; "N-123" gives no number at all.
  for (size_t at = out.find(kMark); at != std::string_view::npos && v.version.empty();
       at = out.find(kMark, at + 1)) {
    std::string_view rest = out.substr(at + kMark.size());
    if (!rest.empty() && rest.front() == 'n') rest.remove_prefix(1);
    // Two or three numbers joined by points.
    std::string found;
    int numbers = 0;
    size_t i = 0;
    while (numbers < 3) {
      size_t start = i;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') i++;
      if (i == start) break;
      found.append(rest.substr(start, i - start));
      numbers++;
      if (numbers < 3 && i + 1 < rest.size() && rest[i] == '.' && rest[i + 1] >= '0' && rest[i + 1] <= '9') {
        found += '.';
        i++;
      } else {
        break;
      }
    }
    if (numbers >= 2) v.version = found;
  }
  // nonfree is tested first because such a build can carry --enable-gpl as well.
  if (out.find("--enable-nonfree") != std::string_view::npos) v.licence = "nonfree";
  else if (out.find("--enable-gpl") != std::string_view::npos) v.licence = "gpl";
  else v.licence = "lgpl";
  return v;
}

FFmpegVersion readFFmpegVersion(const std::string& ffmpeg, std::chrono::nanoseconds limit) {
  if (ffmpeg.empty()) return {};
  FFRun r = runFF(ffmpeg, {"-hide_banner", "-version"}, limit);
  // Returning here keeps the licence empty; parsing the output of a failed run could report
  // "lgpl", the parser's default.
  if (r.err) return {};
  return parseFFmpegVersion(r.out);
}

}  // namespace quor::video
