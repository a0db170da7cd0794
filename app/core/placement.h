// The window's place between runs: "window.json" in the app data folder with the normal
// (unmaximised) rectangle and whether it was maximised. Pure functions over one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.h"

namespace quor::app {

inline constexpr std::string_view kPlacementFile = "window.json";
// The window never gets smaller than this, and a remembered place smaller than this is
// not one the app wrote.
inline constexpr int32_t kMinWidth = 480, kMinHeight = 360;
// The size of a window with no remembered place.
inline constexpr int32_t kDefaultWidth = 1280, kDefaultHeight = 820;

struct Placement {
  int32_t X = 0, Y = 0, W = 0, H = 0;
  bool Max = false;
};

// The remembered place; none when the file is missing, unreadable, or too small.
std::optional<Placement> readPlacement(const std::filesystem::path& appData);
// Writes the place (0600).
Result<void> writePlacement(const std::filesystem::path& appData, const Placement& p);

// A monitor's rectangle in screen pixels.
struct Rect {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

// A window can be taken hold of when some monitor shows at least this much of its top
// edge (where the title bar is).
inline constexpr int32_t kGripWidth = 64, kGripHeight = 16;

// The place unchanged when a monitor shows enough of its top edge; else moved to the
// middle of the first monitor (shrunk to fit it, never below the smallest window).
// With no monitors known, unchanged.
Placement ontoMonitors(const Placement& p, const std::vector<Rect>& monitors);

class AppLog;
// The remembered place (readPlacement), put onto a monitor when it is on none (a place
// saved with a monitor since unplugged); the move is logged.
std::optional<Placement> rememberedPlace(const std::filesystem::path& appData, const std::vector<Rect>& monitors,
                                         const AppLog& log);

}  // namespace quor::app
