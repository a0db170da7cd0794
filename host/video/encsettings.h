// The encoder settings the agent decides at start-up and only reads afterwards, and the
// codec a session uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/video/ffargs.h"

namespace quor::video {

// What start-up decided about the encoder, read-only afterwards. It travels in the
// agent's context to every session and to the probes the server asks for.
struct EncoderChoice {
  encOpts opts;                      // GPU conversion, Media Foundation quality; each run sets HEVC
  std::string kfMode = "restart";    // "command": the running encoder makes keyframes on request
  bool hevc = false;                 // the H.265 probe succeeded
  int64_t fpsCeiling = 60;           // 60 until the capacity measurement says 30
  double cost60 = 0;                 // the share of the machine 60 fps takes, in percent
  std::string ffmpegVersion;         // "5.1.9"; empty when unknown
  std::string ffmpegLicence;         // "gpl", "nonfree" or "lgpl"; empty when unknown
  std::string grab;                  // the capture source ("dda", "gdi", "x11"); empty: the platform's first
};

// Does the offer carry H.265? A trimmed line longer than 8 characters that begins with
// "a=rtpmap:" and, in upper case, contains " H265/90000".
bool offerHasH265(std::string_view sdp);
// "h265" when the phone asked for it, this machine encodes it (hevc) and the offer
// carries it; otherwise "h264".
std::string sessionCodec(std::string_view asked, std::string_view sdp, bool hevc);

}  // namespace quor::video
