// The playout-delay hint in every video packet: how much the phone's video buffer may hold
// back — nothing on a clean link, up to a cap while the phone reports losses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/interceptor.h"

namespace quor::video {

inline constexpr char kPlayoutDelayURI[] = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

struct PlayoutSettings {
  bool enabled = true;        // unless QUOR_PLAYOUT_ZERO is "0"
  std::string mode = "adapt"; // "zero", "cap" or "adapt"
  int64_t maxMs = 200;        // QUOR_PLAYOUT_MAX_MS
};

// Read once from the environment at start.
PlayoutSettings readPlayoutSettings(const std::function<std::string(const std::string&)>& getenv);
// The process's settings (read from its environment on first use).
const PlayoutSettings& playoutSettings();

// How long after the last reported loss the cap stays on.
inline constexpr int64_t kPlayoutLossHoldNs = 15'000'000'000;

// Use the capped payload? "cap" always, "zero" never, "adapt" while a loss (Unix ns, 0 =
// never) was reported less than 15 s before now.
bool playoutCapped(const PlayoutSettings& s, int64_t nowNs, int64_t lossAtNs);

// The three-byte extension bodies: 12-bit minimum and maximum in 10 ms units.
std::vector<uint8_t> playoutZeroPayload();
// Maximum maxMs / 10 units; empty when that does not fit 12 bits.
std::vector<uint8_t> playoutCappedPayload(int64_t maxMs);

// When the phone last reported losses (steadyNanos(); 0: never). The session stamps it,
// the playout interceptor reads it.
using LossTime = std::atomic<int64_t>;

// Writes the playout-delay extension into every packet of a video stream that negotiated
// it, with the zero or the capped payload as playoutCapped says for the last loss, and
// logs each switch between the two. The extension id comes from the stream's negotiated
// info, so a packet is changed on its way through the chain without being parsed again.
// Streams without the extension, and sound, pass untouched.
rtc::InterceptorFactory playoutInterceptor(PlayoutSettings settings, std::shared_ptr<const LossTime> lossAt);

}  // namespace quor::video
