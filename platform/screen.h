// The screen the agent shows.
#pragma once

#include "common/error.h"

namespace quor::platform {

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// The primary screen's size in pixels. Linux: the X display named by DISPLAY.
Result<ScreenSize> primaryScreenSize();

}  // namespace quor::platform
