// The window's place between runs: "window.json" in the app data folder with the normal
// (unmaximised) rectangle and whether it was maximised. Pure functions over one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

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

}  // namespace quor::app
