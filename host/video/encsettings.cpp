#include "host/video/encsettings.h"

#include "common/strings.h"

#include <atomic>
#include <cctype>
#include <mutex>

namespace quor::video {

namespace {

constexpr int64_t kDefaultCeiling = 60;
// "a=rtpmap:" and at least a payload type.
constexpr size_t kShortestRtpmap = 8;

std::mutex optsMu;
encOpts opts;
std::atomic<bool> hevc{false};
std::atomic<int64_t> ceiling{kDefaultCeiling};

}  // namespace

encOpts activeEncOpts() {
  std::lock_guard lk(optsMu);
  return opts;
}

void setActiveEncOpts(const encOpts& o) {
  std::lock_guard lk(optsMu);
  opts = o;
}

bool hevcAvailable() { return hevc.load(); }
void setHevcAvailable(bool on) { hevc.store(on); }

int64_t fpsCeiling() { return ceiling.load(); }
void setFpsCeiling(int64_t fps) { ceiling.store(fps); }

bool offerHasH265(std::string_view sdp) {
  while (!sdp.empty()) {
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

std::string sessionCodec(std::string_view asked, std::string_view sdp) {
  return sessionCodec(asked, sdp, hevcAvailable());
}

}  // namespace quor::video
