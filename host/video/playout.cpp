/*
 * Decides for each outgoing video packet whether it carries the zero or the capped playout delay,
 * and writes that into a copy of its header. Settings are fixed when the interceptor is built; the
 * one input that changes later is the shared loss time, read afresh for each packet. The decision
 * and the payload bytes are plain functions that the interceptor's writer calls.
 */
#include "host/video/playout.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/log.h"
#include "common/sync.h"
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
  // Just "0" turns the extension off. A "1" selects "zero" before QUOR_PLAYOUT_ADAPT is looked at,
  // so it wins over that variable.
  s.enabled = zero != "0";
  if (zero == "1") s.mode = "zero";
  else if (getenv("QUOR_PLAYOUT_ADAPT") == "0") s.mode = "cap";
  else s.mode = "adapt";
  std::string max = getenv("QUOR_PLAYOUT_MAX_MS");
  s.maxMs = kDefaultMaxMs;
  if (!max.empty()) {
    char* end = nullptr;
    double v = std::strtod(max.c_str(), &end);
    // Trailing text or a value that is not finite keeps the default of 200. Anything below 1
    // becomes 0, and 150.9 becomes 150.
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
  // Without the test for 0, a small clock reading would look like a recent loss. A loss stamped at
  // 100 s holds the cap until just before 115 s.
  return lossAtNs != 0 && nowNs - lossAtNs < kPlayoutLossHoldNs;
}

std::vector<uint8_t> playoutZeroPayload() { return {0, 0, 0}; }

std::vector<uint8_t> playoutCappedPayload(int64_t maxMs) {
  int64_t units = maxMs / kUnitMs;
  if (units >= kMaxUnits || units < 0) return {};
  // The minimum stays 0, so the upper four bits of the middle byte are 0 and its lower four hold
  // the top of the maximum: 5000 ms is 500 units, or 0x1F4, giving 0, 0x01, 0xF4.
  return {0, static_cast<uint8_t>(units >> 8), static_cast<uint8_t>(units)};
}

namespace {

class PlayoutInterceptor final : public rtc::NoOpInterceptor {
 public:
  PlayoutInterceptor(PlayoutSettings s, std::shared_ptr<const LossTime> lossAt)
      : settings_(std::move(s)), lossAt_(std::move(lossAt)) {}

  rtc::RtpWriter bindLocalStream(const rtc::StreamInfo& info, rtc::RtpWriter next) override {
    const uint8_t id = info.extensionId(kPlayoutDelayURI);
    if (!settings_.enabled || !info.isVideo() || id == 0) return next;
    // One stream's packets come one at a time; `capped` remembers the previous one's state.
    auto capped = std::make_shared<bool>(false);
    // The writer holds its own copy of the settings and a share of the loss time, so it does not
    // depend on this interceptor staying alive.
    return [next = std::move(next), id, s = settings_, lossAt = lossAt_, capped](
               const rtc::RtpHeader& h, std::span<const uint8_t> payload,
               const rtc::Attributes& a) -> Result<size_t> {
      const bool now = playoutCapped(s, steadyNanos(), lossAt ? lossAt->load() : 0);
      if (now != *capped) {
        if (now) {
          logPrintf("playout: the phone reports losses -- it may buffer up to %d ms to wait for resends",
                    s.maxMs / kUnitMs * kUnitMs);
        } else {
          logPrintf("playout: no losses for %s -- back to zero buffering", std::chrono::nanoseconds(kPlayoutLossHoldNs));
        }
        *capped = now;
      }
      rtc::RtpHeader out = h;
      // If the extension cannot be set, the packet still goes out with its original header, since
      // a lost hint matters less than a lost packet.
      if (!out.setExtension(id, now ? playoutCappedPayload(s.maxMs) : playoutZeroPayload())) return next(h, payload, a);
      return next(out, payload, a);
    };
  }

 private:
  const PlayoutSettings settings_;
  const std::shared_ptr<const LossTime> lossAt_;
};

}  // namespace

rtc::InterceptorFactory playoutInterceptor(PlayoutSettings settings, std::shared_ptr<const LossTime> lossAt) {
  return [settings = std::move(settings), lossAt = std::move(lossAt)]() -> Result<std::shared_ptr<rtc::Interceptor>> {
    return std::make_shared<PlayoutInterceptor>(settings, lossAt);
  };
}

}  // namespace quor::video
