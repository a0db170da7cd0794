// The quality levels: output height, frame rate and bitrate of one encoder run, and the
// two figures derived from a level (output size and keyframe interval).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/screen.h"

namespace quor::video {

struct Level {
  int64_t Height = 0;  // output height when the screen is taller; 0 keeps the screen's own size
  int64_t FPS = 0;     // frames per second asked of the capture source
  int64_t Kbps = 0;    // target bitrate in kbit/s
};

struct NamedLevel {
  std::string_view name;
  Level level;
};

// The level table, best first; quality steps down in this order.
inline constexpr std::array<NamedLevel, 4> kLevels{{
    {"hi", {0, 60, 8000}},
    {"med", {0, 30, 4000}},
    {"lo", {1080, 20, 1500}},
    {"min", {1080, 15, 900}},
}};

inline constexpr std::array<std::string_view, kLevels.size()> kLevelNames = [] {
  std::array<std::string_view, kLevels.size()> names{};
  for (size_t i = 0; i < kLevels.size(); i++) names[i] = kLevels[i].name;
  return names;
}();

// The level of that name; nothing for an unknown name.
std::optional<Level> findLevel(std::string_view name);

// The first level from `asked` down ("hi", "med", "lo", "min"; an unknown name starts at
// "hi") whose frame rate does not exceed the ceiling; "min" when none does. A session's
// level and the frame rate of a keyframe command both walk this way.
std::string_view levelWithin(std::string_view asked, int64_t fpsCeiling);

// The level names sorted alphabetically and joined with ", ": "hi, lo, med, min".
std::string levelNames();

// How the environment is read; tests give their own.
using GetEnv = std::function<std::string(const std::string& name)>;
// The process's own environment (an unset variable reads as empty).
std::string processEnv(const std::string& name);

struct OutputSize {
  int64_t width = 0;
  int64_t height = 0;
  bool scaled = false;
};

// The output size of a level on a screen: the screen's own size unless the screen is
// taller than the level's height; then that height and the width that keeps the aspect,
// rounded up to an even number.
OutputSize scaledSize(const Level& level, platform::ScreenSize screen);

// The keyframe interval in frames: "QUOR_GOP_SEC" seconds (a decimal number > 0) times
// the level's frame rate, at least 1; otherwise 10 seconds' worth.
int64_t gopFrames(const Level& level, const GetEnv& getenv);

}  // namespace quor::video
