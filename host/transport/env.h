// What the transport tuning reads from its surroundings: environment knobs and a clock,
// both passed in so tests can give their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quor::transport {

// The value of an environment variable, "" when unset.
using GetEnv = std::function<std::string(const std::string& name)>;
std::string processEnv(const std::string& name);

using TimePoint = std::chrono::steady_clock::time_point;
using Clock = std::function<TimePoint()>;
// The steady clock of the process.
Clock systemClock();

// A decimal number as the knobs take it: unreadable text counts as 0.
double parseNumber(const std::string& text);

}  // namespace quor::transport
