#include "host/video/playout.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "host/video/levels.h"

namespace quor::video {

namespace {
constexpr int64_t kDefaultMaxMs = 200;
constexpr int64_t kUnitMs = 10;
constexpr int64_t kMaxUnits = 4096;  // 12 bits
}  // namespace

PlayoutSettings readPlayoutSettings(const std::function<std::string(const std::string&)>& getenv) {
  PlayoutSettings s;
  std::string zero = getenv("QUOR_PLAYOUT_ZERO");
  s.enabled = zero != "0";
  if (zero == "1") s.mode = "zero";
  else if (getenv("QUOR_PLAYOUT_ADAPT") == "0") s.mode = "cap";
  else s.mode = "adapt";
  std::string max = getenv("QUOR_PLAYOUT_MAX_MS");
  s.maxMs = kDefaultMaxMs;
  if (!max.empty()) {
    char* end = nullptr;
    double v = std::strtod(max.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(v)) s.maxMs = v < 1 ? 0 : static_cast<int64_t>(v);
  }
  return s;
}

const PlayoutSettings& playoutSettings() {
  static const PlayoutSettings s = readPlayoutSettings(processEnv);
  return s;
}

bool playoutCapped(const PlayoutSettings& s, int64_t nowNs, int64_t lossAtNs) {
  if (s.mode == "cap") return true;
  if (s.mode == "zero") return false;
  return lossAtNs != 0 && nowNs - lossAtNs < kPlayoutLossHoldNs;
}

std::vector<uint8_t> playoutZeroPayload() { return {0, 0, 0}; }

std::vector<uint8_t> playoutCappedPayload(int64_t maxMs) {
  int64_t units = maxMs / kUnitMs;
  if (units >= kMaxUnits || units < 0) return {};
  return {0, static_cast<uint8_t>(units >> 8), static_cast<uint8_t>(units)};
}

}  // namespace quor::video
