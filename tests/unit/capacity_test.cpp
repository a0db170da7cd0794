// The capacity rules without ffmpeg: a stand-in measurement answers, so the frame-rate
// ceiling, the cache beside the configuration (its fields, when it is used and when it is
// measured again) and the report can be checked exactly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "host/video/capacity.h"
#include "host/video/encsettings.h"
#include "tests/fakes/temp_dir.h"

namespace quor::video {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Each row pairs a measured share of the machine and the frame rate it was measured at with the
// cost expected at 60 fps, which is percent * 60 / fps. For example, 15 % at 20 fps becomes 45 %,
// and 14.95 % at 30 fps becomes 29.9 %. A zero or negative figure must come out unscaled and keep
// the 60 fps ceiling.
TEST(Capacity, CeilingRule) {
  struct Case {
    double percent, fps;
    double cost;
    int64_t ceiling;
  } cases[] = {
      {0, 0, 0, 60},          // nothing measured
      {14.95, 30, 29.9, 60},  // just below the limit
      {15, 30, 30, 30},       // at the limit
      {15, 20, 45, 30},       // a slow pipeline projects a high cost
      {5, 60, 5, 60},
      {-1, 60, -1, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.percent << "% at " << c.fps << " fps");
    // The projected cost is fed straight into ceilingFor, so a row checks the two functions as a
    // chain and not only one by one.
    const double cost = projectedCost(c.percent, c.fps);
    EXPECT_NEAR(cost, c.cost, 1e-9);
    EXPECT_EQ(ceilingFor(cost), c.ceiling);
  }
  // Literal costs pin the boundary without the projection's rounding: 30 itself already lowers the
  // ceiling, 29.9 does not.
  EXPECT_EQ(ceilingFor(29.9), 60);
  EXPECT_EQ(ceilingFor(30.0), 30);
}

TEST(CapacityCacheFile, WrittenReadableByAllAndReadBack) {
  TempDir dir;
  const auto file = dir / "capacity.json";
  // The values are positional: version, encoder, width, height, cost at 60 fps, then the time in
  // seconds since the epoch.
  CapacityCache c{"1.0.49", "x264", 1920, 1080, 23.5, 1797313265};
  ASSERT_TRUE(writeCapacityCache(file, c).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the owner's write permission and read permission
  // for everybody.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto j = parseJson(dir.read("capacity.json"));
  ASSERT_TRUE(j.has_value());
  // Comparing parsed values leaves the whitespace free but pins the field names, and a missing or
  // additional field fails.
  EXPECT_EQ(*j, Json::parse(R"({"version":"1.0.49","encoder":"x264","w":1920,"h":1080,"cpu60":23.5,"at":1797313265})"));
  auto back = readCapacityCache(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->version, "1.0.49");
  EXPECT_EQ(back->encoder, "x264");
  EXPECT_EQ(back->w, 1920);
  EXPECT_EQ(back->h, 1080);
  EXPECT_DOUBLE_EQ(back->cpu60, 23.5);
  EXPECT_EQ(back->at, 1797313265);
}

TEST(CapacityCacheFile, UnusableFilesAreIgnored) {
  TempDir dir;
  EXPECT_FALSE(readCapacityCache(dir / "missing.json").has_value());
  // The texts fail at different depths: no content, no JSON, JSON that is not an object, and
  // objects whose field has the wrong type. Each has to give an empty result instead of an
  // exception.
  for (const char* text : {"", "not json", "[1,2]", R"({"w":"wide"})", R"({"cpu60":"a lot"})"}) {
    dir.write("capacity.json", text);
    EXPECT_FALSE(readCapacityCache(dir / "capacity.json").has_value()) << text;
  }
}

TEST(CapacityCacheFile, FitsOnlyTheSameVersionEncoderAndScreen) {
  // Every row below except the last changes one identifying field of this entry. The last keeps
  // them all but has a cost of 0, which counts as no measurement. The time is 0 even in the row
  // that fits, so it plays no part in the decision.
  const CapacityCache good{"1.0.49", "x264", 1920, 1080, 12.5, 0};
  struct Case {
    const char* name;
    CapacityCache c;
    bool fits;
  } cases[] = {
      {"same", good, true},
      {"other_version", {"1.0.48", "x264", 1920, 1080, 12.5, 0}, false},
      {"other_encoder", {"1.0.49", "nvenc", 1920, 1080, 12.5, 0}, false},
      {"other_width", {"1.0.49", "x264", 2560, 1080, 12.5, 0}, false},
      {"other_height", {"1.0.49", "x264", 1920, 1200, 12.5, 0}, false},
      {"no_cost", {"1.0.49", "x264", 1920, 1080, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cacheFits(c.c, "1.0.49", "x264", {1920, 1080}), c.fits) << c.name;
  }
}

// The start-up step with a stand-in measurement and a fixed clock.
class InitCapacity : public ::testing::Test {
 protected:
  // Builds a host whose measurement answers from the fixture's members. The closure holds the
  // fixture and reads answer and failure when it is called, so a test may change them between
  // starts.
  CapacityHost host() {
    CapacityHost h;
    h.measure = [this](std::string_view family, const Level& level, std::chrono::nanoseconds window,
                       const encOpts& opts) -> Result<LiveResult> {
      // Recorded before anything can fail, so failed measurements count as well.
      measured.push_back(std::string(family));
      EXPECT_EQ(level.FPS, 60) << "measured at level hi";
      EXPECT_EQ(window, kCapacityWindow);
      EXPECT_TRUE(opts.GPUConvert) << "with the chosen options";
      // An empty answer stands for a measurement that failed, with failure as its error text.
      if (!answer) return fail(failure);
      return *answer;
    };
    h.screen = {1920, 1080};
    h.opts.GPUConvert = true;
    h.version = "1.0.49";
    h.cpus = 8;
    // The fixed clock lets a test compare the cache's time field exactly.
    h.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797313265)); };
    return h;
  }
  // The default of 0 sets no ceiling, which sends initCapacity on to the cache or the measurement.
  Config config(int64_t maxFps = 0) {
    Config c;
    c.Encoder = "x264";
    c.MaxFPS = maxFps;
    return c;
  }

  TempDir dir;
  // Delivered frame rate first, then percent of the machine: 10 * 60 / 59.5 is about 10.08, logged
  // as 10.1 %.
  std::optional<LiveResult> answer = LiveResult{59.5, 10};
  std::string failure = "no frame within 15 s";
  std::vector<std::string> measured;
};

TEST_F(InitCapacity, ConfiguredCeilingSkipsTheMeasurement) {
  for (int64_t fps : {30, 60}) {
    LogCapture log;
    CapacityState st = initCapacity(config(fps), dir.path(), host());
    EXPECT_EQ(st.ceiling, fps);
    EXPECT_EQ(st.source, "set in the config");
    // The whole log is compared, so an additional line about measuring would fail too.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"capacity: frame rate ceiling " + std::to_string(fps) + " fps, set in the config"});
  }
  EXPECT_TRUE(measured.empty());
  // With a configured ceiling nothing was measured, so no cache may appear that a later start
  // would take for a measurement.
  EXPECT_FALSE(std::filesystem::exists(dir / "capacity.json"));
}

TEST_F(InitCapacity, OtherConfiguredRatesAreIgnored) {
  answer = LiveResult{20, 15};  // 45 % at 60 fps
  LogCapture log;
  // 45 is neither 30 nor 60, so it is treated like no setting and the measurement decides.
  CapacityState s = initCapacity(config(45), dir.path(), host());
  EXPECT_EQ(measured, std::vector<std::string>{"x264"});
  EXPECT_EQ(s.ceiling, 30);
  EXPECT_EQ(s.source, "measured at start-up");
  EXPECT_DOUBLE_EQ(s.cost60, 45);
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  // Only the beginning is compared, because the line goes on with the time the measurement took.
  EXPECT_TRUE(lines[0].starts_with(
      "capacity: live pipeline at 60 fps delivered 20.0 fps on 15.0% of the machine (measured in "))
      << lines[0];
  EXPECT_EQ(lines[1], "capacity: 60 fps would take 45.0% of this machine (limit 30%) -> offering up to 30 fps");
  auto cache = readCapacityCache(dir / "capacity.json");
  ASSERT_TRUE(cache.has_value());
  EXPECT_TRUE(cacheFits(*cache, "1.0.49", "x264", {1920, 1080}));
  EXPECT_DOUBLE_EQ(cache->cpu60, 45);
  EXPECT_EQ(cache->at, 1797313265);
  EXPECT_FALSE(std::filesystem::exists(dir / "capacity.json.new")) << "written aside, then renamed over";
}

TEST_F(InitCapacity, TheNextStartUsesTheCacheUntilSomethingChanges) {
  // The first start finds no cache, measures and writes the file that the second start reads.
  initCapacity(config(), dir.path(), host());
  ASSERT_EQ(measured.size(), 1u);

  LogCapture log;
  CapacityState cached = initCapacity(config(), dir.path(), host());
  EXPECT_EQ(measured.size(), 1u) << "the cached figure is used";
  EXPECT_EQ(cached.source, "measured when this version was installed");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "capacity: 60 fps would take 10.1% of this machine (limit 30%) -> offering up to 60 fps"});

  struct Change {
    const char* name;
    std::function<void(Config&, CapacityHost&)> apply;
  } changes[] = {
      {"screen", [](Config&, CapacityHost& h) { h.screen = {2560, 1440}; }},
      {"encoder", [](Config& c, CapacityHost&) { c.Encoder = "nvenc"; }},
      {"version", [](Config&, CapacityHost& h) { h.version = "1.0.50"; }},
  };
  // Each change starts from a fresh config and host, but the cache file stays from the row before.
  // A new row must therefore differ from its predecessor as well, or it would find a fitting cache
  // and not measure.
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    Config c = config();
    CapacityHost h = host();
    ch.apply(c, h);
    const size_t before = measured.size();
    CapacityState st = initCapacity(c, dir.path(), h);
    EXPECT_EQ(measured.size(), before + 1);
    EXPECT_EQ(st.source, "measured at start-up");
    auto cache = readCapacityCache(dir / "capacity.json");
    ASSERT_TRUE(cache.has_value());
    EXPECT_TRUE(cacheFits(*cache, h.version, c.Encoder, h.screen)) << "the cache follows the change";
  }
}

TEST_F(InitCapacity, AFailedMeasurementKeepsSixtyAndWritesNothing) {
  struct Case {
    const char* name;
    std::optional<LiveResult> answer;
    std::string error;
  } cases[] = {
      {"error", std::nullopt, "ffmpeg exited: boom"},
      {"no_frames", LiveResult{0, 3}, "the capture delivered no frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    failure = c.error;
    LogCapture log;
    CapacityState st = initCapacity(config(), dir.path(), host());
    EXPECT_EQ(st.ceiling, 60);
    EXPECT_EQ(st.source, "not measured: " + c.error);
    // The cost stays 0, which is why the second log line reports 0.0 % and still offers 60 fps.
    EXPECT_EQ(st.cost60, 0);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "capacity: could not measure (" + c.error + "); keeping 60 fps",
                  "capacity: 60 fps would take 0.0% of this machine (limit 30%) -> offering up to 60 fps"}));
    // Without a file the next start measures again instead of reusing a failure.
    EXPECT_FALSE(std::filesystem::exists(dir / "capacity.json"));
  }
}

TEST_F(InitCapacity, ReportMeasuresHiAndMed) {
  // A configured ceiling leaves the cost at 0, hence the 0.0 % in the report's first line.
  CapacityState st = initCapacity(config(60), dir.path(), host());
  CapacityHost h = host();
  std::vector<int64_t> rates;
  // Replaces the fixture's measurement, which insists on 60 fps and the start-up window, while the
  // report also measures at 30 fps and uses its own window.
  h.measure = [&](std::string_view, const Level& level, std::chrono::nanoseconds window,
                  const encOpts&) -> Result<LiveResult> {
    rates.push_back(level.FPS);
    EXPECT_EQ(window, kCapacityReportWindow);
    // 12.5 * 60 / 48.25 is about 15.54, printed as 15.5. The delivered 48.25 is printed as 48.2.
    if (level.FPS == 60) return LiveResult{48.25, 12.5};
    // A failure at one rate becomes a line of the report and does not discard the other rate's
    // result.
    return fail("ffmpeg exited: gone");
  };
  EXPECT_EQ(capacityProbe(config(60), h, st),
            "encoder x264 at 1920x1080: 60 fps would take 0.0% of this machine (limit 30%) -> offering up to 60 fps "
            "(set in the config)\n"
            "\nlive capture pipeline, 4 s at each rate from the first frame, 8 logical CPUs:\n"
            "  60 fps (hi )  delivered 48.2 fps   encoder used 12.5% of this machine   (15.5% projected at 60)\n"
            "  30 fps (med)  failed: ffmpeg exited: gone\n");
  EXPECT_EQ(rates, (std::vector<int64_t>{60, 30}));
}

}  // namespace
}  // namespace quor::video
