// The encoder settings the agent decides at start-up and only reads afterwards: the
// encoder options of every run, whether H.265 can be offered, and the frame-rate ceiling;
// and the codec a session uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/video/ffargs.h"

namespace quor::video {

// The options chosen at start-up (GPU conversion, Media Foundation quality); each run
// sets HEVC from its session's codec.
encOpts activeEncOpts();
void setActiveEncOpts(const encOpts& opts);

// Set when the H.265 probe succeeded.
bool hevcAvailable();
void setHevcAvailable(bool on);

// The highest frame rate a session may use: 60 until the capacity measurement says 30.
int64_t fpsCeiling();
void setFpsCeiling(int64_t fps);

// Does the offer carry H.265? A trimmed line longer than 8 characters that begins with
// "a=rtpmap:" and, in upper case, contains " H265/90000".
bool offerHasH265(std::string_view sdp);
// "h265" when the phone asked for it, this machine encodes it and the offer carries it;
// otherwise "h264". hevc is hevcAvailable() unless a caller decides for it.
std::string sessionCodec(std::string_view asked, std::string_view sdp, bool hevc);
std::string sessionCodec(std::string_view asked, std::string_view sdp);

}  // namespace quor::video
