// Durations in the compact form the system prints and parses: 0s, 250ms, 1.5s, 2m0s,
// 1h2m3s, 100ns, 1.5µs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quor {

using Duration = std::chrono::nanoseconds;

std::string formatDuration(Duration d);

template <class R, class P>
std::string formatDuration(std::chrono::duration<R, P> d) {
  return formatDuration(std::chrono::duration_cast<Duration>(d));
}

// Parses "300ms", "-1.5h", "2h45m", "0"; units ns, us, µs, ms, s, m, h.
Result<Duration> parseDuration(std::string_view s);

}  // namespace quor
