/*
 * Turns a level name, a screen size and the environment into the figures for one encoder run. The
 * functions keep no state and lean on the order of the constant level table: levelWithin walks it
 * downwards from the name asked for, so a lower frame-rate ceiling can only lead to a later entry.
 */
#include "host/video/levels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace quor::video {

namespace {

// Keyframe interval when "QUOR_GOP_SEC" does not say otherwise.
constexpr int64_t kDefaultGopSeconds = 10;
// The largest interval ffmpeg's "-g" takes (an int).
constexpr double kMaxGopFrames = 2147483647.0;

// A decimal number as a whole text ("2", "0.5", "+1e1"); nothing for anything else.
std::optional<double> parseDecimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Level> findLevel(std::string_view name) {
  for (const auto& l : kLevels) {
    if (l.name == name) return l.level;
  }
  return std::nullopt;
}

std::string levelNames() {
  std::vector<std::string_view> names(kLevelNames.begin(), kLevelNames.end());
  std::sort(names.begin(), names.end());
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

OutputSize scaledSize(const Level& level, platform::ScreenSize screen) {
  const int64_t w = screen.width, h = screen.height, l = level.Height;
  if (l <= 0 || l >= h) return {w, h, false};
  int64_t width = l * w / h;
  // Adding 1 and clearing the lowest bit rounds up to even: 1080 lines of a 2560x1664 screen give
  // 1661, then 1662.
  width = (width + 1) & ~int64_t{1};
  return {width, l, true};
}

int64_t gopFrames(const Level& level, const GetEnv& getenv) {
  if (auto sec = parseDecimal(getenv("QUOR_GOP_SEC")); sec && std::isfinite(*sec) && *sec > 0) {
    double frames = std::trunc(*sec * static_cast<double>(level.FPS));
    // The clamp comes before the cast because converting a double outside the range of int64_t is
    // undefined. At 30 fps, 0.01 s gives 0.3, truncated to 0 and raised to 1.
    frames = std::clamp(frames, 1.0, kMaxGopFrames);
    return static_cast<int64_t>(frames);
  }
  return kDefaultGopSeconds * level.FPS;
}

std::string_view levelWithin(std::string_view asked, int64_t fpsCeiling) {
  size_t from = 0;
  for (size_t i = 0; i < kLevels.size(); i++) {
    if (kLevels[i].name == asked) from = i;
  }
  // "med" with a ceiling of 24 skips 30 fps and lands on "lo" at 20.
  for (size_t i = from; i < kLevels.size(); i++) {
    if (kLevels[i].level.FPS <= fpsCeiling) return kLevels[i].name;
  }
  return kLevels.back().name;
}

}  // namespace quor::video
