#include "host/video/capture_input.h"

namespace quor::video {

CaptureInput platformCaptureInput(const CaptureSpec& spec) { return linuxCaptureInput(spec); }

}  // namespace quor::video
