// How much of the machine the live capture pipeline takes: measured at level "hi" at
// start-up (or read from the cache of an earlier start with the same version, encoder
// and screen), projected to 60 fps, and turned into the frame-rate ceiling: a pipeline
// that would take 30 % of the machine or more at 60 fps is offered up to 30 fps. The same
// live measurement serves the GPU-conversion check and the capacity report.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "host/config/config.h"
#include "host/video/encrun.h"
#include "host/video/ffargs.h"
#include "host/video/levels.h"

namespace quor::video {

// At 60 fps the pipeline may take less than this share of the machine (percent).
inline constexpr int64_t kCapacityLimitPercent = 30;
// The start-up measurement's window, and each rate's window in the report.
inline constexpr std::chrono::seconds kCapacityWindow{3};
inline constexpr std::chrono::seconds kCapacityReportWindow{4};
// A measurement with no frame this long after the start fails.
inline constexpr std::chrono::seconds kFirstFrameLimit{15};
// The cache beside the configuration file.
inline constexpr std::string_view kCapacityCacheName = "capacity.json";

struct LiveResult {
  double fps = 0;      // complete frames per second delivered after the first
  double percent = 0;  // the encoder's processor time as a share of the whole machine
};
// Runs the family at the level for window from the first complete frame.
Result<LiveResult> measureLive(const Config& cfg, std::string_view family, const Level& level,
                               std::chrono::nanoseconds window, const encOpts& opts, const ProbeEnv& env);

using MeasureFn = std::function<Result<LiveResult>(std::string_view family, const Level& level,
                                                   std::chrono::nanoseconds window, const encOpts& opts)>;
MeasureFn realMeasure(const Config& cfg, const ProbeEnv& env);

// The share of the machine at 60 fps from a measurement; 0 when nothing was delivered.
double projectedCost(double percent, double fps);
// 30 when the 60-fps cost is 30 % or more, else 60 (an unknown cost of 0 included).
int64_t ceilingFor(double cost60);

struct CapacityCache {
  std::string version;
  std::string encoder;
  int64_t w = 0;
  int64_t h = 0;
  double cpu60 = 0;
  int64_t at = 0;  // seconds since 1970
};
// Nothing when the file is missing or does not decode.
std::optional<CapacityCache> readCapacityCache(const std::filesystem::path& file);
Result<void> writeCapacityCache(const std::filesystem::path& file, const CapacityCache& c);
// Does the cache hold a usable measurement for this version, encoder and screen?
bool cacheFits(const CapacityCache& c, std::string_view version, std::string_view encoder, platform::ScreenSize screen);

// The outcome at start-up: the ceiling, the 60-fps cost and where the ceiling came from.
struct CapacityState {
  int64_t ceiling = 60;
  double cost60 = 0;
  std::string source;
};

struct CapacityHost {
  MeasureFn measure;
  platform::ScreenSize screen;
  encOpts opts;                  // the encoder options chosen at start-up
  std::string version;           // the running agent's version
  int64_t cpus = 1;              // logical processors
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // The real measurement, screen, options, version and processor count.
  static CapacityHost standard(const Config& cfg, const ProbeEnv& env, const encOpts& opts);
};

// The frame-rate ceiling at start-up: from Config.MaxFPS (30 or 60), the cache in
// configDir, or a measurement that is then cached (written to ".new" and renamed). Logs
// each step.
CapacityState initCapacity(const Config& cfg, const std::filesystem::path& configDir, const CapacityHost& host);

// The report the signaling server asks for with "probe-capacity": the ceiling s and its
// source, then a 4-second live measurement at "hi" and at "med".
std::string capacityProbe(const Config& cfg, const CapacityHost& host, const CapacityState& s);

}  // namespace quor::video
