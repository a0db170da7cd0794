/*
 * Decides whether this machine is offered 60 or 30 frames per second by measuring what live
 * capture and encoding cost it. initCapacity takes the rate from the config if it is 30 or 60,
 * else a cached cost that fits this version, encoder and screen, else a fresh measurement.
 * measureLive runs the real pipeline and relates frames delivered to processor time used;
 * projectedCost scales that to 60 fps and ceilingFor turns it into a rate. A failed measurement
 * leaves the cost at 0, which means 60 fps. capacityProbe measures again at two levels for a
 * readable report and changes nothing.
 */
#include "host/video/capacity.h"

#include <mutex>

#include "common/json.h"
#include "common/log.h"
#include "host/config/version.h"
#include "host/video/encsettings.h"
#include "platform/cputime.h"
#include "platform/fs.h"

namespace quor::video {

using std::chrono::nanoseconds;

namespace {

// The rate everything is projected to, and the two ceilings.
constexpr double kProjectedFps = 60;
constexpr int64_t kFullRate = 60, kHalfRate = 30;
// The cache is written readable by all, like the system's other state files.
constexpr mode_t kCacheMode = 0644;

double seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Result<LiveResult> measureLive(const Config& cfg, std::string_view family, const Level& level, nanoseconds window,
                               const encOpts& opts, const ProbeEnv& env) {
  const Deadline start = SteadyClock::now();
  auto run = countedRun::start(cfg, family, level, opts, env);
  if (!run) return fail(run.error());
  std::optional<Deadline> t0;
  nanoseconds c0{};
  int64_t count = 0;
  for (;;) {
    const Deadline now = SteadyClock::now();
    if (t0 && now - *t0 >= window) break;
    Deadline read = now + kProbeReadDeadline;
    // Once the clock runs, a read may not wait past the end of the window, so a stalled capture
    // cannot stretch the measurement.
    if (t0) read = std::min(read, *t0 + window);
    if (auto at = (*run)->nextFrame(read)) {
      if (t0) {
        count++;
        continue;
      }
      // The first complete frame starts the clock and is not counted.
      t0 = *at;
      // The processor time used so far is taken as the baseline at the first frame, so the cost of
      // starting the encoder is not charged to the frames that follow.
      auto c = platform::processCPU((*run)->pid());
      if (!c) return fail(c.error());
      c0 = *c;
      continue;
    }
    // Reached when a read brought no frame. The end of the window is tested before the exit of the
    // process, so a run that lasted the full window still gives a result.
    if (t0 && SteadyClock::now() - *t0 >= window) break;
    if (!t0 && SteadyClock::now() - start >= kFirstFrameLimit) return fail("no frame within 15 s");
    if ((*run)->exited()) return fail(gofmt("ffmpeg exited: %s", (*run)->tail()));
  }
  auto c1 = platform::processCPU((*run)->pid());
  if (!c1) return fail(c1.error());
  // The real elapsed time is used, not the nominal window, since the loop may end a little late.
  // With 240 frames in 4 s the rate is 60; 2 s of processor time on 8 logical CPUs in those 4 s is
  // 100 * 2 / (4 * 8) = 6.25 percent of the machine.
  const double elapsed = seconds(SteadyClock::now() - *t0);
  LiveResult r;
  r.fps = static_cast<double>(count) / elapsed;
  r.percent = 100 * seconds(*c1 - c0) / (elapsed * static_cast<double>(platform::logicalCPUs()));
  return r;
}

MeasureFn realMeasure(const Config& cfg, const ProbeEnv& env) {
  // The config and environment are captured by value, so the returned function can be kept after
  // the caller's objects are gone.
  return [cfg, env](std::string_view family, const Level& level, nanoseconds window, const encOpts& opts) {
    return measureLive(cfg, family, level, window, opts, env);
  };
}

// Assumes that cost grows in step with the frame rate: 12 percent at 48 fps becomes 15 percent at
// 60. A rate of zero gives 0 instead of a division by zero.
double projectedCost(double percent, double fps) { return fps > 0 ? kProjectedFps * percent / fps : 0; }

int64_t ceilingFor(double cost60) {
  // Zero stands for "not measured" and keeps the full rate. A cost exactly at the limit already
  // drops to 30.
  if (cost60 <= 0 || cost60 < static_cast<double>(kCapacityLimitPercent)) return kFullRate;
  return kHalfRate;
}

std::optional<CapacityCache> readCapacityCache(const std::filesystem::path& file) {
  auto bytes = readFile(file);
  if (!bytes) return std::nullopt;
  auto j = parseJson(*bytes);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    CapacityCache c;
    // A missing field takes its default and raises nothing, while one of the wrong type throws. A
    // file without a cpu60 is thus read, then turned down by cacheFits.
    c.version = j->value("version", "");
    c.encoder = j->value("encoder", "");
    c.w = j->value("w", int64_t{0});
    c.h = j->value("h", int64_t{0});
    c.cpu60 = j->value("cpu60", 0.0);
    c.at = j->value("at", int64_t{0});
    return c;
  } catch (const Json::exception&) {
    return std::nullopt;  // a field of the wrong type
  }
}

Result<void> writeCapacityCache(const std::filesystem::path& file, const CapacityCache& c) {
  Json j = {{"version", c.version}, {"encoder", c.encoder}, {"w", c.w}, {"h", c.h}, {"cpu60", c.cpu60}, {"at", c.at}};
  return writeFileReplace(file, jsonIndent(j), kCacheMode);
}

bool cacheFits(const CapacityCache& c, std::string_view version, std::string_view encoder,
               platform::ScreenSize screen) {
  // The cost holds only for the same version, encoder and screen size. It must also be above zero,
  // so a stored 0 leads to a new measurement at the next start.
  return c.version == version && c.encoder == encoder && c.w == screen.width && c.h == screen.height && c.cpu60 > 0;
}

CapacityHost CapacityHost::standard(const Config& cfg, const ProbeEnv& env, const encOpts& opts) {
  CapacityHost h;
  h.measure = realMeasure(cfg, env);
  h.screen = env.cmdline.screen;
  h.opts = opts;
  h.version = std::string(agentVersion);
  h.cpus = platform::logicalCPUs();
  return h;
}

CapacityState initCapacity(const Config& cfg, const std::filesystem::path& configDir, const CapacityHost& host) {
  if (cfg.MaxFPS == kHalfRate || cfg.MaxFPS == kFullRate) {
    logPrintf("capacity: frame rate ceiling %d fps, %s", cfg.MaxFPS, "set in the config");
    return {cfg.MaxFPS, 0, "set in the config"};
  }
  const auto file = configDir / kCapacityCacheName;
  double cost = 0;
  std::string source;
  auto cached = readCapacityCache(file);
  if (cached && cacheFits(*cached, host.version, cfg.Encoder, host.screen)) {
    cost = cached->cpu60;
    source = "measured when this version was installed";
  } else {
    const auto began = SteadyClock::now();
    auto m = host.measure(cfg.Encoder, *findLevel("hi"), kCapacityWindow, host.opts);
    // A run without frames is turned into an error here; otherwise projectedCost would make it 0
    // and it would be reported and stored as a real measurement.
    if (m && m->fps <= 0) m = std::unexpected(Error("the capture delivered no frames"));
    if (!m) {
      logPrintf("capacity: could not measure (%v); keeping 60 fps", m.error());
      source = "not measured: " + m.error().text();
    } else {
      const auto took = std::chrono::round<std::chrono::milliseconds>(SteadyClock::now() - began);
      cost = projectedCost(m->percent, m->fps);
      source = "measured at start-up";
      const int64_t at = std::chrono::duration_cast<std::chrono::seconds>(host.now().time_since_epoch()).count();
      // Only a successful measurement is stored, so a failed one is tried again at the next start.
      // If the file cannot be written, this run still uses the measured cost.
      if (auto w = writeCapacityCache(file, {host.version, cfg.Encoder, host.screen.width, host.screen.height, cost, at});
          !w) {
        logPrintf("capacity: %v", w.error());
      }
      logPrintf("capacity: live pipeline at 60 fps delivered %.1f fps on %.1f%% of the machine (measured in %s)",
                m->fps, m->percent, nanoseconds(took));
    }
  }
  const int64_t ceiling = ceilingFor(cost);
  logPrintf("capacity: 60 fps would take %.1f%% of this machine (limit %d%%) -> offering up to %d fps", cost,
            kCapacityLimitPercent, ceiling);
  return {ceiling, cost, source};
}

std::string capacityProbe(const Config& cfg, const CapacityHost& host, const CapacityState& s) {
  std::string out = gofmt("encoder %s at %dx%d: 60 fps would take %.1f%% of this machine (limit %d%%) -> offering up "
                          "to %d fps (%s)\n",
                          cfg.Encoder, host.screen.width, host.screen.height, s.cost60, kCapacityLimitPercent,
                          s.ceiling, s.source);
  out += gofmt("\nlive capture pipeline, 4 s at each rate from the first frame, %d logical CPUs:\n", host.cpus);
  for (std::string_view name : {std::string_view("hi"), std::string_view("med")}) {
    const Level lv = *findLevel(name);
    auto m = host.measure(cfg.Encoder, lv, kCapacityReportWindow, host.opts);
    // A level that fails gets its own line and the other is still measured, so the report is
    // useful when just one rate works.
    if (!m) {
      out += gofmt("  %2d fps (%-3s)  failed: %v\n", lv.FPS, name, m.error());
      continue;
    }
    out += gofmt("  %2d fps (%-3s)  delivered %4.1f fps   encoder used %4.1f%% of this machine   (%.1f%% projected at "
                 "60)\n",
                 lv.FPS, name, m->fps, m->percent, projectedCost(m->percent, m->fps));
  }
  return out;
}

}  // namespace quor::video
