/*
 * Selects X display grabbing as the capture input and sole source on Linux.
 */
#include "host/video/capture_input.h"

namespace quor::video {

CaptureInput platformCaptureInput(const CaptureSpec& spec) { return linuxCaptureInput(spec); }

std::vector<std::string_view> platformGrabs() { return {kGrabX11}; }

}  // namespace quor::video
