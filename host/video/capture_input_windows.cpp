/*
 * Selects the Windows capture inputs, with Desktop Duplication preferred to GDI.
 */
#include "host/video/capture_input.h"

namespace quor::video {

CaptureInput platformCaptureInput(const CaptureSpec& spec) { return windowsCaptureInput(spec); }

std::vector<std::string_view> platformGrabs() { return {kGrabDDA, kGrabGDI}; }

}  // namespace quor::video
