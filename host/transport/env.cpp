/*
 * Supplies the process's own environment and clock, and turns knob text into finite numbers.
 */
#include "host/transport/env.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace quor::transport {

std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

Clock systemClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

double parseNumber(const std::string& text) {
  try {
    size_t used = 0;
    double v = std::stod(text, &used);
    // stod stops at the first unreadable character: "12ms" uses 2 of 4, so it counts as 0.
    if (used != text.size() || !std::isfinite(v)) return 0;
    return v;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace quor::transport
