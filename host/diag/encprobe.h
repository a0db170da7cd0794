// The encoder probe the server asks for with "probe-encode": the rate-control modes of
// the shipping encoder side by side, each encoding two short clips made from one desktop
// frame (a still picture and a scrolling one), scored for size, likeness (SSIM) and
// encode speed. Nothing it does changes a setting.
//
// Threads: encodeProbe blocks its caller (a probe thread of the signaling loop) for as
// long as the encodes take, about a minute.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "host/config/config.h"
#include "host/video/encrun.h"
#include "host/video/ffargs.h"
#include "host/video/levels.h"

namespace quor::diag {

// Each clip is this long.
inline constexpr std::chrono::seconds kClipLength{3};
// The scrolling clip's window is this much shorter than the frame and moves this far a
// second.
inline constexpr int64_t kScrollPixels = 240;

// The level a request names: lower-cased and trimmed; an unknown name measures "hi" and
// says so in note ("no rung named ...; measuring hi instead\n"); an empty one measures
// "hi" silently.
struct ProbeLevel {
  std::string name;
  video::Level level;
  std::string note;
};
ProbeLevel probeLevel(std::string_view asked);

// The family the probes measure: Config.Encoder, "x264" when it is none of the five.
std::string probeFamily(const Config& cfg);

// "encoder %s on %dx%d, level %s (%dx%d, %d fps, cap %d kbps), agent %s\n".
std::string probeHeader(std::string_view family, platform::ScreenSize screen, const ProbeLevel& level,
                        std::string_view version);

// One rate-control mode to compare.
struct RateCandidate {
  std::string label;
  std::vector<std::string> args;
};
// The shipping constant rate, the variable-rate candidate and the family's alternatives.
std::vector<RateCandidate> rateCandidates(std::string_view family, const video::Level& level);

enum class Clip { Still, Scroll };

// The filters that make a clip from the frame at the output size.
std::string clipFilter(Clip clip, video::OutputSize size);
// The input arguments of a clip: the frame looped at the level's rate for kClipLength.
std::vector<std::string> clipArgs(const std::filesystem::path& frame, const video::Level& level);

// What one encode of one clip gave.
struct ClipScore {
  double kbps = 0;
  double ssim = 0;
  double speed = 0;  // frames encoded per second of wall time
};

// Everything an encode is made with.
struct ClipJob {
  std::string ffmpeg;
  std::filesystem::path frame;
  std::filesystem::path out;  // the encoded clip (overwritten)
  std::string family;
  video::Level level;
  video::encOpts opts;
  std::vector<std::string> rate;  // the rate-control arguments
  video::CmdlineEnv env;          // the screen is the frame's size
};
// Encodes the clip with the family's codec and the rate arguments at the level's frame
// rate and keyframe interval, then scores it against the clip with the SSIM filter.
Result<ClipScore> encodeClip(const ClipJob& job, Clip clip);

// The SSIM filter's last "All:" figure.
std::optional<double> ssimFigure(std::string_view output);

// The whole report.
std::string encodeProbe(const Config& cfg, std::string_view level, const video::ProbeEnv& env, const video::encOpts& opts,
                        std::string_view version);

}  // namespace quor::diag
