/*
 * Builds the text report of encoderLab from the checks held as functions in LabHost, which
 * LabHost::standard binds to real ffmpeg runs on this machine. The transform probe comes first,
 * because finding a hardware transform decides which rows labCandidates and qualitySection add.
 * Each candidate is then measured live and for latency, and the picture quality and colour
 * conversion sections follow. A check that fails becomes text in its own cell or line, so the rest
 * of the report is still produced.
 */
#include "host/diag/lab.h"

#include <algorithm>

#include "common/gofmt.h"
#include "common/strings.h"
#include "host/diag/diagtools.h"
#include "host/diag/encprobe.h"
#include "host/video/encoders.h"
#include "platform/cputime.h"

namespace quor::diag {

using namespace std::chrono_literals;

namespace {

// The short encodes that name the transforms and try Quick Sync.
constexpr auto kShortEncodeLimit = 30s;
constexpr size_t kQsvLineCut = 90;
// Logical processors from which the fastest x264 is worth a row.
constexpr int64_t kManyCpus = 8;
// How much of a failure a row shows.
constexpr size_t kFailureCut = 60;
// Grabs and the comparison of the fidelity check.
constexpr auto kGrabLimit = 30s;

// The limit counts bytes; a string of n bytes or fewer comes back unchanged.
std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// The verbose level lets the transform name itself; an error level leaves the reason
// for a refusal on the first line.
std::vector<std::string> shortEncode(std::string_view encoder, bool hw, std::string_view level = "verbose") {
  // The input is a generated grey picture, so no capture is involved. 0.2 s at 30 fps is 6 frames.
  std::vector<std::string> a{"-hide_banner", "-loglevel", std::string(level), "-f", "lavfi", "-i", "color=c=gray:s=320x240:r=30",
                             "-t", "0.2", "-vf", "format=nv12", "-c:v", std::string(encoder)};
  // This has to stand after -c:v and before the output, since ffmpeg applies the option to the
  // output that follows it.
  if (hw) a.insert(a.end(), {"-hw_encoding", "1"});
  // The null output throws the encoded packets away, so nothing is written to disk.
  a.insert(a.end(), {"-f", "null", "-"});
  return a;
}

std::string quoted(const Result<std::string>& r) { return r ? "'" + *r + "'" : r.error().text(); }

// The name must be one that findLevel knows, because the result is dereferenced without a test.
video::Level level(std::string_view name) { return *video::findLevel(name); }

// The fixed widths keep the figures of different rows under each other; a failure gives up to 60
// bytes of its reason instead.
std::string liveCell(const Result<video::LiveResult>& m) {
  if (!m) return "failed: " + cut(m.error().text(), kFailureCut);
  return gofmt("%4.1f fps, %4.1f%%", m->fps, m->percent);
}

std::string latencyCell(const Result<LatencyFigures>& l) {
  if (!l) return "failed: " + cut(l.error().text(), kFailureCut);
  return gofmt("%4d / %4d ms", l->median.count(), l->p95.count());
}

// Whole division: a level of 6000 kbps gives "1500k".
std::string quarter(const video::Level& lv) { return gofmt("%dk", lv.Kbps / 4); }

// Shipping's rate arguments: constant quality where it is set, else the configured mode.
std::vector<std::string> shippingRate(const Config& cfg, std::string_view family, const video::Level& lv,
                                      const video::encOpts& opts, const video::GetEnv& getenv) {
  // Quality is honoured only for the two Media Foundation families; with another family it is
  // ignored here and the rate mode decides.
  if (opts.Quality > 0 && (family == "mf" || family == "mfhw")) return video::qualityArgs(lv, opts.Quality);
  return video::rateArgs(family, lv, video::rateModeFor(cfg, family, getenv));
}

// The buffer is an eighth of the level's rate, or 125 ms at the cap, but never under 200 kbit.
// 8000 kbps gives "1000k"; 1000 kbps would give 125 and is raised to "200k".
std::vector<std::string> capped(std::vector<std::string> a, const video::Level& lv) {
  a.insert(a.end(), {"-maxrate", gofmt("%dk", lv.Kbps), "-bufsize", gofmt("%dk", std::max<int64_t>(lv.Kbps / 8, 200))});
  return a;
}

// The last "average:" figure of the psnr filter (digits and points, or "inf").
std::string psnrFigure(std::string_view out) {
  std::string figure;
  // Each match overwrites the one before, so the last figure wins. The 8 below is the length of
  // "average:".
  for (size_t at = out.find("average:"); at != std::string_view::npos; at = out.find("average:", at + 1)) {
    size_t i = at + 8, j = i;
    while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == '.')) j++;
    // Two identical pictures have no error to divide by, and ffmpeg then prints "inf" in place of
    // a number.
    if (j == i && out.substr(i, 3) == "inf") j = i + 3;
    // A match with neither digits nor "inf" after it keeps the earlier figure; with no usable
    // match the result stays empty, which conversionFidelity reports as an error.
    if (j > i) figure = std::string(out.substr(i, j - i));
  }
  return figure;
}

// Returns the whole section as text. Without a temp folder or a desktop frame it ends early with
// the reason, while a clip that fails costs only its own cell.
std::string qualitySection(const LabHost& h, const std::string& family, bool hwTransform) {
  const video::Level hi = level("hi");
  std::string out = gofmt("\npicture quality at %d fps, %d s clips of a desktop frame:\n", hi.FPS, kClipLength.count());
  auto dir = TempDir::make("quor-lab-");
  if (!dir) return out + "  cannot make a temp folder: " + dir.error().text() + "\n";
  const auto frame = dir->path() / "frame.png";
  if (auto g = grabFrame(h.cfg, h.env, frame); !g) return out + "  could not grab a desktop frame: " + g.error().text() + "\n";

  struct row {
    std::string label, family;
    video::encOpts opts;
    std::vector<std::string> rate;
  };
  video::encOpts plain = h.opts;
  // The shipping options may ask for H.265; it is switched off so that the shipping row is an
  // H.264 clip.
  plain.HEVC = false;
  std::vector<row> rows{{"shipping (" + family + ")", family, plain, shippingRate(h.cfg, family, hi, plain, h.env.cmdline.getenv)}};
  if (hwTransform) {
    // The hardware rows share default options, so they differ from each other only in their rate
    // arguments.
    video::encOpts none;
    // Average at a quarter of the level with the cap at the full rate: at 8000 kbps that is -b:v
    // 2000k, -maxrate 8000k, -bufsize 1000k.
    rows.push_back({"mfhw pc_vbr, avg 1/4", "mfhw", none, capped({"-rate_control", "pc_vbr", "-b:v", quarter(hi)}, hi)});
    for (int q : {70, 85, 90}) rows.push_back({gofmt("mfhw quality %d", q), "mfhw", none, video::qualityArgs(hi, q)});
    rows.push_back({"mfhw ld_vbr, avg 1/4", "mfhw", none, capped({"-rate_control", "ld_vbr", "-b:v", quarter(hi)}, hi)});
  }
  // The column widths must match those of the row format at the end of the loop.
  out += gofmt("  %-24s %-22s %s\n", "mode", "still (kbps  SSIM)", "scroll (kbps  SSIM)");
  for (const row& r : rows) {
    // Every job names the same clip.mkv, so the encodes must run one at a time.
    ClipJob job{h.cfg.FFmpeg, frame, dir->path() / "clip.mkv", r.family, hi, r.opts, r.rate, h.env.cmdline};
    auto cellOf = [&](Clip c) {
      auto s = encodeClip(job, c);
      return s ? gofmt("%6.0f  %.4f", s->kbps, s->ssim) : "failed: " + cut(s.error().text(), kFailureCut);
    };
    // Done in its own statement because C++ leaves the order of function arguments open; this way
    // the still clip is encoded before the scrolling one.
    std::string still = cellOf(Clip::Still);
    out += gofmt("  %-24s %-22s %s\n", r.label, still, cellOf(Clip::Scroll));
  }
  return out;
}

}  // namespace

// The family picks the list. "nvenc" gives four rows: shipping, p4, p6 and H.265. "mf" with a
// hardware transform on 8 processors gives seven: shipping, GPU conversion, four mfhw rows and
// x264, with no H.265 row.
std::vector<LabCandidate> labCandidates(std::string_view family, const video::encOpts& shipping, bool hwTransform,
                                        int64_t cpus) {
  video::encOpts base = shipping;
  base.HEVC = false;
  std::vector<LabCandidate> c{{gofmt("shipping (%s)", family), std::string(family), base}};
  // Takes the options by value, so each candidate gets a changed copy and the set it started from
  // stays as it was.
  auto with = [](video::encOpts o, auto change) {
    change(o);
    return o;
  };
  if (family == "nvenc") {
    for (const char* p : {"p4", "p6"}) {
      // Starting from base keeps the other shipping options, so only the preset differs from the
      // first row.
      c.push_back({gofmt("nvenc preset %s", p), "nvenc", with(base, [p](video::encOpts& o) { o.Preset = p; })});
    }
  } else {
    // Starts from default options, not from base, so shipping settings such as Quality don't carry
    // over into these rows.
    const video::encOpts gpu = with(video::encOpts{}, [](video::encOpts& o) { o.GPUConvert = true; });
    c.push_back({"mf + GPU conversion", "mf", gpu});
    if (hwTransform) {
      c.push_back({"mfhw (hardware transform)", "mfhw", video::encOpts{}});
      c.push_back({"mfhw + GPU conversion", "mfhw", gpu});
      for (int q : {85, 90}) {
        c.push_back({gofmt("mfhw + GPU, quality %d", q), "mfhw", with(gpu, [q](video::encOpts& o) { o.Quality = q; })});
      }
    }
    if (cpus >= kManyCpus) c.push_back({"x264 ultrafast, zerolatency", "x264", video::encOpts{}});
  }
  if (family == "nvenc" || family == "mfhw") {
    // The first row has H.265 off, so this one shows the effect of the codec alone.
    c.push_back({"shipping, as H.265", std::string(family), with(base, [](video::encOpts& o) { o.HEVC = true; })});
  }
  return c;
}

std::string mftNameIn(std::string_view out) {
  // The marks are tried in this order, not in the order they appear in the output; the second is
  // used only when the first yields no name.
  for (std::string_view mark : {std::string_view("MFT name: '"), std::string_view("MFT_FRIENDLY_NAME_Attribute='")}) {
    size_t at = out.find(mark);
    if (at == std::string_view::npos) continue;
    size_t from = at + mark.size(), to = out.find('\'', from);
    // A name without its closing quote, or an empty one, counts as not found, and the next mark is
    // tried.
    if (to != std::string_view::npos && to > from) return std::string(out.substr(from, to - from));
  }
  return "";
}

Result<std::string> mftName(const std::string& ffmpeg, bool hw) {
  video::FFRun r = video::runFF(ffmpeg, shortEncode("h264_mf", hw), kShortEncodeLimit);
  // The name is looked for before the run's error, so an encode that named its transform and then
  // failed still counts as found. encoderLab then adds the hardware rows, and their cells show
  // whether they work.
  std::string name = mftNameIn(r.out);
  if (!name.empty()) return name;
  if (r.err) return fail(orErr(r));
  return fail("the encode named no transform");
}

std::string qsvStatus(const std::string& ffmpeg) {
  video::FFRun r = video::runFF(ffmpeg, shortEncode("h264_qsv", false, "error"), kShortEncodeLimit);
  // Success is judged by the run alone; the output is read only to find a reason for a failure.
  if (!r.err) return "works";
  for (std::string_view line : splitFields(r.out, '\n')) {
    std::string_view t = trimSpace(line);
    // Blank lines and ffmpeg's closing "Nothing was written" remark don't say why, so the search
    // goes on to a line that may.
    if (t.empty() || t.find("Nothing was written") != std::string_view::npos) continue;
    return "unavailable: " + cut(std::string(t), kQsvLineCut);
  }
  // Reached when no line was usable; the run's own error is then all there is to show.
  return "unavailable: " + cut(r.err->text(), kQsvLineCut);
}

Result<std::string> conversionFidelity(const Config& cfg, const video::ProbeEnv& env) {
  const video::Level hi = level("hi");
  video::CaptureInput in = video::captureInput(cfg, hi, env.cmdline);
  // Without GPU frames there is only one conversion path, so there would be nothing to compare.
  if (!in.gpuFrames) {
    return fail("this capture delivers its frames in system memory, so nothing is converted on the GPU");
  }
  auto dir = TempDir::make("quor-fidelity-");
  if (!dir) return fail(dir.error());
  const auto cpu = dir->path() / "cpu.nv12", gpu = dir->path() / "gpu.nv12";
  // Each pass grabs a frame of its own, so the figure speaks for the conversion only while the
  // desktop stands still between them.
  for (bool onGPU : {false, true}) {
    video::encOpts o;
    o.GPUConvert = onGPU;
    std::string chain = video::videoFilterAndCodecOpt("mf", hi, o, true, env.cmdline).chain;
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  gofmt("ddagrab=output_idx=%d:framerate=1,%s", cfg.Monitor, chain),
                                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "nv12", (onGPU ? gpu : cpu).string()};
    video::FFRun r = video::runFF(cfg.FFmpeg, args, kGrabLimit);
    if (r.err) return fail(gofmt("%s: %s", (onGPU ? gpu : cpu).filename().string(), orErr(r)));
  }
  // Raw nv12 has no header, so ffmpeg must be told the size of both files; with a wrong size it
  // would split the bytes into the wrong rows.
  const std::string size = gofmt("%dx%d", env.cmdline.screen.width, env.cmdline.screen.height);
  // There is no "-loglevel error" here, unlike in the grabs: the psnr filter prints its average at
  // the info level, and psnrFigure has to find it.
  video::FFRun cmp = video::runFF(cfg.FFmpeg,
                                  {"-hide_banner", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", size, "-i", cpu.string(),
                                   "-f", "rawvideo", "-pix_fmt", "nv12", "-s", size, "-i", gpu.string(), "-lavfi", "psnr",
                                   "-f", "null", "-"},
                                  kGrabLimit);
  if (cmp.err) return fail(gofmt("the pictures could not be compared: %s", orErr(cmp)));
  std::string figure = psnrFigure(cmp.out);
  if (figure.empty()) return fail(gofmt("no PSNR: %s", lastLine(cmp.out)));
  return figure;
}

LabHost LabHost::standard(const Config& cfg, const video::ProbeEnv& env, const video::encOpts& opts,
                          std::string_view version) {
  LabHost h;
  h.cfg = cfg;
  h.env = env;
  h.opts = opts;
  h.version = std::string(version);
  h.cpus = platform::logicalCPUs();
  h.measure = video::realMeasure(cfg, env);
  // The lambdas copy cfg and env, so the returned LabHost doesn't depend on the caller's objects
  // staying alive.
  h.latency = [cfg, env](std::string_view family, const video::Level& lv, const video::encOpts& o) {
    return pipelineLatency(cfg, family, lv, o, env);
  };
  const std::string ffmpeg = cfg.FFmpeg;
  h.mft = [ffmpeg](bool hw) { return mftName(ffmpeg, hw); };
  h.qsv = [ffmpeg] { return qsvStatus(ffmpeg); };
  h.fidelity = [cfg, env] { return conversionFidelity(cfg, env); };
  return h;
}

std::string encoderLab(const LabHost& h) {
  const std::string family = probeFamily(h.cfg);
  const platform::ScreenSize screen = h.env.cmdline.screen;
  std::string out = gofmt("screen %dx%d, %d logical CPUs, shipping encoder %s, agent %s\n", screen.width, screen.height,
                          h.cpus, family, h.version);
  // Kept for the whole report: besides being printed, the hardware result switches on the mfhw
  // rows in both tables.
  const Result<std::string> mfDefault = h.mft(false), mfHardware = h.mft(true);
  out += gofmt("Media Foundation H.264 transforms: default %s, hardware %s\n", quoted(mfDefault), quoted(mfHardware));
  out += gofmt("Quick Sync: %s\n", h.qsv());

  out += gofmt("\nlive, %d s at each rate from the first frame; latency from a screen change to its first frame "
               "(median / 95th percentile of %d):\n",
               video::kCapacityReportWindow.count(), kFlips);
  out += gofmt("  %-30s %-26s %-26s %s\n", "configuration", "hi", "med", "latency at hi");
  for (const LabCandidate& c : labCandidates(family, h.opts, mfHardware.has_value(), h.cpus)) {
    // The two rates and the latency run one after another; side by side they would compete for the
    // same machine and spoil each other's figures.
    auto hi = h.measure(c.family, level("hi"), video::kCapacityReportWindow, c.opts);
    auto med = h.measure(c.family, level("med"), video::kCapacityReportWindow, c.opts);
    auto lat = h.latency(c.family, level("hi"), c.opts);
    out += gofmt("  %-30s %-26s %-26s %s\n", c.label, liveCell(hi), liveCell(med), latencyCell(lat));
  }

  out += qualitySection(h, family, mfHardware.has_value());

  auto psnr = h.fidelity();
  // Two identical pictures read "PSNR inf dB"; an error, such as a capture in system memory, is
  // printed with its reason.
  out += gofmt("\nGPU against processor colour conversion of this desktop: %s (above 45 = the same picture)\n",
               psnr ? "PSNR " + *psnr + " dB" : "not measured: " + psnr.error().text());
  return out;
}

}  // namespace quor::diag
