// The input self-test: moves the pointer to three points, reads it back, puts it back
// where it was, and says whether every point landed within a pixel.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "host/input/inject.h"

namespace quor::input {

// How long the pointer is given to settle after a move before it is read back.
inline constexpr std::chrono::milliseconds kInputTestSettle{50};

// Runs the test through sender, printing each line of the report with print (without a
// line end) and waiting with wait; returns the exit status, 0 passed, 1 failed.
int runInputTest(InputSender& sender, const std::function<void(std::string_view line)>& print,
                 const std::function<void(std::chrono::milliseconds)>& wait);

}  // namespace quor::input
