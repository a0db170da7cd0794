// Which encoder family works on this machine, proven by a short real encode of the
// screen; the choice at start-up and its log lines, the "-probe" report, the encoder
// options (Media Foundation constant quality, GPU colour conversion) and whether H.265
// can be offered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "host/config/config.h"
#include "host/video/encrun.h"
#include "host/video/ffargs.h"
#include "host/video/levels.h"

namespace quor::video {

// A family passes a probe with this many complete frames.
inline constexpr int64_t kMinProbeFrames = 5;
// How long a family is probed at start-up, and for the "-probe" report.
inline constexpr std::chrono::milliseconds kSelectProbeTime{1500};
inline constexpr std::chrono::seconds kReportProbeTime{2};

// One probe: the family encodes at the level for up to limit; the number of complete
// frames that arrived. An encoder that ended early counts the frames it sent; one that
// ended without a frame is the error "ffmpeg exited: <stderr tail>".
Result<int64_t> probeOneOpt(const Config& cfg, std::string_view family, const Level& level,
                            std::chrono::nanoseconds limit, const encOpts& opts, const ProbeEnv& env);

// A probe of one family at one level (probeOneOpt, or a stand-in in tests).
using ProbeFn = std::function<Result<int64_t>(std::string_view family, const Level& level,
                                              std::chrono::nanoseconds limit, const encOpts& opts)>;
// probeOneOpt bound to a configuration and environment.
ProbeFn realProbe(const Config& cfg, const ProbeEnv& env);

struct ProbeChoice {
  std::string family;               // the first family with enough frames; empty when none
  std::vector<std::string> notes;   // one per family tried
};
// Probes the families in order at "lo" with opts and stops at the first that passes.
ProbeChoice probeEncoder(std::span<const std::string_view> families, std::chrono::nanoseconds limit,
                         const encOpts& opts, const ProbeFn& probe);

// The "-probe" report: the screen size, then one line per candidate family (probed at
// "lo" for 2 s), handed to out line by line.
void encoderReport(platform::ScreenSize screen, const encOpts& opts, const ProbeFn& probe,
                   const std::function<void(const std::string&)>& out);

// What the start-up choice asks of the rest of the agent.
struct SelectHost {
  ProbeFn probe;
  // Gives the previous ffmpeg a chance when no family works; true when it switched back.
  std::function<bool(const std::vector<std::string>& notes)> fallBack = [](const std::vector<std::string>&) {
    return false;
  };
  // Waits between rounds of probes (a busy machine may deliver no frames in one window).
  std::function<void(std::chrono::nanoseconds)> pause = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
};
// When no family works, the search runs again this many times, after pauses that start
// at the first and double, before the choice fails: a loaded machine may give ffmpeg no
// frames in one probe window, and a fatal start-up costs the PC its agent.
inline constexpr int kProbeRounds = 3;
inline constexpr std::chrono::seconds kFirstProbePause{1};
enum class Selection {
  Chosen,   // Config.Encoder holds a working family
  Restart,  // the previous ffmpeg is back in the configuration; the agent restarts into it
};
// The start-up choice: a configured family that does not work here is replaced by
// automatic choice; "auto" (or empty) probes the candidates in order, and again up to
// kProbeRounds times (each logged) when none works. The error is the fatal "no working
// video encoder: [notes]" of the last round.
Result<Selection> selectEncoder(Config& cfg, const SelectHost& host);

// The encoder options decided after the choice: constant quality for Media Foundation, GPU
// colour conversion when asked for and verified (verifyGPU gets the options so far).
encOpts applyEncoderOptions(const Config& cfg, bool gpuConvertAsked,
                            const std::function<Result<void>(const encOpts&)>& verifyGPU);

// Is GPU colour conversion safe here with these options? A live run with it on must
// deliver pictures, and a frame converted on the GPU must match the processor's (PSNR of
// at least 45 dB).
Result<void> verifyGPUConvert(const Config& cfg, const ProbeEnv& env, const encOpts& opts);

// The verdict on the psnr filter's output: passes at "inf" or at least 45 dB by the last
// "average:" figure.
Result<void> psnrVerdict(std::string_view output);

// What an ffmpeg run with a time limit wrote (standard output and error together), and
// its failure: its exit, or "timed out after <limit>".
struct FFRun {
  std::string out;
  std::optional<Error> err;
};
FFRun runFF(const std::string& ffmpeg, const std::vector<std::string>& args, std::chrono::nanoseconds limit);

// Can H.265 be offered? Only when Config.HEVC is "auto" (any case) and the family is a
// hardware one that encodes it ("nvenc", "mfhw"); logs the outcome.
bool probeHEVC(const Config& cfg, const encOpts& opts, const ProbeFn& probe);

// The version of an ffmpeg program and its licence class, from "-hide_banner -version":
// the first "ffmpeg version n?X.Y[.Z]" and "nonfree" (--enable-nonfree), "gpl"
// (--enable-gpl) or "lgpl". Both empty when the path is empty or the program fails.
struct FFmpegVersion {
  std::string version;
  std::string licence;
};
FFmpegVersion parseFFmpegVersion(std::string_view output);
FFmpegVersion readFFmpegVersion(const std::string& ffmpeg, std::chrono::nanoseconds limit);

}  // namespace quor::video
