// The pipeline's latency: the real time from a change on the screen to the encoder's
// first packet of it. A small black window in the top-left corner carries a block of
// colour noise; the encoder captures only that window; the block is repainted with new
// noise twelve times, and each time the arrival of the first large frame after the
// repaint is timed.
//
// Threads: pipelineLatency blocks its caller, which must be free to own a window (it
// pumps the window's messages); a reader thread of its own drains the encoder's packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "host/config/config.h"
#include "host/video/encrun.h"
#include "host/video/ffargs.h"
#include "host/video/levels.h"
#include "platform/testwindow.h"

namespace quor::diag {

// The window and its block of noise.
inline constexpr int kLatencyWidth = 640, kLatencyHeight = 352, kNoiseBlock = 128;
// The encoder makes no keyframe of its own while the flips are timed.
inline constexpr int64_t kLatencyGop = 100000;
inline constexpr int kFlips = 12;

// A frame is a flip when it is at least 4 times the 90th percentile of the last 30 still
// frames, and never below 4000 bytes (4000 when fewer than 10 still frames were seen).
int64_t flipThreshold(const std::vector<int64_t>& stillSizes);

// The p-th percentile (0 < p <= 1) by nearest rank: the smallest sample that at least a
// share p of the samples do not exceed. The samples need not be sorted.
template <class T>
T percentile(std::vector<T> samples, double p);

struct LatencyFigures {
  std::chrono::milliseconds median{0};
  std::chrono::milliseconds p95{0};
};
LatencyFigures latencyFigures(const std::vector<std::chrono::nanoseconds>& samples);

// The encoder's command line for the latency run: the level's line for the family, the
// capture cut to the window's region without the pointer, and the long keyframe interval.
std::vector<std::string> latencyArgs(const Config& cfg, std::string_view family, const video::Level& level,
                                     const video::encOpts& opts, const video::CmdlineEnv& env, std::string_view url);

using OpenNoiseWindow =
    std::function<Result<std::unique_ptr<platform::NoiseWindow>>(int x, int y, int w, int h, int block)>;

// Median and 95th percentile of the twelve flips. Errors: "no frame within 20 s",
// "flip %d never appeared (%d still frames seen, looking for >= %d bytes)", and failures to
// open the window or start the encoder.
Result<LatencyFigures> pipelineLatency(const Config& cfg, std::string_view family, const video::Level& level,
                                       const video::encOpts& opts, const video::ProbeEnv& env,
                                       const OpenNoiseWindow& open = platform::openNoiseWindow);

}  // namespace quor::diag
