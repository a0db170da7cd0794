#include "host/video/capture_input.h"

namespace quor::video {

CaptureInput platformCaptureInput(const CaptureSpec& spec) { return windowsCaptureInput(spec); }

}  // namespace quor::video
