/*
 * Compares rate-control modes by encoding the same desktop frame with each of them and returns the
 * result as a text table. One frame is grabbed into a temporary folder; for each mode it becomes a
 * still and a scrolling clip, and each clip is encoded and then compared with a freshly generated
 * copy of itself. The runs follow one another because they share one job and one output file.
 * Errors become text in the report: without a folder or a frame it ends early, while a failed
 * encode costs only its own cell.
 */
#include "host/diag/encprobe.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/gofmt.h"
#include "common/strings.h"
#include "common/sync.h"
#include "host/diag/diagtools.h"
#include "host/video/encoders.h"
#include "host/video/families.h"

namespace quor::diag {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDefaultLevel = "hi";
// One encode or comparison may take this long on a slow machine.
constexpr auto kClipRunLimit = 120s;
// How much of a failure's text a table cell shows.
constexpr size_t kFailureCut = 48;
// The scaling of the reference picture is the encoder chain's: BT.709, limited range.
constexpr std::string_view kReferenceTail = "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p";

bool isFamily(std::string_view name) {
  auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), name) != list.end(); };
  return in(video::kEncoderCandidates) || in(video::kExtraEncoders);
}

std::string kbit(int64_t k) { return gofmt("%dk", k); }

// Caps the peak at the level's bitrate with a buffer of an eighth of a second at that rate, but at
// least 200 kbit. A cap of 8000 gives a buffer of 1000k; a cap of 1200 would give 150 and is
// raised to 200k.
std::vector<std::string> withPeak(std::vector<std::string> a, const video::Level& level) {
  a.insert(a.end(), {"-maxrate", kbit(level.Kbps), "-bufsize", kbit(std::max<int64_t>(level.Kbps / 8, 200))});
  return a;
}

std::string cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

std::string cell(const Result<ClipScore>& s) {
  if (!s) return "failed: " + cut(s.error().text(), kFailureCut);
  return gofmt("%6.0f  %.4f", s->kbps, s->ssim);
}

}  // namespace

ProbeLevel probeLevel(std::string_view asked) {
  std::string name = asciiLower(trimSpace(asked));
  ProbeLevel out;
  if (auto lv = video::findLevel(name)) {
    out.name = name;
    out.level = *lv;
    return out;
  }
  out.name = std::string(kDefaultLevel);
  // The default must remain a name findLevel knows, since the result is dereferenced directly.
  out.level = *video::findLevel(kDefaultLevel);
  // The note quotes the request trimmed but in its own case, although the lookup used the
  // lower-cased name.
  if (!name.empty()) out.note = gofmt("no rung named %q; measuring %s instead\n", std::string(trimSpace(asked)), out.name);
  return out;
}

std::string probeFamily(const Config& cfg) {
  return isFamily(cfg.Encoder) ? cfg.Encoder : std::string(video::kFallbackFamily);
}

std::string probeHeader(std::string_view family, platform::ScreenSize screen, const ProbeLevel& level,
                        std::string_view version) {
  video::OutputSize out = video::scaledSize(level.level, screen);
  return gofmt("encoder %s on %dx%d, level %s (%dx%d, %d fps, cap %d kbps), agent %s\n", family, screen.width,
               screen.height, level.name, out.width, out.height, level.level.FPS, level.level.Kbps, version);
}

// Labels should stay within 24 characters, the width encodeProbe pads them to; a longer one would
// push its row out of line.
std::vector<RateCandidate> rateCandidates(std::string_view family, const video::Level& level) {
  std::vector<RateCandidate> c{{"cbr  (shipping)", video::rateArgs(family, level, "cbr")},
                               {"vbr  (candidate)", video::rateArgs(family, level, "vbr")}};
  // Average target for the variable modes, in whole kbit: a cap of 8000 gives 2000k, with withPeak
  // still allowing peaks up to 8000k.
  const std::string quarter = kbit(level.Kbps / 4);
  if (family == "nvenc") {
    c.push_back({"alt  cq 21", withPeak({"-rc", "vbr", "-cq", "21", "-b:v", kbit(level.Kbps)}, level)});
  } else if (family == "qsv") {
    c.push_back({"alt  plain vbr, avg 1/4", withPeak({"-b:v", quarter}, level)});
    // Deliberately not passed through withPeak, which is what the label and the report's closing
    // text refer to.
    c.push_back({"alt  icq 22 (NO cap)", {"-global_quality", "22"}});
  } else if (family == "mf" || family == "mfhw") {
    c.push_back({"alt  quality 70", video::qualityArgs(level, 70)});
    c.push_back({"alt  ld_vbr, avg 1/4", withPeak({"-rate_control", "ld_vbr", "-b:v", quarter}, level)});
  } else {
    c.push_back({"alt  crf 23", withPeak({"-crf", "23"}, level)});
  }
  return c;
}

std::string clipFilter(Clip clip, video::OutputSize size) {
  std::string scale = gofmt("scale=%d:%d", size.width, size.height);
  if (clip == Clip::Still) return scale;
  // The window starts at the top and slides down; every second it starts over.
  return gofmt("crop=iw:ih-%d:0:%d*(t-floor(t)),%s", kScrollPixels, kScrollPixels, scale);
}

// These are input options and must stand before their -i. The encode and the comparison both use
// them, so both sides have the same frames: at 30 fps, 90 of them.
std::vector<std::string> clipArgs(const std::filesystem::path& frame, const video::Level& level) {
  return {"-loop", "1", "-framerate", gofmt("%d", level.FPS), "-t", gofmt("%d", kClipLength.count()), "-i",
          frame.string()};
}

std::optional<double> ssimFigure(std::string_view output) {
  std::optional<double> v;
  constexpr std::string_view kMark = "All:";
  for (size_t at = output.find(kMark); at != std::string_view::npos; at = output.find(kMark, at + 1)) {
    // Copied into a string because strtod needs a terminating zero. It stops at the first
    // character that is not part of a number, so "All:0.987654 (19.08)" gives 0.987654; a mark
    // without a number keeps the earlier figure.
    std::string figure(output.substr(at + kMark.size(), 16));
    char* end = nullptr;
    double d = std::strtod(figure.c_str(), &end);
    if (end != figure.c_str()) v = d;
  }
  return v;
}

Result<ClipScore> encodeClip(const ClipJob& job, Clip clip) {
  const video::OutputSize size = video::scaledSize(job.level, job.env.screen);
  const video::FilterAndCodec fc = video::videoFilterAndCodecOpt(job.family, job.level, job.opts, false, job.env);
  // The clip is cut and scaled first, so the family's own filters receive it already at the output
  // size.
  std::string chain = clipFilter(clip, size);
  if (!fc.chain.empty()) chain += "," + fc.chain;

  std::vector<std::string> enc{"-hide_banner", "-loglevel", "error", "-y"};
  for (auto& a : clipArgs(job.frame, job.level)) enc.push_back(a);
  enc.insert(enc.end(), {"-vf", chain});
  enc.insert(enc.end(), fc.codec.begin(), fc.codec.end());
  // The rate arguments follow the codec's: where both set the same option, ffmpeg uses the last
  // one.
  enc.insert(enc.end(), job.rate.begin(), job.rate.end());
  enc.insert(enc.end(), {"-g", gofmt("%d", video::gopFrames(job.level, job.env.getenv)), "-bf", "0", "-an", "-f",
                         "matroska", job.out.string()});
  // The time covers the whole ffmpeg run, including its start and the filtering, so the speed is
  // somewhat below that of the encoder alone.
  const Deadline began = SteadyClock::now();
  video::FFRun r = video::runFF(job.ffmpeg, enc, kClipRunLimit);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - began).count();
  if (r.err) return fail(orErr(r));

  std::error_code ec;
  const auto bytes = std::filesystem::file_size(job.out, ec);
  if (ec) return fail(gofmt("the encoded clip is missing: %s", ec.message()));
  const double secs = static_cast<double>(kClipLength.count());

  // No "-loglevel error" here, unlike in the encode: the SSIM summary is an info message and would
  // be suppressed. The input order matters too, as the filter graph takes the encoded clip as 0
  // and the reference as 1.
  std::vector<std::string> cmp{"-hide_banner", "-i", job.out.string()};
  for (auto& a : clipArgs(job.frame, job.level)) cmp.push_back(a);
  cmp.insert(cmp.end(), {"-filter_complex",
                         gofmt("[1:v]%s,%s[ref];[0:v]format=yuv420p[enc];[enc][ref]ssim=shortest=1",
                               clipFilter(clip, size), kReferenceTail),
                         "-f", "null", "-"});
  video::FFRun s = video::runFF(job.ffmpeg, cmp, kClipRunLimit);
  if (s.err) return fail(gofmt("SSIM: %s", orErr(s)));
  auto ssim = ssimFigure(s.out);
  if (!ssim) return fail(gofmt("no SSIM: %s", lastLine(s.out)));

  ClipScore out;
  // Taken from the file size, container included: 1,500,000 bytes over 3 seconds are 4000 kbps.
  out.kbps = static_cast<double>(bytes) * 8 / 1000 / secs;
  out.ssim = *ssim;
  // At 30 fps the clip has 90 frames; encoded in 1.5 seconds, that is a speed of 60.
  out.speed = wall > 0 ? static_cast<double>(job.level.FPS) * secs / wall : 0;
  return out;
}

std::string encodeProbe(const Config& cfg, std::string_view asked, const video::ProbeEnv& env,
                        const video::encOpts& opts, std::string_view version) {
  const ProbeLevel level = probeLevel(asked);
  const std::string family = probeFamily(cfg);
  std::string out = level.note + probeHeader(family, env.cmdline.screen, level, version);

  // The folder is deleted with this object, so it must stay in scope until the last encode has
  // finished.
  auto dir = TempDir::make("quor-encprobe-");
  if (!dir) return out + "cannot make a temp folder: " + dir.error().text() + "\n";
  const auto frame = dir->path() / "frame.png";
  if (auto g = grabFrame(cfg, env, frame); !g) return out + "could not grab a desktop frame: " + g.error().text() + "\n";

  ClipJob job;
  job.ffmpeg = cfg.FFmpeg;
  job.frame = frame;
  job.out = dir->path() / "clip.mkv";
  job.family = family;
  job.level = level.level;
  job.opts = opts;
  // Changes only the job's copy; the caller's other options apply to the probe as they are.
  job.opts.HEVC = false;
  job.env = env.cmdline;

  out += gofmt("\n  %-24s %-22s %-22s %s\n", "rate control", "still (kbps  SSIM)", "scroll (kbps  SSIM)", "encode speed");
  for (const RateCandidate& c : rateCandidates(family, level.level)) {
    job.rate = c.args;
    // Each row takes up to four ffmpeg runs, two per clip, each with its own kClipRunLimit.
    auto still = encodeClip(job, Clip::Still);
    auto scroll = encodeClip(job, Clip::Scroll);
    // The speed column comes from the scrolling clip alone, and shows "-" when that one failed
    // even if the still clip worked.
    std::string speed = scroll ? gofmt("%.0f fps", scroll->speed) : std::string("-");
    out += gofmt("  %-24s %-22s %-22s %s\n", c.label, cell(still), cell(scroll), speed);
  }
  out += gofmt("\nSSIM 1.0 is a picture identical to the desktop frame; above about 0.98 the difference is hard to "
               "see.\nAn encode speed below %d fps (the level's frame rate) cannot keep up with the screen.\nThe level "
               "caps the bitrate at %d kbps; \"NO cap\" modes may go above it on busy pictures.\n",
               level.level.FPS, level.level.Kbps);
  return out;
}

}  // namespace quor::diag
