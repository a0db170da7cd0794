/*
 * Settles a session on H.265 or H.264 by scanning the phone's session description; H.265 needs the
 * request, the machine and the offer to agree, and H.264 is the answer otherwise.
 */
#include "host/video/encsettings.h"

#include "common/strings.h"

#include <cctype>

namespace quor::video {

namespace {

// "a=rtpmap:" and at least a payload type.
constexpr size_t kShortestRtpmap = 8;

}  // namespace

bool offerHasH265(std::string_view sdp) {
  while (!sdp.empty()) {
    // nl is npos on a last line without a newline; substr then takes the rest.
    size_t nl = sdp.find('\n');
    std::string_view line = trimSpace(sdp.substr(0, nl));
    if (line.size() > kShortestRtpmap && line.starts_with("a=rtpmap:") &&
        asciiUpper(line).find(" H265/90000") != std::string::npos) {
      return true;
    }
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return false;
}

std::string sessionCodec(std::string_view asked, std::string_view sdp, bool hevcOn) {
  if (asked == "h265" && hevcOn && offerHasH265(sdp)) return "h265";
  return "h264";
}

}  // namespace quor::video
